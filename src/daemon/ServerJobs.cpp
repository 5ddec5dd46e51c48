// The connection's side of the writing jobs: the JobConnection operations that the job code in
// writing/ calls, the cancel filter that reads the client's answers during a wait, and the base
// medium and tool operations, which forward to writing/.

#include <poll.h>

#include <cerrno>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/Thread.h"
#include "core/WriterStatus.h"
#include "daemon/CommandLine.h"
#include "daemon/ConnectionLog.h"
#include "daemon/Server.h"
#include "writing/AnswerLine.h"
#include "writing/BlankingCopying.h"
#include "writing/BurnFlow.h"
#include "writing/MediumInspection.h"
#include "writing/OutputLogName.h"
#include "writing/Reading.h"
#include "writing/Writer.h"

namespace vz {

int Server::writerIndexOfCurrentThread() const { return Writer::currentIndex(); }

bool Server::writeToClient(const iovec* parts, int count) {
  if (repliesOff_) return false;
  size_t length = 0;
  for (int i = 0; i < count; ++i) length += parts[i].iov_len;
  std::lock_guard<std::mutex> lock(sendLock_);
  // Lines a batch of another thread holds were sent before these bytes and go first.
  writeHeld();
  if (!repliesOff_ && socket_.writeGathered(parts, count) == length) return true;
  repliesOff_ = true;
  clientGone_ = true;
  return false;
}

String Server::nextOutputLogName() {
  std::lock_guard<std::mutex> lock(statisticsMutex());
  return vz::nextOutputLogName(settings(), userName_, startTime_, outputLogCounter_);
}

bool Server::waitForCancel(std::chrono::milliseconds wait) {
  bool available = false;
  if (Thread::currentThread() == ownerThread_ && !repliesOff_) {
    available = input_.waitForInput(static_cast<int>(wait.count()));
  } else {
    std::this_thread::sleep_for(wait);
  }
  return filterCancel(available);
}

bool Server::filterCancel(bool inputAvailable) {
  int own = writerIndexOfCurrentThread();
  String line;
  if (own >= 0) line = WriterStatusTable::instance().entry(own).takePendingAnswer();
  // A line of the client's own (not one handed to this writer): it is this connection's pending
  // line until it is used up.
  bool fromClient = line.isEmpty();
  if (fromClient) {
    if (!inputAvailable || Thread::currentThread() != ownerThread_) return false;
    // Only what can be read at once: a client that sends part of a line and stops holds neither
    // the wait (its hints and deadline go on) nor the writer. The part is kept until the rest
    // comes, here or in the command loop, and the line then counts as if it had come whole.
    if (readLinePart("filterCancel")) return false;
    if (lineStatus_ == LineRead::kEnd) {
      // The client is gone: the wait ends as cancelled and nothing more is sent to it.
      repliesOff_ = true;
      clientGone_ = true;
      return true;
    }
    line = String(line_.data());
    int end = line.indexOf('\r');
    if (end < 0) end = line.indexOf('\n');
    if (end >= 0) line = line.substring(0, end);
    linePending_ = true;
  }
  bool result = true;
  AnswerLine answer = AnswerLine::parse(line, options_.protocolLevel);
  if (answer.addressed) {
    int n = answer.addressedWriter;
    // An answer for another writer of this connection's job is handed to that writer, whose job
    // takes it at its next wait. It leaves the connection here: it never runs as a command, also
    // when that job ends without a wait (the writer's release drops it). A line for a writer this
    // connection does not hold is taken as meant for the caller's own writer, so one client never
    // answers for another; an addressed line that is no answer cancels like any other.
    bool handOver = n != own && n >= 0 && n < WriterStatusTable::kEntries &&
                    WriterStatusTable::instance().entry(n).ownerConnection() == connectionNo_;
    answer.dropAddress();
    if (handOver && answer.kind() != AnswerLine::Kind::kOther) {
      int end = line.indexOf('\n');
      WriterStatusTable::instance().entry(n).setPendingAnswer(end < 0 ? line
                                                                      : line.substring(0, end));
      linePending_ = false;
      log(3, String::seed + "Server::filterCancel: answer handed to writer " + n);
      return false;
    }
  }
  String logText;
  switch (answer.kind()) {
    case AnswerLine::Kind::kOther:
      return result;
    case AnswerLine::Kind::kBurnOffline:
      loseClient();
      changeAnsweredOptions([](Options& o) { o.offline = true; });
      log(3, "Server::filterCancel: setBurnOffline");
      return false;
    case AnswerLine::Kind::kAcceptEmpty:
      changeAnsweredOptions([](Options& o) { o.rejectEmpty = false; });
      logText = "setAcceptEmptyCD";
      break;
    case AnswerLine::Kind::kAcceptKey: {
      String key = cutTo32(answer.first.isEmpty() ? String("default") : answer.first);
      changeAnsweredOptions([&](Options& o) { o.acceptKey = key; });
      logText = "setAcceptKey2 <" + key + ">";
      break;
    }
    case AnswerLine::Kind::kAcceptMedium: {
      String type = Writer::current().medium().type;
      changeAnsweredOptions([&](Options& o) { o.mediumType = type; });
      logText = "setAcceptMedium";
      break;
    }
    case AnswerLine::Kind::kAcceptWithoutUserID:
      changeAnsweredOptions([](Options& o) { o.mediumCheck = false; });
      logText = "setAcceptWithoutUserID";
      break;
  }
  if (fromClient) linePending_ = false;
  log(3, "Server::filterCancel: " + logText);
  vz::load(*this);
  return false;
}

void Server::commandBurnSession(const CommandLine& command) {
  requireSession();
  const String& line = command.line();
  if (line.indexOf("multi") >= 0) options_.closeDisc = false;
  if (line.indexOf("offline") >= 0) options_.offline = true;
  if (command.argCount() == 1 && command.arg(1).equalsIgnoreCase("--reserveWriterOffline")) {
    ok(String("reserving and burning offline"));
    repliesOff_ = true;
    options_.offline = true;
  }
  try {
    burnSession(*this);
  } catch (...) {
    session_.reset();
    throw;
  }
  session_.reset();
}

void Server::commandBurnCopy(const CommandLine&) {
  Config& config = Config::instance();
  if (!config.getActiveBoolean("copySupport") || !config.haveReader()) {
    throw Exception("not supported");
  }
  burnCopy(*this);
}

void Server::commandBlank(const CommandLine& command) { blankMedium(*this, command.line()); }

void Server::readTOC() { vz::readTOC(*this); }

bool Server::isMediumOK() { return vz::isMediumOK(*this); }

void Server::run_cdrecordBlank(const String& mode) { vz::run_cdrecordBlank(*this, mode); }

void Server::writeDVD(int) { throw Exception("DVD writing is not available on this server"); }

void Server::verify() { vz::verify(*this); }

}  // namespace vz
