// The three jobs of the privileged helper. Each trusts only what it checks itself: the caller has
// already been found to be root or of the daemon's group, and every job refuses input outside its
// narrow purpose. Messages go to standard error; the return value is the exit status.
#pragma once

#include <string>

namespace vz::rootgate {

enum ExitStatus : int { kDone = 0, kRefused = 1, kUsage = 2 };

// Where the kernel's device and SCSI files are, and how long to wait for PAM input; changed only
// in tests of an unprivileged copy.
struct Settings {
  std::string sysfs = "/sys";
  // A peer that stops writing halfway must not keep the helper waiting.
  unsigned inputSeconds = 30;
};

// "-prepareDevice dev=<path> uid=<uid>": gives uid (which must be the caller's) read and write
// access to a CD/DVD drive's block device by making it the device's owner.
int prepareDevice(const std::string& devArg, const std::string& uidArg, const Settings& settings);

// "-scsi": asks every SCSI host to scan its bus again, so that a drive that vanished reappears.
int rescanScsi(const Settings& settings);

// "-pam": reads the user and the password (two short lines) from standard input and prints
// "authenticated" when PAM accepts them. Input that has not come after inputSeconds ends the
// helper (by SIGALRM).
int checkPam(unsigned inputSeconds);

}  // namespace vz::rootgate
