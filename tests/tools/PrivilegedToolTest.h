// Copies of the set-user-id helpers with chosen owner, group and mode, and runs as another user,
// for the tests that need root to set them up.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "ToolRun.h"

namespace vz::test {

constexpr uid_t kNobody = 65534;
constexpr char kSetpriv[] = "/usr/bin/setpriv";

// A copy of the named program in a directory every user can enter, owned by uid:gid with mode.
inline std::string installCopy(const TempDir& dir, const std::string& name, uid_t uid, gid_t gid,
                               mode_t mode) {
  chmod(dir.path().c_str(), 0755);
  std::string copy = dir / name;
  std::filesystem::copy_file(toolPath(name), copy,
                             std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(chown(copy.c_str(), uid, gid), 0);
  EXPECT_EQ(chmod(copy.c_str(), mode), 0);  // after chown, which clears the set-user-id bit
  return copy;
}

// Runs argv as the user and group nobody, without supplementary groups.
inline ToolResult runAsNobody(const std::vector<std::string>& argv, const std::string& input = "") {
  std::vector<std::string> all{kSetpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
  all.insert(all.end(), argv.begin(), argv.end());
  return runTool(all, input);
}

inline bool canSwitchUsers() { return geteuid() == 0 && std::filesystem::exists(kSetpriv); }

}  // namespace vz::test
