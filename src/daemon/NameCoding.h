// Which client texts may become part of a path: the checks every client path goes through. The
// coding of names on the wire is core's (core/NameCoding.h), shared with the client.
#pragma once

#include "core/NameCoding.h"
#include "core/String.h"
#include "writing/OutputLogName.h"  // safePathComponent

namespace vz {

// Throws "file name contains /../" when a part of name between slashes is exactly "..".
void checkFileName(const String& name);

// The text without its trailing slashes; at least one character stays.
String withoutTrailingSlashes(const String& path);

}  // namespace vz
