#include "daemon/Server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <exception>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/Thread.h"
#include "core/Version.h"
#include "core/format.h"
#include "daemon/ConnectionLog.h"

namespace vz {

namespace {

// Connected clients, the next connection number and the reload-pending flag.
std::mutex clientsMutex;
int clientCount = 0;
int nextConnectionNo = 0;
bool reloadPending = false;

// Both limits apply to the text alone; the kind in front and the line feed are added afterwards.
constexpr size_t kFinalLimit = 8191;
constexpr int kSendTimeoutSeconds = 60;
constexpr size_t kIntermediateLimit = 4095;

String limited(String text, size_t limit) {
  if (static_cast<size_t>(text.length()) > limit) return text.substring(0, limit);
  return text;
}

// Formats the whole text before cutting it. The caller keeps ownership of args and must still call
// va_end.
String vformatLimited(size_t limit, const char* fmt, va_list args) {
  return limited(vformat(fmt, args), limit);
}

// The buffer starts zeroed and its last byte is withheld from gethostname, so even a name that was
// cut short stays terminated.
String hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

}  // namespace

// The settings are taken first because settings() dereferences the pointer. Failing socket options
// are only logged; the connection goes on without them.
Server::Server(Socket& socket)
    : socket_(socket),
      input_(*socket.getInputStream()),
      ownerThread_(Thread::currentThread()),
      startTime_(time(nullptr)) {
  settings_ = Config::instance().settings();
  log(2, "Server::Server started " + timeText(startTime_));
  {
    // Count and number change under one lock, so two connections starting together get different
    // numbers.
    std::lock_guard<std::mutex> lock(clientsMutex);
    clientCount++;
    connectionNo_ = nextConnectionNo++;
  }
  peerName_ = socket_.getPeerName();
  // Zeroed so that after a failed getpeername the family matches neither AF_INET nor AF_INET6, and
  // the TCP option below is skipped.
  sockaddr_storage address{};
  socklen_t size = sizeof address;
  if (getpeername(socket_.getFd(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      address.ss_family == AF_INET) {
    int port = ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
    log(2, String::seed + "peerName <" + peerName_ + "> port = " + port);
  }
  int on = 1;
  if (setsockopt(socket_.getFd(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    log(1, String::seed + "setsockopt SO_KEEPALIVE: " + strerror(errno));
  }
  // Replies are small lines, often several in a row; held back until the line before is
  // acknowledged, each would wait for the client's delayed acknowledgement. Lines that belong
  // together are collected by the sender instead (LineBatch).
  if (address.ss_family == AF_INET || address.ss_family == AF_INET6) {
    if (setsockopt(socket_.getFd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      log(1, String::seed + "setsockopt TCP_NODELAY: " + strerror(errno));
    }
  }
  // A peer that stops reading must not hold up the thread that sends to it (a burn relays tool
  // output from there): a send that makes no progress for this long fails, and the connection
  // counts its client as gone.
  timeval sendLimit{kSendTimeoutSeconds, 0};
  if (setsockopt(socket_.getFd(), SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit) != 0) {
    log(1, String::seed + "setsockopt SO_SNDTIMEO: " + strerror(errno));
  }
}

// Sessions and the project file are closed before the client count drops, so a reload started by
// the last connection finds this one's work finished. An Exception from the statistics entry is
// caught here, since one leaving a destructor would end the process.
Server::~Server() {
  if (socket_.getFd() >= 0) {
    try {
      String logDir = settings().logDir();
      std::lock_guard<std::mutex> lock(statisticsMutex());
      logConnection(logDir, startTime_, time(nullptr), userName_, uploadedBytes_);
    } catch (const Exception& e) {
      log(1, "Exception: " + e.getMessage());
    }
  }
  closeSessions();
  projectFile_.reset();
  bool reloadNow = false;
  {
    std::lock_guard<std::mutex> lock(clientsMutex);
    clientCount--;
    if (reloadPending && clientCount == 0) {
      reloadPending = false;
      reloadNow = true;
    }
  }
  // Runs after clientsMutex is released, so other connections can start, end or be counted while
  // the configuration loads.
  if (reloadNow) Config::instance().reload();
  log(2, "Server::~Server terminated " + timeText(time(nullptr)));
  options_.reset();
}

int Server::connectedClients() {
  std::lock_guard<std::mutex> lock(clientsMutex);
  return clientCount;
}

// Test and flag share the lock the destructor uses. Otherwise the last client could leave between
// them, and the pending reload would wait for another connection to come and go.
bool Server::reloadNowOrWhenIdle() {
  std::lock_guard<std::mutex> lock(clientsMutex);
  if (clientCount == 0) return true;
  reloadPending = true;
  return false;
}

void Server::run() {
  greeting();
  while (!quit_) handleOneCommand();
}

// The greeting's many short lines go out in one write: the client gets them in one segment.
void Server::greeting() {
  LineBatch batch(*this);
  greetingLines();
}

// Batches are counted per connection, not per thread: with two open, the first to end leaves 1 and
// writes nothing, and the second writes the lines of both.
Server::LineBatch::LineBatch(Server& server) : server_(server) {
  std::lock_guard<std::mutex> lock(server_.sendLock_);
  server_.batches_++;
}

// The lock is held across the write because writeHeld() requires it.
Server::LineBatch::~LineBatch() {
  std::lock_guard<std::mutex> lock(server_.sendLock_);
  if (--server_.batches_ == 0) server_.writeHeld();
}

void Server::greetingLines() {
  info("INFO", String::seed + kProgramName + kEdition + " " + kVersion);
  announceFeatures();
  Config& config = Config::instance();
  const Settings& s = settings();
  // A greeting file that cannot be opened is skipped, and the greeting continues without its text.
  if (std::FILE* file = std::fopen(config.greetingFile().bytes(), "r")) {
    char text[kLineSize];
    while (std::fgets(text, sizeof text, file)) {
      text[strcspn(text, "\r\n")] = '\0';
      info("INFO", String(text));
    }
    std::fclose(file);
  }
  // The greeting counts as an open command; without this, sendFinal() would drop its closing OK or
  // ERR.
  openCommands_++;
  if (config.inError()) {
    err("Server Configuration Error - see http://%s:%d/ for details", hostName().bytes(),
        s.getActiveInt(item::kPortNo));
    quit_ = true;
    return;
  }
  int limit = s.getActiveInt(item::kMaxOpenConnections);
  // The count already includes this connection. With a limit of 5, the fifth client sees 5 > 5 and
  // gets in, while the sixth sees 6 > 5 and is refused.
  if (connectedClients() > limit) {
    err("%d users (the maximum) are already connected", limit);
    quit_ = true;
    return;
  }
  ok("connected");
}

// Reads the snapshot taken when the connection started. Most features that are off are left out
// rather than announced as off.
void Server::announceFeatures() {
  const Settings& c = settings();
  auto hintIf = [this](bool on, const char* text) {
    if (on) info("HINT", String(text));
  };
  hintIf(c.getActiveBoolean(item::kAnonymousUse), "anonymousUse");
  hintIf(c.getActiveBoolean(item::kAskForProjectInfo), "askForProjectInfo");
  hintIf(c.getActiveBoolean(item::kAudioCDSupport), "audioCDSupport");
  hintIf(c.getActiveBoolean(item::kCdrdao), "cdrdao");
  hintIf(c.getActiveBoolean(item::kCopySupport) && c.haveReader(), "copySupport");
  info("HINT", "defaultSpeed %d %d %d", c.getActiveInt(item::kDefaultSpeed),
       c.getActiveInt(item::kDefaultSpeedAudio), c.getActiveInt(item::kDefaultSpeedCDRW));
  int md5 = c.getActiveInt(item::kFeatureCalculateMD5);
  if (md5 != 2) info("HINT", "md5=%d", md5);
  hintIf(c.getActiveBoolean(item::kPAM), "managedAccounts");
  if (c.maxCopies() > 1) info("HINT", "maxCopies %d", c.maxCopies());
  info("HINT", "maxSpeed %d", c.maxSpeed());
  info("HINT", "maxMBTransferPerProject %d", c.maxMBytesPerSession());
  hintIf(c.getActiveBoolean(item::kMP3decoding), "mp3");
  hintIf(c.getActiveBoolean(item::kOggDecoding), "ogg");
  hintIf(c.getActiveBoolean(item::kOverburnSupport), "overburnSupport");
  int verify = c.getActiveInt(item::kVerify);
  if (verify >= 1) info("HINT", "verify=%d", verify);
}

Server::LineRead Server::readCommandLine(int idleMs) {
  if (!lineStarted_ && idleMs > 0 && !input_.waitForInput(idleMs)) return LineRead::kIdle;
  return readLineBytes(true);
}

bool Server::readLinePart(const char* caller) {
  int before = lineStarted_ ? lineLength_ : 0;
  LineRead status = readLineBytes(false);
  if (status == LineRead::kPart) {
    if (lineLength_ > before) {
      log(5, String::seed + "Server::" + caller + ": " + lineLength_ + " bytes of a line so far");
    }
    return true;
  }
  lineStatus_ = status;
  return false;
}

Server::LineRead Server::readLineBytes(bool wait) {
  if (!lineStarted_) {
    line_.fill('\0');
    lineLength_ = 0;
    lineTooLong_ = false;
  }
  for (;;) {
    if (!wait && !input_.waitForInput(0)) return LineRead::kPart;
    int c = input_.read();
    if (c < 0 || c == '\n') {
      bool begun = lineStarted_ || c == '\n';
      lineStarted_ = false;
      if (!begun) return LineRead::kEnd;
      return lineTooLong_ ? LineRead::kTooLong : LineRead::kLine;
    }
    lineStarted_ = true;
    if (lineLength_ < kLineSize - 1) {
      line_[lineLength_++] = static_cast<char>(c);
    } else {
      lineTooLong_ = true;  // the rest of the line is read and dropped: it never runs as a command
    }
  }
}

// The line never reaches dispatch(), which normally raises the open-commands count, so it is
// raised here to let err() send.
bool Server::refuseLine(LineRead status) {
  openCommands_++;
  if (status == LineRead::kTooLong) {
    log(3, String::seed + "command longer than " + (kLineSize - 1) + " bytes refused");
    err("command too long");
    // The content of an upload follows its command line; without the command its bytes could
    // only be taken for commands, so the connection ends instead.
    String word(line_.data(), std::min(lineLength_, 3));
    return word.equalsIgnoreCase("put");
  }
  err("command contains control-characters");
  return true;
}

void Server::handleOneCommand() {
  if (linePending_) {
    linePending_ = false;
  } else {
    int idleSeconds = settings().getActiveInt(item::kIdleTimeout);
    lineStatus_ = readCommandLine(idleSeconds > 0 ? idleSeconds * 1000 : 0);
    if (lineStatus_ == LineRead::kEnd) {
      log(3, "fgets(..., inStream) == NULL");
      quit_ = true;
      return;
    }
    if (lineStatus_ == LineRead::kIdle) {
      log(2, String::seed + "connection closed after " + idleSeconds + " s without a command");
      quit_ = true;
      return;
    }
  }
  if (lineStatus_ == LineRead::kTooLong) {
    quit_ = refuseLine(lineStatus_);
    return;
  }
  const char* text = line_.data();
  int end = 0;
  while (end < lineLength_ && text[end] != '\r') end++;
  // Every byte below the blank, NUL included, refuses the line; none is dropped silently.
  for (int i = 0; i < end; i++) {
    if (static_cast<unsigned char>(text[i]) < 32) {
      quit_ = refuseLine(LineRead::kLine);
      return;
    }
  }
  // A cancel ends the command it came in and no later one: this command's waits start without it.
  jobCancelled_ = false;
  try {
    dispatch(String(text, end));
  } catch (const Exception& e) {
    err(e.getMessage());
    log(1, "exception: " + e.getMessage());
  } catch (const std::exception& e) {
    err(String(e.what()));
    log(1, String::seed + "msg: " + e.what());
  }
}

bool Server::isCommandCancelled() {
  if (Thread::currentThread() != ownerThread_) return false;
  // The line buffer holds a line that is still to run; reading another would lose it and leave
  // the client waiting for its answer. What follows waits in the input and runs after it.
  if (linePending_) return false;
  // The stream's own readiness: through TLS that is decrypted bytes, those the library holds
  // among them, not the socket's.
  if (!input_.waitForInput(0)) return false;
  // As in a wait, only what has come: part of a line holds neither the command nor its writer.
  if (readLinePart("isCommandCancelled")) return false;
  if (lineStatus_ == LineRead::kEnd) {
    repliesOff_ = true;
    clientGone_ = true;
    return false;
  }
  String text(line_.data());
  if (text.length() <= 6) log(5, "* isCommandCancelled: <" + text + ">");
  if (text.substring(0, std::min(6, text.length())).equalsIgnoreCase("cancel")) return true;
  linePending_ = true;
  return false;
}

// The counter stops one above the limit so that the notice is logged once. With a limit of 3,
// calls one to three save, the fourth logs and sets 4, and later calls do nothing more.
void Server::saveLine() {
  LineStrBounds bounds;
  if (savedLines_ >= bounds.perConnection) {
    if (savedLines_ == bounds.perConnection) {
      log(3, String::seed + "saveLineStr(): " + bounds.perConnection +
                 " lines of this connection saved, no more");
    }
    savedLines_ = bounds.perConnection + 1;
    return;
  }
  savedLines_++;
  saveLineStr(settings().logDir(), line_.data(), line_.size(), bounds);
}

void Server::ok(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  sendFinal("OK ", vformatLimited(kFinalLimit, fmt, args));
  va_end(args);
}

// The text is sent as it stands, so a percent sign in it is not taken for a format. Use this
// overload for text that is not a fixed format.
void Server::ok(const String& text) { sendFinal("OK ", limited(text, kFinalLimit)); }

void Server::err(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  sendFinal("ERR ", vformatLimited(kFinalLimit, fmt, args));
  va_end(args);
}

void Server::err(const String& text) { sendFinal("ERR ", limited(text, kFinalLimit)); }

// The open-commands count goes down only after a line was passed on for sending. With none open,
// the text is dropped and an error is logged, which keeps a command to one final line.
void Server::sendFinal(const char* kind, const String& text) {
  if (repliesOff_) return;
  if (openCommands_ == 0) {
    Log::instance().logRequestf("error: openCommands = %d", openCommands_);
    return;
  }
  sendLine(kind + text, true);
  openCommands_--;
}

void Server::info(const char* kind, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  info(kind, vformatLimited(kIntermediateLimit, fmt, args));
  va_end(args);
}

void Server::info(const char* kind, const String& text) {
  sendIntermediate(kind, String::seed + kind + " " + limited(text, kIntermediateLimit));
}

// The writer is marked differently by protocol level. At level 5, code 120 from writer index 0
// becomes "120 W0 text"; above 5, with several writers in use, sendIntermediate() makes it "W1 120
// text", counting from 1.
void Server::reply(int code, const String& text, int logLevel) {
  String line = String::seed + code + " " + text;
  int writer = writerIndexOfCurrentThread();
  if (writer >= 0 && options_.protocolLevel == 5) {
    line = String::seed + code + " W" + writer + " " + text;
  }
  if (logLevel <= 9) {
    // Only the first line is logged, matching sendLine(), which also cuts at the first line feed.
    int end = line.indexOf('\n');
    log(logLevel, end < 0 ? line : line.substring(0, end));
  }
  sendIntermediate(String::seed + code, line);
}

// Up to protocol level 5, lines from threads other than the owner are dropped. Tool output is also
// dropped unless its show flag is on.
void Server::sendIntermediate(const String& kind, String line) {
  if (repliesOff_) return;
  if (Thread::currentThread() != ownerThread_ && options_.protocolLevel <= 5) return;
  if (kind == "CDRECORD" && !showCdrecord_) return;
  if (kind == "MKISOFS" && !showMkisofs_) return;
  if (writersInUse_ > 1 && options_.protocolLevel > 5) {
    int writer = writerIndexOfCurrentThread();
    if (writer >= 0) line = String::seed + "W" + (writer + 1) + " " + line;
  }
  sendLine(std::move(line));
}

// Cutting at the first line feed keeps one call to one line on the wire, so text with line breaks
// cannot upset the client's framing.
void Server::sendLine(String line, bool final) {
  int end = line.indexOf('\n');
  if (end >= 0) line = line.substring(0, end);
  line += '\n';
  std::lock_guard<std::mutex> lock(sendLock_);
  // Even an unbatched line goes through the buffer, so it leaves after anything collected earlier
  // and the order of sending is kept.
  heldLines_ += line.str();
  if (batches_ == 0 || final) writeHeld();
}

void Server::writeHeld() {
  if (heldLines_.empty()) return;
  iovec part{heldLines_.data(), heldLines_.size()};
  // A short write counts as a failure too, including one caused by the send timeout. The buffer is
  // cleared either way, so no part of it is sent twice.
  bool whole = socket_.writeGathered(&part, 1) == part.iov_len;
  heldLines_.clear();
  // A client that is gone gets nothing more: its job goes on offline or ends at its next wait.
  if (!whole) {
    repliesOff_ = true;
    clientGone_ = true;
  }
}

}  // namespace vz
