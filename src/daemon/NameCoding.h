// How names travel between client and daemon, and which client texts may become part of a path.
// Decoding of arguments lives with the command line; this is the other direction (names the
// daemon sends in HINT and numbered lines) and the checks every client path goes through.
#pragma once

#include "core/String.h"

namespace vz {

// Bytes 0x21 to 0x7E other than "%" stay; well-formed two-byte UTF-8 and the three-byte forms with
// a lead byte 0xE1 to 0xEF are taken as one code; every other code is written as "%XX" (up to 255)
// or "%uXXXX".
String encodeName(const String& name);

// Throws "file name contains /../" when a part of name between slashes is exactly "..".
void checkFileName(const String& name);

// A client text made fit to be one component of a path: "/" and bytes below 32 become "_", a
// leading "." becomes "_", and an empty text becomes "_". Texts that are fit already stay as
// they are, so names chosen by well-behaved clients keep their look.
String safePathComponent(const String& text);

// The text without its trailing slashes; at least one character stays.
String withoutTrailingSlashes(const String& path);

}  // namespace vz
