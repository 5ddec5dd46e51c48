// The commands of upload sessions: opening and closing them, the data tree (directories, files,
// links, placeholders) and the tracks. The work is the session's (spool); here are the argument
// rules and the rule that keeps the protocol in step: an upload command whose bytes follow the
// line consumes exactly those bytes, also when it fails its checks.

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/Socket.h"
#include "core/format.h"
#include "daemon/CommandLine.h"
#include "daemon/NameCoding.h"
#include "daemon/Server.h"
#include "spool/ExportTree.h"
#include "spool/Session.h"
#include "spool/Store.h"
#include "writing/WriterQueues.h"

namespace vz {

namespace {

constexpr int kMaxDummyText = 1024;

// A byte count: decimal, read like "%d" (leading blanks, sign, digits, trailing text ignored) but
// without the wrap of an int, so that a count the client means is never taken as another one.
// Throws "error in command" for no number or a negative one.
int64_t lengthArg(const CommandLine& command, int i) {
  // strtoll reports overflow only through errno and never clears it, hence the reset before the
  // call. "12abc" gives 12, an empty argument leaves end at text and throws, and a number beyond
  // the range of long long sets ERANGE and throws.
  const char* text = command.arg(i).bytes();
  char* end = nullptr;
  errno = 0;
  long long value = std::strtoll(text, &end, 10);
  if (end == text || value < 0 || errno == ERANGE) throw Exception("error in command");
  return value;
}

// The length, mode and time arguments 2 to 4 of "putFile" and "putDummy".
struct FileArgs {
  int64_t length;
  int mode;
  time_t time;
};
FileArgs fileArgs(const CommandLine& command) {
  // Braces evaluate left to right, so the first unreadable argument is the one reported.
  return FileArgs{lengthArg(command, 2), command.octalArg(3), command.intArg(4)};
}

// The returned shared_ptr keeps the store alive for the whole command, even if another store
// becomes the current one meanwhile. Commands that cannot work without a store use this;
// sessionSummary asks Store::current() itself because it can answer without one.
std::shared_ptr<Store> currentStore() {
  std::shared_ptr<Store> store = Store::current();
  if (!store) throw Exception("can't open spoolDir");
  return store;
}

// Only joins the text and trims trailing slashes. Both callers pass the relative name through
// checkFileName first and test afterwards whether the result exists.
String exportPath(const Settings& settings, const String& relative) {
  return withoutTrailingSlashes(settings.getActiveValue("exportDir") + "/" + relative);
}

}  // namespace

// Deleting needs the complete Session type, which this file includes.
void Server::SessionCloser::operator()(Session* session) const { delete session; }

// The reference is good only until session_ is reset, so it must not be kept across opening or
// closing a session.
Session& Server::requireSession() {
  if (!session_) throw Exception("no open session");
  return *session_;
}

// Runs check; when it throws, the length bytes that follow the command line are read and dropped
// first, so that the next line read is the client's next command.
template <typename Check>
static void checkOrSkip(InputStream& in, int64_t length, Check check) {
  try {
    check();
  } catch (const Exception&) {
    // Dropping the bytes comes before the rethrow, because the handler of the exception ends this
    // command and the stream must then stand at the next line.
    skipInput(in, length);
    throw;
  }
}

bool Server::waitForService(Queue& queue, int maxRank, int key) {
  // The qualified name selects the free function; unqualified, the member would call itself.
  return vz::waitForService(*this, queue, maxRank, key);
}

Server::SessionSummary Server::sessionSummary(const String& sessionName) {
  std::shared_ptr<Store> store = Store::current();
  // No store is not an error here: the caller gets an empty summary instead of an exception.
  if (!store) return {};
  SessionInfo info = store->getSessionInfo(userKey(), sessionName);
  return {info.files, info.tracks, info.sizeInKBytes};
}

void Server::closeSessions() {
  // The session object goes first, so that a temporary session is no longer open here when the
  // store removes it.
  session_.reset();
  removeTemporarySession();
}

// A temporary session goes away through the store it was opened in, which may no longer be the
// current one.
void Server::removeTemporarySession() {
  if (temporarySessionId_.isEmpty()) return;
  // A failed removal is logged and not passed on. The id and the store are forgotten in either
  // case, so a second call returns at once and does not try again.
  try {
    if (temporaryStore_) temporaryStore_->removeSession(temporarySessionId_);
  } catch (const Exception& e) {
    log(1, "exception: " + e.getMessage());
  }
  temporaryStore_.reset();
  temporarySessionId_ = String();
}

// Opens or creates a session and makes it the connection's current one. A client that is not
// logged in gets the connection number as session name whatever it asked for, and so does one that
// gives no name: connection 7 uses "0007". Such sessions are temporary and are removed by
// closeSessions or when a session with another id is opened.
void Server::commandNewSession(const CommandLine& command) {
  bool named = command.argCount() == 1;
  String number = format("%04d", connectionNo_);
  String sessionName = named ? command.arg(1) : number;
  if (!isLoggedIn()) sessionName = number;
  // The old session is closed before the new one is opened, since both may be the same session. If
  // opening then fails, the connection is left without a session.
  session_.reset();
  std::shared_ptr<Store> store = currentStore();
  bool isNew = command.isCommand("newSession");
  // The pointer changes owner through release() because session_ uses its own deleter,
  // SessionCloser.
  session_.reset(store->openSession(*this, userKey(), sessionName, isNew).release());
  // Must run before the new id is noted below, or the id of the old temporary session would be
  // overwritten and that session never removed. Reopening the temporary session itself keeps it.
  if (!(temporarySessionId_ == session_->getId())) removeTemporarySession();
  if (!isLoggedIn() || !named) {
    temporarySessionId_ = session_->getId();
    temporaryStore_ = store;
  }
  LineBatch batch(*this);
  if (!isNew) {
    info("HINT", "files %d", session_->getFiles());
    info("HINT", "tracks %d", session_->getTracks());
  }
  options_.reset();
  // The volume gets the name the client sent, even when the session itself was opened under the
  // connection number.
  if (named) options_.volumeId = command.arg(1);
  sessionOpenTime_ = time(nullptr);
  ok(String());
}

void Server::commandCloseSession(const CommandLine&) {
  // A temporary session is only closed here, not removed: its id stays noted, so it can be opened
  // again later in the connection.
  session_.reset();
  ok(String());
}

void Server::commandGetSessionInfo(const CommandLine& command) {
  if (command.argCount() != 1) {
    err("in command %s", command.word().bytes());
    return;
  }
  // Asks the store by name, so this works without an open session and leaves an open one
  // untouched.
  SessionInfo info = currentStore()->getSessionInfo(userKey(), command.arg(1));
  LineBatch batch(*this);
  // The local variable info hides the method of the same name, hence this->.
  this->info("HINT", "files %d", info.files);
  this->info("HINT", "tracks %d", info.tracks);
  ok(String());
}

void Server::commandListSessions(const CommandLine&) {
  LineBatch batch(*this);
  for (const String& name : currentStore()->listSessions(userKey(), 100)) info("HINT", name);
  ok(String());
}

void Server::commandMkdir(const CommandLine& command) {
  int mode = command.octalArg(2);
  time_t time = command.intArg(3);
  Session& session = requireSession();
  checkFileName(command.arg(1));
  session.makeDirectory(command.arg(1), mode, time);
  ok("directory created");
}

void Server::commandRemove(const CommandLine& command) {
  Session& session = requireSession();
  checkFileName(command.arg(1));
  session.removePath(command.arg(1));
  ok("file removed");
}

// Puts a link to a file below exportDir into the session, so no file bytes are sent by the client.
// With a third argument "md5" it also replies with digests: 711 lines for progress and 710 lines
// for digest and name. The link is made before the digests, so it remains if computing them
// throws.
void Server::commandLinkFile(const CommandLine& command) {
  Session& session = requireSession();
  const String& serverFile = command.arg(1);
  const String& sessionPath = command.arg(2);
  checkFileName(serverFile);
  checkFileName(sessionPath);
  Config& config = Config::instance();
  String resolved = exportPath(settings(), serverFile);
  if (!exists(resolved)) {
    // Without a slash lastIndexOf gives -1, so the substring starts at 0 and is the whole name.
    // Only "MD5Verify.jar" has fallbacks: "tools/MD5Verify.jar" is looked for below the active
    // exportDir, then below the default exportDir, and last as "MD5Verify.jar" in the default
    // binDir.
    String last = resolved.substring(resolved.lastIndexOf("/") + 1);
    if (!(last == "MD5Verify.jar")) {
      throw Exception("The file " + serverFile + " does not exist on the server");
    }
    resolved = withoutTrailingSlashes(config.getDefaultValue("exportDir") + "/" + serverFile);
    if (!exists(resolved)) {
      resolved = config.getDefaultValue("binDir") + "/" + "MD5Verify.jar";
      if (!exists(resolved)) {
        throw Exception("The file " + resolved + " does not exist on the server");
      }
    }
  }
  session.linkFile(sessionPath, resolved);
  if (command.argCount() == 3 && command.arg(3).equalsIgnoreCase("md5")) {
    md5Listing(
        resolved, sessionPath,
        [this](int kilobytes) { reply(711, format("%d KB", kilobytes), 10); },
        [this](const String& digest, const String& name) {
          log(5, digest + "  " + name);
          // The name is encoded for the reply line, while the log gets it as it is.
          reply(710, digest + "  " + encodeName(name), 10);
        });
  }
  ok("file linked");
}

void Server::commandLinkTrack(const CommandLine& command) {
  Session& session = requireSession();
  const String& serverFile = command.arg(1);
  checkFileName(serverFile);
  // Unlike linkFile there is no fallback: the track must exist below the active exportDir.
  String path = exportPath(settings(), serverFile);
  if (!exists(path)) throw Exception("Track " + serverFile + " does not exist on the server");
  session.addTrackFromFile(path, command.arg(2));
  ok("track linked");
}

void Server::commandPutFile(const CommandLine& command) {
  FileArgs args = fileArgs(command);
  uploadedBytes_ += static_cast<unsigned>(args.length);
  checkOrSkip(input_, args.length, [&] {
    requireSession();
    checkFileName(command.arg(1));
  });
  // session_ can be used directly, as the check above has thrown if it was null.
  session_->putFile(command.arg(1), input_, args.length, args.mode, args.time);
  ok("file stored");
}

void Server::commandPutFileStart(const CommandLine& command) {
  requireSession();
  checkFileName(command.arg(1));
  // The local path is optional, and an empty string stands for none. No bytes follow this command,
  // so failed checks need no skipping.
  putFileStart(command.arg(1), command.argCount() == 2 ? command.arg(2) : String());
  ok("file created");
}

void Server::commandPutFileContinue(const CommandLine& command) {
  int64_t length = lengthArg(command, 1);
  uploadedBytes_ += static_cast<unsigned>(length);
  checkOrSkip(input_, length, [&] { requireSession(); });
  // The reply is left to putFileContinue, because an override may answer "file linked" instead of
  // "file continued".
  putFileContinue(input_, length);
}

void Server::commandPutFileEnd(const CommandLine& command) {
  int mode = command.octalArg(1);
  time_t time = command.intArg(2);
  requireSession();
  // An override may still replace the stored file in this call, so "file closed" is sent only
  // after it returns.
  putFileEnd(mode, time);
  ok("file closed");
}

// Stores a short placeholder text for a file whose contents are not uploaded; the stated length
// goes both into the text and to the session. No bytes follow the line, so a failed check can
// throw directly.
void Server::commandPutDummy(const CommandLine& command) {
  FileArgs args = fileArgs(command);
  int64_t length = args.length;
  const String& text = command.arg(5);
  Session& session = requireSession();
  checkFileName(command.arg(1));
  // The file must be at least 20 longer than the text, which leaves room for the marks and the
  // number around it: a text of 10 needs a length of 30, and 29 is refused. The limit is tested
  // first, so the addition cannot overflow.
  if (text.length() > kMaxDummyText || text.length() + 20 > length) {
    throw Exception("error in command");
  }
  String placeholder =
      format("///... %lld ", static_cast<long long>(length)) + encodeName(text) + " *";
  session.putFileText(command.arg(1), placeholder, length, args.mode, args.time);
  ok("dummy created");
}

// Starts a track of the given type and stores its first bytes, or adds bytes to the running track
// when the type is "continue". Large tracks can so arrive in several commands.
void Server::commandPutTrack(const CommandLine& command) {
  const String& type = command.arg(1);
  int64_t length = lengthArg(command, 2);
  uploadedBytes_ += static_cast<unsigned>(length);
  const Settings& s = settings();
  checkOrSkip(input_, length, [&] {
    requireSession();
    // Audio types need CD audio support, and "mp3" and "ogg" also need their own decoding setting.
    // Other types, "continue" among them, pass here without a settings check.
    bool audio = type == "wav" || type == "mp3" || type == "ogg";
    if (audio && !s.getActiveBoolean(item::kAudioCDSupport)) {
      throw Exception("no audio CD support");
    }
    if (type == "mp3" && !s.getActiveBoolean(item::kMP3decoding)) {
      throw Exception("no MP3 decoding");
    }
    if (type == "ogg" && !s.getActiveBoolean(item::kOggDecoding)) {
      throw Exception("no ogg decoding");
    }
  });
  if (!(type == "continue")) {
    // newTrack may throw too, and the track's bytes are still unread at that point, so it needs
    // the same skipping as the checks.
    checkOrSkip(input_, length, [&] { session_->newTrack(type); });
    if (type == "inf") options_.cdText = true;
  }
  session_->storeTrack(input_, length);
  ok("file stored");
}

// The plain server has no use for the local path and stores the upload as it comes.
void Server::putFileStart(const String& path, const String&) {
  requireSession().putFileStart(path);
}

void Server::putFileContinue(InputStream& in, int64_t length) {
  requireSession().putFileContinue(in, length);
  ok("file continued");
}

void Server::putFileEnd(int mode, time_t modificationTime) {
  requireSession().putFileEnd(mode, modificationTime);
}

}  // namespace vz
