// Start-up of the program: the mode chosen by the name it was started under (the daemon, the
// password-change tool or the account-creation tool), the daemon's command line, the start-up
// sequence up to the listening socket and the privilege switch, the signal handlers, and the accept
// loop that gives every connection its own thread.
//
// An error that escapes the start-up before the daemon serves prints its message on standard error
// and ends the process with status 1. Once serving, the process ends only through a signal.
#pragma once

#include <chrono>
#include <cstdio>

#include "core/String.h"

namespace vz {

enum class ProgramMode { kDaemon, kPasswordTool, kAccountTool };

// By suffix of argv[0], so a full path works.
ProgramMode programModeFor(const char* argv0);

struct DaemonOptions {
  String configFile;  // the text after "--config="; empty for the configuration's default
  bool foreground = false;
  bool logToStdout = false;
};

// False when an argument is none of "--config=FILE", "--fg" and "--stdout".
bool parseDaemonOptions(int argc, char** argv, DaemonOptions& options);
void printUsage(std::FILE* out, const char* argv0);

// Durations and bounds of the daemon. The defaults are the production values; the test hooks
// (environment variables, see fromEnvironment) shorten them so tests run fast.
struct DaemonTuning {
  int firstInputWaitMs = 10000;    // VZ_TEST_FIRST_INPUT_MS
  int bindAttempts = 600;          // VZ_TEST_BIND_ATTEMPTS
  int bindPauseMs = 1000;          // VZ_TEST_BIND_PAUSE_MS
  int maxConnectionThreads = 512;  // VZ_TEST_MAX_CONNECTION_THREADS
  int acceptFailurePauseMs = 100;  // VZ_TEST_ACCEPT_PAUSE_MS
  // Bytes of CGI output all web requests may hold together.
  long long maxCgiTotalBytes = 64LL * 1024 * 1024;  // VZ_TEST_CGI_TOTAL_BYTES
  // First delay after a failed login; it doubles up to 30 times this.
  int loginDelayMs = 1000;  // VZ_TEST_LOGIN_DELAY_MS

  static DaemonTuning fromEnvironment();
};

// The whole program; returns the exit status.
int programMain(int argc, char** argv);

}  // namespace vz
