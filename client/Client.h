// The pelmora commands: each connects, logs in when a user is set, runs its exchange with the
// daemon and answers an exit status. The exit statuses are the client's contract with scripts:
// 0 done, 1 the server reported an error (its text on standard error) or a local file stopped an
// upload, 2 usage, 3 no connection or the connection broke.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/Display.h"
#include "client/Settings.h"

namespace vz::client {

class Connection;

enum ExitStatus { kDone = 0, kServerError = 1, kUsage = 2, kNoConnection = 3 };

// Ctrl-C presses counted by the signal handler: the first sends "cancel", the second gives up.
extern std::atomic<int> interrupts;

struct Environment {
  std::map<std::string, std::string> variables;
  bool terminal = false;  // standard error is a terminal (live progress lines, questions)
  // Reads a password without echo; empty optional when there is no terminal to ask on.
  std::function<bool(const std::string& prompt, std::string& answer)> askSecret;
  // Asks a yes/no question on the terminal; false when there is none.
  std::function<bool(const std::string& question)> askYesNo;
};

// Runs the whole command line (without the program name) and returns the exit status.
int runClient(const std::vector<std::string>& args, const Environment& env);

// The usage text.
std::string usageText();

}  // namespace vz::client
