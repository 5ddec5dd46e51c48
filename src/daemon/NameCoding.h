// Which client texts may become part of a path: the checks every client path goes through. The
// coding of names on the wire is core's (core/NameCoding.h), shared with the client.
#pragma once

#include "core/NameCoding.h"
#include "core/String.h"

namespace vz {

// Throws "file name contains /../" when a part of name between slashes is exactly "..".
void checkFileName(const String& name);

// A client text made fit to be one component of a path: "/" and bytes below 32 become "_", a
// leading "." becomes "_", and an empty text becomes "_". Texts that are fit already stay as
// they are, so names chosen by well-behaved clients keep their look.
String safePathComponent(const String& text);

// The text without its trailing slashes; at least one character stays.
String withoutTrailingSlashes(const String& path);

}  // namespace vz
