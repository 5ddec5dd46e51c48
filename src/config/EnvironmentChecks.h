// The environment checks of the reload: the record of the environment in the log, the MIME table,
// the daemon's user and group, its directories and files, the outside programs, the drives. They
// are registered into the reload's stages by installReloadChecks, run in the documented order,
// and the first failure becomes the configuration error.
//
// The permission checks are plain functions so the tool checks and the editor can use them too.
#pragma once

#include <functional>

#include "config/Config.h"
#include "config/ToolRun.h"
#include "config/WriterDetection.h"
#include "core/String.h"

namespace vz {

// 0 when the user can read and write path and, below a directory, everything down to depth
// levels; else -1. Only the owner, group or other bits that apply to uid and gid are looked at;
// execute rights are not tested. A directory reached twice (through a link) is walked once.
int checkAccess(const String& path, int uid, int gid, int depth);
// 0 when path and everything below it belong to uid; else -1. Links are followed at levels 0 and
// 1 only.
int checkOwner(const String& path, int uid, int level);
// Throws a user-facing error when the daemon's user cannot read and write the file; nothing when
// the daemon runs as root.
void checkFileAccess(const Config& config, const String& name, const String& path);
// Throws unless the program at path can be run by the daemon with root rights.
void checkRootTool(const Config& config, const String& path);
// Records the cdrecord version and refuses unsuitable builds.
void testCdrecord(Config& config, const ToolLimits& limits);

struct EnvironmentOptions {
  ToolLimits limits;
  // Paths of the "/proc" files; detection.limits is replaced by limits.
  WriterDetection::Options detection;
  String unamePath = "/bin/uname";
  String rpmPath = "/bin/rpm";
  // The effective user and group of the process; the daemon has switched to the configured ones
  // when they match.
  std::function<int()> effectiveUid;
  std::function<int()> effectiveGid;
};

// Adds the environment checks to config's reload.
void installReloadChecks(Config& config, EnvironmentOptions options = EnvironmentOptions());

}  // namespace vz
