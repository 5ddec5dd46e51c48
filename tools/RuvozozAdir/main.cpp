// RuvozozAdir: the privileged helper of the daemon. It is installed set-user-id root and
// executable only by root and the daemon's group, and does one narrow job per call:
//   RuvozozAdir -prepareDevice dev=<device> uid=<uid>
//   RuvozozAdir -scsi
//   RuvozozAdir -pam            (user and password on standard input)
// Exit status: 0 done, 1 refused or failed, 2 bad arguments.
//
// A job can hang on the kernel (a bus scan that does not return, PAM waiting for its input). The
// daemon stops the helper with SIGTERM or, when the signal cannot reach it, through its cancel
// file, which the helper watches for the whole run and which ends it as the signal would.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "CallerGuard.h"
#include "CancelWatch.h"
#include "RuvozozAdir.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: RuvozozAdir -prepareDevice dev=<device> uid=<uid>\n"
               "       RuvozozAdir -scsi\n"
               "       RuvozozAdir -pam\n");
  return vz::rootgate::kUsage;
}

}  // namespace

int main(int argc, char** argv) {
  vz::rootgate::Settings settings;
  // Tests run an unprivileged copy against a made-up /sys and with short waits; a privileged run
  // never sees these.
  if (const char* sysfs = vz::guard::testOverride("VZ_SYSFS_ROOT")) settings.sysfs = sysfs;
  if (const char* seconds = vz::guard::testOverride("VZ_INPUT_SECONDS")) {
    settings.inputSeconds = static_cast<unsigned>(std::strtoul(seconds, nullptr, 10));
    if (settings.inputSeconds == 0) settings.inputSeconds = 1;
  }
  // The directory comes from the environment, which is emptied next; the file is only looked at.
  vz::guard::CancelWatch cancelWatch(vz::guard::cancelFileOf(getpid()));
  vz::guard::sanitizeProcess();

  std::string why;
  if (!vz::guard::callerAllowed(why)) {
    std::fprintf(stderr, "RuvozozAdir: %s\n", why.c_str());
    return vz::rootgate::kRefused;
  }
  if (argc == 4 && std::strcmp(argv[1], "-prepareDevice") == 0 &&
      std::strncmp(argv[2], "dev=", 4) == 0 && std::strncmp(argv[3], "uid=", 4) == 0) {
    return vz::rootgate::prepareDevice(argv[2] + 4, argv[3] + 4, settings);
  }
  if (argc == 2 && std::strcmp(argv[1], "-scsi") == 0) return vz::rootgate::rescanScsi(settings);
  if (argc == 2 && std::strcmp(argv[1], "-pam") == 0)
    return vz::rootgate::checkPam(settings.inputSeconds);
  return usage();
}
