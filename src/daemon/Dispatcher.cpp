// The dispatcher: one command line in, one command run. The command table in findCommand is the one
// place that binds command words to their handlers; a new command is a new row (a handler is a
// member of Server taking the decoded CommandLine, and ends its command with ok() or err() or by
// throwing). Words compare without regard to case. Rows marked beforeLogin stay open to a client
// that has not logged in while anonymousUse is off ("client", "login", "newAccount",
// "setProtocol", "system", "user" and "vm").

#include <cstdio>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/CommandLine.h"
#include "daemon/Server.h"

namespace vz {

namespace {

// Words that, while a project is being recorded, are written to the project file instead of run.
constexpr const char* kRecordingWords[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};

template <size_t N>
bool isOneOf(const String& word, const char* const (&words)[N]) {
  for (const char* w : words) {
    if (word.equalsIgnoreCase(w)) return true;
  }
  return false;
}

}  // namespace

struct Server::CommandRow {
  const char* word;
  void (Server::*handler)(const CommandLine&);
  // Allowed before login even while anonymousUse is off.
  bool beforeLogin;
};

const Server::CommandRow* Server::findCommand(const String& word) {
  static const CommandRow kCommands[] = {
      {"cancel", &Server::commandSilentAnswer, false},
      {"client", &Server::commandNoop, true},
      {"noop", &Server::commandNoop, false},
      {"quit", &Server::commandQuit, false},
      {"setAcceptEmptyCD", &Server::commandSilentAnswer, false},
      {"setAcceptKey2", &Server::commandSilentAnswer, false},
      {"setAcceptMedium", &Server::commandSilentAnswer, false},
      {"setAcceptWithoutUserID", &Server::commandSilentAnswer, false},
      {"vm", &Server::commandNoop, true},
  };
  for (const CommandRow& row : kCommands) {
    if (word.equalsIgnoreCase(row.word)) return &row;
  }
  return nullptr;
}

void Server::dispatch(const String& line) {
  openCommands_++;
  Config& config = Config::instance();
  CommandLine command(line, options_.protocolLevel,
                      config.mkisofsWithUTF8() ? WideCodes::kUtf8 : WideCodes::kBytes);

  log(commandLogLevel(command), commandLogText(command));

  const CommandRow* row = findCommand(command.word());
  if (!isLoggedIn() && !config.getActiveBoolean("anonymousUse") && !(row && row->beforeLogin)) {
    throw Exception("Anonymous use is not permitted.");
  }

  if (projectFile_) {
    if (isOneOf(command.word(), kRecordingWords)) {
      std::fprintf(projectFile_.get(), "%s\n", line.bytes());
      std::fflush(projectFile_.get());
      ok(String());
      return;
    }
    if (command.isCommand("list")) projectFile_.reset();
  }

  if (line.isEmpty()) throw Exception("empty command");

  if (!row) {
    saveLine();
    throw Exception("unknown command");
  }
  (this->*row->handler)(command);
}

void Server::commandNoop(const CommandLine&) { ok(String()); }

void Server::commandQuit(const CommandLine&) {
  log(3, "connection terminated by client");
  quit_ = true;
  ok(String());
}

void Server::commandSilentAnswer(const CommandLine&) {
  // dispatch opened a command for this line; it is none, so close it again without a reply.
  if (openCommands_ > 0) openCommands_--;
}

}  // namespace vz
