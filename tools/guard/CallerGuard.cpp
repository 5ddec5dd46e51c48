/*
 * Judges the caller by the real ids, which set-user-id execution leaves unchanged, and clears what
 * the process inherited from that caller. The environment is emptied by sanitizeProcess, so
 * testOverride finds nothing once that has run.
 */
#include "CallerGuard.h"

#include <grp.h>
#include <linux/close_range.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace vz::guard {

bool callerAllowed(std::string& why) {
  if (getuid() == 0) return true;
  struct stat exe;
  // The link names the file this process was started from, even if it was renamed since.
  if (stat("/proc/self/exe", &exe) != 0) {
    why = "cannot find the own executable";
    return false;
  }
  if (getgid() == exe.st_gid) return true;
  // A size of 0 only asks for the number of groups. If the second call fails, count becomes -1,
  // the loop is skipped and the caller is refused.
  int count = getgroups(0, nullptr);
  if (count > 0) {
    std::vector<gid_t> groups(count);
    count = getgroups(count, groups.data());
    for (int i = 0; i < count; ++i) {
      if (groups[i] == exe.st_gid) return true;
    }
  }
  group* g = getgrgid(exe.st_gid);
  why = "only root and the members of the group " +
        (g ? std::string(g->gr_name) : std::to_string(exe.st_gid)) + " may run this program";
  return false;
}

bool privileged() {
  // AT_SECURE also covers rights gained without differing ids, such as file capabilities.
  return getuid() != geteuid() || getgid() != getegid() || getauxval(AT_SECURE) != 0;
}

const char* testOverride(const char* name) {
  if (privileged()) return nullptr;
  return secure_getenv(name);
}

void sanitizeProcess() {
  clearenv();
  setenv("PATH", "/usr/sbin:/usr/bin:/sbin:/bin", 1);
  umask(022);
  syscall(SYS_close_range, 3U, ~0U, 0U);
}

}  // namespace vz::guard
