// Helpers of the tests that compare an image the daemon made with one made by hand: the mkisofs
// command line the daemon logged, a program run in a directory, and a sector without the dates
// that differ from run to run.
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/LoggedRuns.h"

namespace vz::test {

inline constexpr size_t kIsoSector = 2048;

// The command line of the last mkisofs the daemon logged, program first.
inline std::vector<std::string> loggedMkisofsArguments(const std::string& log) {
  return lastCommandLineOf(log, "mkisofs");
}

inline int runIn(const std::string& dir, const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The volume descriptors carry the time the image was made; everything else must be equal.
inline std::string withoutDates(long number, std::string sector) {
  if (number >= 17 && number <= 20 && sector.size() == kIsoSector) {
    std::fill(sector.begin() + 813, sector.begin() + 881, '\0');
  }
  return sector;
}

}  // namespace vz::test
