// The dispatcher: one command line in, one command run. The command table in findCommand is the one
// place that binds command words to their handlers; a new command is a new row (a handler is a
// member of Server taking the decoded CommandLine, and ends its command with ok() or err() or by
// throwing). The row also holds the argument counts the command takes, checked here once for all
// commands, so a handler reads its arguments without counting them again. Words compare without
// regard to case. Rows marked beforeLogin stay open to a client that has not logged in while
// anonymousUse is off ("client", "login", "newAccount", "setProtocol", "system", "user" and "vm").

#include <cstdio>
#include <limits>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/CommandLine.h"
#include "daemon/Server.h"
#include "writing/AnswerLine.h"

namespace vz {

namespace {

constexpr int kAnyCount = std::numeric_limits<int>::max();

// Words that, while a project is being recorded, are written to the project file instead of run.
constexpr const char* kRecordingWords[] = {"add", "boot", "medium", "mkdir", "mv", "rm", "type"};

template <size_t N>
bool isOneOf(const String& word, const char* const (&words)[N]) {
  for (const char* w : words) {
    if (word.equalsIgnoreCase(w)) return true;
  }
  return false;
}

// "W" + a number, then one of the answers of a wait: an answer for one writer of a job.
bool isAddressedAnswer(const String& line, int protocolLevel) {
  AnswerLine answer = AnswerLine::parse(line, protocolLevel);
  if (!answer.addressed) return false;
  answer.dropAddress();
  return answer.kind() != AnswerLine::Kind::kOther;
}

}  // namespace

// One row per command word: its handler, the fewest and most arguments it takes (a line with
// another count is answered "error in command" before the handler runs; kAnyCount leaves the count
// to the handler), and whether it is allowed before login even while anonymousUse is off.
struct Server::CommandRow {
  const char* word;
  void (Server::*handler)(const CommandLine&);
  int minArgs;
  int maxArgs;
  bool beforeLogin;
};

const Server::CommandRow* Server::findCommand(const String& word) {
  static const CommandRow kCommands[] = {
      {"blank", &Server::commandBlank, 0, kAnyCount, false},
      {"burnCopy", &Server::commandBurnCopy, 0, kAnyCount, false},
      {"burnSession", &Server::commandBurnSession, 0, kAnyCount, false},
      {"cancel", &Server::commandSilentAnswer, 0, kAnyCount, false},
      {"changePassword", &Server::commandChangePassword, 1, 1, false},
      {"client", &Server::commandNoop, 0, kAnyCount, true},
      {"closeSession", &Server::commandCloseSession, 0, kAnyCount, false},
      {"createImage", &Server::commandCreateImage, 0, kAnyCount, false},
      {"getSessionInfo", &Server::commandGetSessionInfo, 0, kAnyCount, false},
      {"linkFile", &Server::commandLinkFile, 2, 3, false},
      {"linkTrack", &Server::commandLinkTrack, 2, 2, false},
      {"list", &Server::commandList, 1, 1, false},
      {"listProjects", &Server::commandListProjects, 0, 0, false},
      {"listSessions", &Server::commandListSessions, 0, kAnyCount, false},
      {"loadProject", &Server::commandLoadProject, 1, 1, false},
      {"login", &Server::commandLogin, 2, 2, true},
      {"mkdir", &Server::commandMkdir, 3, 3, false},
      {"newAccount", &Server::commandNewAccount, 2, 2, true},
      {"newSession", &Server::commandNewSession, 0, 1, false},
      {"noop", &Server::commandNoop, 0, kAnyCount, false},
      {"openSession", &Server::commandNewSession, 0, 1, false},
      {"putDummy", &Server::commandPutDummy, 5, 5, false},
      {"putFile", &Server::commandPutFile, 4, 4, false},
      {"putFileContinue", &Server::commandPutFileContinue, 1, 1, false},
      {"putFileEnd", &Server::commandPutFileEnd, 2, 2, false},
      {"putFileStart", &Server::commandPutFileStart, 1, 2, false},
      {"putTrack", &Server::commandPutTrack, 2, 2, false},
      {"quit", &Server::commandQuit, 0, kAnyCount, false},
      {"readImage", &Server::commandReadImage, 0, kAnyCount, false},
      {"remove", &Server::commandRemove, 1, 1, false},
      {"resetOptions", &Server::commandOption, 0, kAnyCount, false},
      {"saveProject", &Server::commandSaveProject, 1, 1, false},
      {"setAcceptEmptyCD", &Server::commandSilentAnswer, 0, kAnyCount, false},
      {"setAcceptKey", &Server::commandOption, 0, kAnyCount, false},
      {"setAcceptKey2", &Server::commandSilentAnswer, 0, kAnyCount, false},
      {"setAcceptMedium", &Server::commandSilentAnswer, 0, kAnyCount, false},
      {"setAcceptWithoutUserID", &Server::commandSilentAnswer, 0, kAnyCount, false},
      {"setBlankTOC", &Server::commandOption, 0, kAnyCount, false},
      {"setBootImage", &Server::commandOption, 0, kAnyCount, false},
      {"setBurnOffline", &Server::commandOption, 0, kAnyCount, false},
      {"setCloseCD", &Server::commandOption, 0, kAnyCount, false},
      {"setCopies", &Server::commandOption, 0, kAnyCount, false},
      {"setDAO", &Server::commandOption, 0, kAnyCount, false},
      {"setDVDVideo", &Server::commandOption, 0, kAnyCount, false},
      {"setFormat", &Server::commandOption, 0, kAnyCount, false},
      {"setHFS", &Server::commandOption, 0, kAnyCount, false},
      {"setHideContents", &Server::commandOption, 0, kAnyCount, false},
      {"setJoliet", &Server::commandOption, 0, kAnyCount, false},
      {"setLaserOff", &Server::commandOption, 0, kAnyCount, false},
      {"setMedium", &Server::commandOption, 0, kAnyCount, false},
      {"setOverburn", &Server::commandOption, 0, kAnyCount, false},
      {"setProjectInfo", &Server::commandOption, 0, kAnyCount, false},
      {"setProtocol", &Server::commandOption, 0, kAnyCount, true},
      {"setRejectEmptyCD", &Server::commandOption, 0, kAnyCount, false},
      {"setRejectWithoutUserID", &Server::commandOption, 0, kAnyCount, false},
      {"setRockRidge", &Server::commandOption, 0, kAnyCount, false},
      {"setShowCdrecord", &Server::commandOption, 0, kAnyCount, false},
      {"setShowMkisofs", &Server::commandOption, 0, kAnyCount, false},
      {"setSpeed", &Server::commandOption, 0, kAnyCount, false},
      {"setVerify", &Server::commandOption, 0, kAnyCount, false},
      {"setVolumeID", &Server::commandOption, 0, kAnyCount, false},
      {"setWaitForEmptyCD", &Server::commandOption, 0, kAnyCount, false},
      {"setWriteProtection", &Server::commandOption, 0, kAnyCount, false},
      {"setWriter", &Server::commandOption, 0, kAnyCount, false},
      {"stat", &Server::commandStat, 1, 1, false},
      {"system", &Server::commandSystem, 0, 2, true},
      {"user", &Server::commandUser, 0, 2, true},
      {"vm", &Server::commandNoop, 0, kAnyCount, true},
  };
  for (const CommandRow& row : kCommands) {
    if (word.equalsIgnoreCase(row.word)) return &row;
  }
  return nullptr;
}

void Server::dispatch(const String& line) {
  openCommands_++;
  // One snapshot for the whole command, so a reload meanwhile cannot mix two configurations.
  settings_ = Config::instance().settings();
  const Settings& s = settings();
  CommandLine command(line, options_.protocolLevel,
                      s.mkisofsWithUTF8() ? WideCodes::kUtf8 : WideCodes::kBytes);

  log(commandLogLevel(command), commandLogText(command));

  const CommandRow* row = findCommand(command.word());
  if (!isLoggedIn() && !s.getActiveBoolean(item::kAnonymousUse) && !(row && row->beforeLogin)) {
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
    if (isAddressedAnswer(line, options_.protocolLevel)) {
      commandSilentAnswer(command);
      return;
    }
    saveLine();
    throw Exception("unknown command");
  }
  if (command.argCount() < row->minArgs || command.argCount() > row->maxArgs) {
    throw Exception("error in command");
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
