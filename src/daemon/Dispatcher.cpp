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
      {"changePassword", &Server::commandChangePassword, false},
      {"client", &Server::commandNoop, true},
      {"closeSession", &Server::commandCloseSession, false},
      {"getSessionInfo", &Server::commandGetSessionInfo, false},
      {"linkFile", &Server::commandLinkFile, false},
      {"linkTrack", &Server::commandLinkTrack, false},
      {"list", &Server::commandList, false},
      {"listProjects", &Server::commandListProjects, false},
      {"listSessions", &Server::commandListSessions, false},
      {"loadProject", &Server::commandLoadProject, false},
      {"login", &Server::commandLogin, true},
      {"mkdir", &Server::commandMkdir, false},
      {"newAccount", &Server::commandNewAccount, true},
      {"newSession", &Server::commandNewSession, false},
      {"noop", &Server::commandNoop, false},
      {"openSession", &Server::commandNewSession, false},
      {"putDummy", &Server::commandPutDummy, false},
      {"putFile", &Server::commandPutFile, false},
      {"putFileContinue", &Server::commandPutFileContinue, false},
      {"putFileEnd", &Server::commandPutFileEnd, false},
      {"putFileStart", &Server::commandPutFileStart, false},
      {"putTrack", &Server::commandPutTrack, false},
      {"quit", &Server::commandQuit, false},
      {"remove", &Server::commandRemove, false},
      {"resetOptions", &Server::commandOption, false},
      {"saveProject", &Server::commandSaveProject, false},
      {"setAcceptEmptyCD", &Server::commandSilentAnswer, false},
      {"setAcceptKey", &Server::commandOption, false},
      {"setAcceptKey2", &Server::commandSilentAnswer, false},
      {"setAcceptMedium", &Server::commandSilentAnswer, false},
      {"setAcceptWithoutUserID", &Server::commandSilentAnswer, false},
      {"setBlankTOC", &Server::commandOption, false},
      {"setBootImage", &Server::commandOption, false},
      {"setBurnOffline", &Server::commandOption, false},
      {"setCloseCD", &Server::commandOption, false},
      {"setCopies", &Server::commandOption, false},
      {"setDAO", &Server::commandOption, false},
      {"setDVDVideo", &Server::commandOption, false},
      {"setFormat", &Server::commandOption, false},
      {"setHFS", &Server::commandOption, false},
      {"setHideContents", &Server::commandOption, false},
      {"setJoliet", &Server::commandOption, false},
      {"setLaserOff", &Server::commandOption, false},
      {"setMedium", &Server::commandOption, false},
      {"setOverburn", &Server::commandOption, false},
      {"setProjectInfo", &Server::commandOption, false},
      {"setProtocol", &Server::commandOption, true},
      {"setRejectEmptyCD", &Server::commandOption, false},
      {"setRejectWithoutUserID", &Server::commandOption, false},
      {"setRockRidge", &Server::commandOption, false},
      {"setShowCdrecord", &Server::commandOption, false},
      {"setShowMkisofs", &Server::commandOption, false},
      {"setSpeed", &Server::commandOption, false},
      {"setVerify", &Server::commandOption, false},
      {"setVolumeID", &Server::commandOption, false},
      {"setWaitForEmptyCD", &Server::commandOption, false},
      {"setWriteProtection", &Server::commandOption, false},
      {"setWriter", &Server::commandOption, false},
      {"stat", &Server::commandStat, false},
      {"system", &Server::commandSystem, true},
      {"user", &Server::commandUser, true},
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
