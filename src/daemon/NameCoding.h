// Which client texts may become part of a path: the checks every client path goes through. The
// coding of names on the wire is core's (core/NameCoding.h), shared with the client, and so is
// safePathComponent (core/Files.h).
#pragma once

#include "core/Files.h"
#include "core/NameCoding.h"
#include "core/String.h"

namespace vz {

// Throws "file name contains /../" when a part of name between slashes is exactly "..".
void checkFileName(const String& name);

}  // namespace vz
