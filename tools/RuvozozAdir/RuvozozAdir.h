// The three jobs of the privileged helper. Each trusts only what it checks itself: the caller has
// already been found to be root or of the daemon's group, and every job refuses input outside its
// narrow purpose. Messages go to standard error; the return value is the exit status.
#pragma once

#include <string>

namespace vz::rootgate {

enum ExitStatus : int { kDone = 0, kRefused = 1, kUsage = 2 };

// Where the kernel's device and SCSI files are; "/sys" except in tests of an unprivileged copy.
struct Paths {
  std::string sysfs = "/sys";
};

// "-prepareDevice dev=<path> uid=<uid>": gives uid (which must be the caller's) read and write
// access to a CD/DVD drive's block device by making it the device's owner.
int prepareDevice(const std::string& devArg, const std::string& uidArg, const Paths& paths);

// "-scsi": asks every SCSI host to scan its bus again, so that a drive that vanished reappears.
int rescanScsi(const Paths& paths);

// "-pam": reads the user and the password (two short lines) from standard input and prints
// "authenticated" when PAM accepts them.
int checkPam();

}  // namespace vz::rootgate
