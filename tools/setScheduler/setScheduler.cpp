// setScheduler <pid> RR <priority>: gives a process of the caller the real-time round-robin
// policy, so that an image made on the fly keeps up with the burner. It is installed set-user-id
// root because that policy needs root rights; it therefore serves only root and the daemon's
// group (see CallerGuard.h), and only for processes of the calling user.
// Exit status: 0 done, 1 refused or failed, 2 bad arguments.
#include <fcntl.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "CallerGuard.h"

namespace {

int usage() {
  std::fprintf(stderr, "usage: setScheduler <pid> RR <priority>\n");
  return 2;
}

int fail(const std::string& message) {
  std::fprintf(stderr, "setScheduler: %s\n", message.c_str());
  return 1;
}

bool parsePositive(const char* text, long& value) {
  if (*text < '0' || *text > '9') return false;
  char* end;
  errno = 0;
  value = std::strtol(text, &end, 10);
  return errno == 0 && *end == '\0' && value > 0 && value <= 0x3fffffff;
}

// The real user id of process pid, from its status file; -1 when there is no such process.
long processOwner(long pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Uid:", 0) == 0) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  vz::guard::sanitizeProcess();
  if (argc != 4) return usage();
  long pid, priority;
  if (!parsePositive(argv[1], pid) || !parsePositive(argv[3], priority)) return usage();
  if (std::strcmp(argv[2], "RR") != 0) return usage();
  if (priority < sched_get_priority_min(SCHED_RR) || priority > sched_get_priority_max(SCHED_RR)) {
    return fail("priority " + std::to_string(priority) + " is out of range for RR");
  }
  std::string why;
  if (!vz::guard::callerAllowed(why)) return fail(why);

  // A pid can be given to a new process once the old one is gone. If the process is still alive
  // after the change, the pid named that same process when it was checked and when it was changed.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (pidfd < 0 && errno == ESRCH) return fail("no process " + std::to_string(pid));
  long owner = processOwner(pid);
  if (owner < 0) return fail("no process " + std::to_string(pid));
  if (getuid() != 0 && owner != static_cast<long>(getuid())) {
    return fail("process " + std::to_string(pid) + " does not belong to the caller");
  }
  sched_param param{};
  param.sched_priority = static_cast<int>(priority);
  if (sched_setscheduler(static_cast<pid_t>(pid), SCHED_RR, &param) != 0) {
    return fail("cannot set process " + std::to_string(pid) + " to RR: " + std::strerror(errno));
  }
  if (pidfd >= 0) {
    bool alive = syscall(SYS_pidfd_send_signal, pidfd, 0, nullptr, 0) == 0;
    close(pidfd);
    if (!alive) return fail("process " + std::to_string(pid) + " ended");
  }
  return 0;
}
