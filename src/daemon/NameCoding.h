// Which client texts may become part of a path, and how names are coded on the wire: both are
// core's (core/Files.h with checkFileName and safePathComponent, core/NameCoding.h), shared with
// the spool and the client.
#pragma once

#include "core/Files.h"
#include "core/NameCoding.h"
#include "core/String.h"
