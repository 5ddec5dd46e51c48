// The verifier Ziruruzuv: compares a written disc with its source, or prints the preparer field
// of an ISO 9660 volume. See verify.h for the command line and the exit statuses.
//
// It is installed like the other helpers the daemon checks for root rights (set-user-id root,
// runnable by the daemon's group), but it needs no rights of its own: the drive has already been
// made readable for the daemon. So it serves only root and that group, and gives the rights up
// for good before it opens anything a caller names. A cancel reaches it as SIGTERM or, when the
// signal cannot, through its cancel file, which it watches for the whole run.
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "CallerGuard.h"
#include "CancelWatch.h"
#include "verify.h"

int main(int argc, char** argv) {
  if (vz::guard::privileged()) {
    std::string why;
    if (!vz::guard::callerAllowed(why)) {
      std::fprintf(stderr, "Ziruruzuv: %s\n", why.c_str());
      return vz::verify::kUsage;
    }
    gid_t gid = getgid();
    uid_t uid = getuid();
    if (setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0 || geteuid() != uid ||
        getegid() != gid) {
      std::fprintf(stderr, "Ziruruzuv: cannot give up the set-user-id rights\n");
      return vz::verify::kUsage;
    }
  }
  vz::guard::CancelWatch cancelWatch(vz::guard::cancelFileOf(getpid()));
  // Each line must reach the daemon as soon as it is printed, even through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vz::verify::run(args, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
}
