#include "client/Client.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "client/Connection.h"
#include "client/Protocol.h"
#include "client/StatusPage.h"
#include "client/SystemError.h"
#include "client/Upload.h"
#include "core/NameCoding.h"
#include "core/Version.h"
#include "core/format.h"

namespace vz::client {

std::atomic<int> interrupts{0};

namespace {

// Level 6: percent coding of arguments, writers told apart by "W<n>" and counted from 1, and the
// lines of every writer of a parallel burn reach us.
constexpr int kProtocolLevel = 6;

std::string arg(const std::string& text) { return encodeName(text).str(); }

std::string decoded(const std::string& wire) {
  return decodeArgument(wire, kProtocolLevel, WideCodes::kUtf8).str();
}

bool endsWithIgnoreCase(const std::string& s, const std::string& end) {
  if (s.size() < end.size()) return false;
  for (size_t i = 0; i < end.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(s[s.size() - end.size() + i])) != end[i]) {
      return false;
    }
  }
  return true;
}

// Where an image from the server goes: a file beside the target, renamed into place only when
// the server said the image is complete.
class ImageFile {
 public:
  explicit ImageFile(std::string path) : path_(std::move(path)), part_(path_ + ".part") {
    fd_ = ::open(part_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd_ < 0) throw UploadError{"cannot write " + part_ + ": " + systemError()};
  }
  ~ImageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(part_.c_str());
  }
  void write(const char* bytes, size_t length) {
    while (length > 0) {
      ssize_t n = ::write(fd_, bytes, length);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) throw UploadError{"cannot write " + part_ + ": " + systemError()};
      bytes += n;
      length -= static_cast<size_t>(n);
      written_ += n;
    }
  }
  void zeros(long long length) {
    std::vector<char> block(65536, 0);
    while (length > 0) {
      size_t n = static_cast<size_t>(std::min<long long>(length, block.size()));
      write(block.data(), n);
      length -= static_cast<long long>(n);
    }
  }
  void commit() {
    int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(part_.c_str(), path_.c_str()) != 0) {
      throw UploadError{"cannot write " + path_ + ": " + systemError()};
    }
    committed_ = true;
  }
  long long written() const { return written_; }

 private:
  std::string path_, part_;
  int fd_ = -1;
  bool committed_ = false;
  long long written_ = 0;
};

// The answers to refused media: reply code, the answer command, the flag that gives it, and
// the question asked on a terminal.
struct MediumAnswer {
  int code;
  const char* command;
  const char* flag;
  const char* question;
};
constexpr MediumAnswer kMediumAnswers[] = {
    {901, "setAcceptMedium", "--accept-other-medium", "Use the medium that is in the writer?"},
    {902, "setAcceptEmptyCD", "--accept-blank", "Use the blank medium?"},
    {904, "setAcceptWithoutUserID", "--accept-no-user-id", "Use the medium without a user ID?"},
    {905, "setAcceptKey2", "--accept-other-user", "Use the medium of that user ID?"},
};

const std::set<std::string> kMediumFlags = {"--accept-other-medium", "--accept-blank",
                                            "--accept-no-user-id", "--accept-other-user"};

// A command the server's greeting says it does not offer: exit status 1, like its refusal.
struct NotOffered {
  std::string message;
};

// The number the greeting announces after name ("HINT maxCopies 10"); -1 when it announces none.
long long announced(const Connection& c, const std::string& name) {
  const std::string prefix = "HINT " + name + " ";
  for (const std::string& line : c.greeting()) {
    if (line.rfind(prefix, 0) == 0) return std::atoll(line.c_str() + prefix.size());
  }
  return -1;
}

class Session {
 public:
  Session(const Settings& settings, const Environment& env, Display& display)
      : settings_(settings), env_(env), display_(display) {}

  Connection& connect() {
    TlsTrust trust;
    trust.knownServersFile = settings_.knownServersFile();
    trust.acceptChanged = settings_.acceptChangedCertificate;
    trust.notify = [this](const std::string& text) { display_.notice(text); };
    if (env_.terminal && env_.askYesNo) trust.confirm = env_.askYesNo;
    connection_ =
        std::make_unique<Connection>(settings_.host, settings_.port, settings_.tls, trust);
    const std::string& last = connection_->greeting().back();
    if (last.rfind("ERR", 0) == 0) throw ServerError{last.size() > 4 ? last.substr(4) : ""};
    expectOk(*connection_, format("setProtocol %d", kProtocolLevel).str());
    utsname u{};
    ::uname(&u);
    expectOk(*connection_, "system " + arg(u.sysname) + " " + arg(u.release));
    const char* login = ::getenv("LOGNAME");
    expectOk(*connection_, format("user %u ", ::getuid()).str() + arg(login ? login : "unknown"));
    if (!settings_.user.empty()) {
      std::string password = this->password("Password for " + settings_.user + ": ");
      expectOk(*connection_, "login " + arg(settings_.user) + " " + arg(password));
    }
    return *connection_;
  }

  std::string password(const std::string& prompt, const char* variable = "PELMORA_PASSWORD") {
    auto it = env_.variables.find(variable);
    if (it != env_.variables.end()) return it->second;
    std::string answer;
    if (!env_.askSecret || !env_.askSecret(prompt, answer)) {
      throw UsageError{std::string("no password: set ") + variable + " or run on a terminal"};
    }
    return answer;
  }

  Connection& connection() { return *connection_; }
  bool loggedIn() const { return !settings_.user.empty(); }

  // Whether the greeting announced feature (a "HINT" line of exactly that text).
  bool offers(const std::string& feature) const {
    for (const std::string& line : connection_->greeting()) {
      if (line == "HINT " + feature) return true;
    }
    return false;
  }

  // Stops a command that needs feature before anything of it is sent, when the server did not
  // announce it: the server would refuse it only after the upload, or with a bare "error in
  // command". what says what the server does not do, and how the administrator allows it.
  void require(const std::string& feature, const std::string& what) const {
    if (!offers(feature)) throw NotOffered{"this server " + what};
  }

  // Stops an upload that the server would refuse as too big for one session only after all of
  // it was sent: the greeting gives the limit in MB, which the server applies to the bytes of
  // the files in KB rounded up.
  void requireRoomFor(const std::vector<UploadEntry>& entries) const {
    long long limitMb = announced(*connection_, "maxMBTransferPerProject");
    long long bytes = 0;
    for (const UploadEntry& e : entries) bytes += e.directory ? 0 : e.size;
    if (limitMb <= 0 || (bytes + 1023) / 1024 <= limitMb * 1024) return;
    throw NotOffered{format("the files come to %.1f MB, more than the %lld MB this server takes "
                            "into one session (its setting maxMBytesPerSession); nothing was sent",
                            bytes / 1048576.0, limitMb)
                         .str()};
  }

  // Sends a long-running command and follows it to its final line: progress to the display,
  // image sectors to image, refused media answered, Ctrl-C turned into "cancel". Returns the
  // "OK" text; throws ServerError for "ERR".
  std::string follow(const std::string& line, const Options& options, ImageFile* image = nullptr) {
    Connection& c = *connection_;
    c.sendLine(line);
    bool cancelSent = false;
    std::string userId;
    std::vector<char> sector(2048);
    for (;;) {
      if (interrupts > 1) throw ConnectionError{"interrupted twice; gave up waiting"};
      if (interrupts > 0 && !cancelSent) {
        c.sendLine("cancel");
        cancelSent = true;
        // The server takes a cancel while the job waits for a writer or a medium, reads or
        // verifies; a disc it is writing, blanking or copying is finished first.
        display_.notice(
            "cancel sent; waiting for the server's answer (a disc being written is finished "
            "first; Ctrl-C again to stop waiting)");
      }
      if (!c.waitForInput(250)) continue;
      ServerLine l = parseServerLine(c.readLine());
      if (l.kind == "code" && l.code == 701) {
        if (!image) throw ConnectionError{"the server sent image data nobody asked for"};
        c.readBytes(sector.data(), sector.size());
        image->write(sector.data(), sector.size());
        continue;
      }
      if (l.kind == "code" && l.code == 702 && image) {
        // "<length> <name>": the space of a file the server does not hold, filled with zeros.
        long long length = std::atoll(l.text.c_str());
        if (length <= 0) throw ConnectionError{"the server sent a bad placeholder: " + l.text};
        image->zeros((length + 2047) / 2048 * 2048);
        display_.notice("placeholder " + decoded(l.text.substr(l.text.find(' ') + 1)) +
                        " filled with zeros");
        continue;
      }
      if (l.kind == "code" && l.code == 903) userId = l.text;
      display_.serverLine(l);
      if (l.kind == "code" && l.code >= 901 && l.code <= 905) answerMedium(l, userId, options);
      if (l.kind == "OK") {
        if (cancelSent) display_.notice("the server finished the job before it took the cancel");
        return l.text;
      }
      if (l.kind == "ERR") throw ServerError{l.text};
    }
  }

 private:
  void answerMedium(const ServerLine& l, const std::string& userId, const Options& options) {
    if (l.text.size() < 8 || l.text.compare(l.text.size() - 8, 8, "-> eject") != 0) return;
    for (const MediumAnswer& a : kMediumAnswers) {
      if (a.code != l.code) continue;
      // A yes on the terminal stands for the rest of the job, as the flag would: while the
      // question waited, the server may have refused the next such disc already.
      std::string kind = format("%d %s", l.code, l.code == 905 ? userId.c_str() : "").str();
      bool yes = options.has(a.flag) || accepted_.count(kind) > 0;
      if (!yes && env_.terminal && env_.askYesNo) yes = env_.askYesNo(l.text + "\n" + a.question);
      if (yes) accepted_.insert(kind);
      if (!yes) {
        display_.notice(std::string("insert another medium, or run with ") + a.flag +
                        " to use this one");
        return;
      }
      std::string answer = a.command;
      if (l.code == 905) answer += " " + arg(userId);
      if (l.writer > 0) answer = format("W%d ", l.writer).str() + answer;
      connection_->sendLine(answer);
      return;
    }
  }

  const Settings& settings_;
  const Environment& env_;
  Display& display_;
  std::unique_ptr<Connection> connection_;
  std::set<std::string> accepted_;  // refusals answered yes on the terminal: code and user ID
};

// Follows a long-running command to its end and shows its final text.
int runJob(Session& s, Display& d, const std::string& line, const Options& o) {
  std::string text = s.follow(line, o);
  d.finish();
  if (d.mode() != Display::Mode::kJson) d.result(text.empty() ? "done" : text);
  return kDone;
}

void requireOperands(const Options& o, size_t min, size_t max, const std::string& usage) {
  size_t n = o.operands().size();
  if (n < min || n > max) throw UsageError{"usage: pelmora " + usage};
}

// Options of the image a data session becomes, shared by burn and image.
const std::set<std::string> kImageFlags = {"--joliet", "--no-joliet", "--rock-ridge",
                                           "--no-rock-ridge", "--hfs"};
const std::set<std::string> kImageValued = {"--volid", "--boot"};

// The boot image is a file of the tree being sent, named by its path on the disc; the server
// writes a disc without one, or fails, when it is not there.
void requireBootImageIn(const std::vector<UploadEntry>& entries, const Options& o) {
  if (!o.has("--boot") || entries.empty()) return;
  std::string boot = o.value("--boot");
  boot.erase(0, boot.find_first_not_of('/'));
  for (const UploadEntry& e : entries) {
    if (!e.directory && e.remote == boot) return;
  }
  throw UsageError{"--boot " + o.value("--boot") +
                   " names no file of the upload; give the boot image's path on the disc"};
}

void sendImageOptions(Connection& c, const Options& o) {
  if (!o.has("--no-joliet")) expectOk(c, "setJoliet");
  if (!o.has("--no-rock-ridge")) expectOk(c, "setRockRidge");
  if (o.has("--hfs")) expectOk(c, "setHFS");
  if (o.has("--volid")) expectOk(c, "setVolumeID " + arg(o.value("--volid")));
  if (o.has("--boot")) expectOk(c, "setBootImage " + arg(o.value("--boot")));
}

void sendWriterOptions(Connection& c, const Options& o) {
  if (o.has("--medium")) expectOk(c, "setMedium " + arg(o.value("--medium")));
  if (o.has("--speed")) expectOk(c, format("setSpeed %d", o.number("--speed", 0, 1, 1000)).str());
  if (o.has("--copies")) {
    // The server refuses more copies than its maxCopies with a bare "missing or invalid
    // argument"; it announces the figure only when it is above 1.
    int copies = o.number("--copies", 1, 1, 100);
    long long most = std::max(announced(c, "maxCopies"), 1LL);
    if (copies > most) {
      throw NotOffered{format("this server makes at most %lld %s of a disc (its setting "
                              "maxCopies), not %d",
                              most, most == 1 ? "copy" : "copies", copies)
                           .str()};
    }
    expectOk(c, format("setCopies %d", copies).str());
  }
  if (o.has("--verify")) expectOk(c, "setVerify");
  if (o.has("--dao")) expectOk(c, "setDAO");
  if (o.has("--simulate")) expectOk(c, "setLaserOff");
  // Write protection: the disc is marked with the user ID, and discs marked with it are taken;
  // a disc marked with another ID is refused (905) unless the answer accepts it.
  if (o.has("--user-id")) expectOk(c, "setAcceptKey " + arg(o.value("--user-id")));
  if (o.has("--reject-blank")) expectOk(c, "setRejectEmptyCD");
  if (o.has("--require-user-id")) expectOk(c, "setRejectWithoutUserID");
}

// The writer options that guard the medium, shared by every command that writes.
const std::set<std::string> kGuardFlags = {"--reject-blank", "--require-user-id"};

UploadProgress progressTo(Display& display) {
  UploadProgress p;
  p.report = [&display](long fd, long ft, long long bd, long long bt, const std::string& cur) {
    display.upload(fd, ft, bd, bt, cur);
  };
  p.interrupted = [] { return interrupts > 0; };
  return p;
}

// How long a named session may stay held by a connection that broke before we give up; the
// daemon lets it go as soon as it sees that connection end.
int sessionHoldSeconds(const Environment& env) {
  auto it = env.variables.find("PELMORA_SESSION_WAIT");
  int seconds = it == env.variables.end() ? 30 : std::atoi(it->second.c_str());
  return std::max(0, seconds);
}

// Opens a session with command ("newSession" or "openSession") and name (none: a session of the
// connection, removed when it ends). A named session still held by another connection (one
// that broke and that the server has not seen end yet, or a second pelmora) is waited for.
// Returns the HINT texts of the answer.
std::vector<std::string> openSession(Connection& c, const std::string& command,
                                     const std::string& name, Display& d, const Environment& env) {
  if (name.empty()) return hintTexts(request(c, command));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(sessionHoldSeconds(env));
  bool told = false;
  for (;;) {
    try {
      return hintTexts(request(c, command + " " + arg(name)));
    } catch (const ServerError& e) {
      if (e.message != "The session ID is already active." ||
          std::chrono::steady_clock::now() >= deadline || interrupts > 0) {
        throw;
      }
    }
    if (!told) {
      d.notice("session " + name +
               " is still held by another connection (one that broke, or a second pelmora); "
               "waiting for the server to let it go");
      told = true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

void openSession(Connection& c, const Options& o, Display& d, const Environment& env) {
  openSession(c, "newSession", o.value("--session"), d, env);
}

// Sends the entries; a connection that breaks on the way tells how to start again.
void sendUploadOf(Connection& c, const std::vector<UploadEntry>& entries, Display& d,
                  const Options& o, const std::string& again) {
  try {
    sendUpload(c, entries, progressTo(d));
  } catch (ConnectionError& e) {
    std::string name = o.value("--session");
    e.message += name.empty()
                     ? "; nothing was kept on the server, run " + again + " again"
                     : "; run " + again + " again to send everything again into session " + name;
    throw;
  }
}

// A named session is kept on the server between connections. The server tells a client only a
// session's counts of files and tracks, never which files arrived whole or what they hold, so
// pelmora keeps its own record beside it: a project of the session's name and ".pelmora" whose
// one line says that an upload (or a read) into the session finished, with the counts the server
// gave right after it and a digest of the local tree that was sent. The record is emptied before
// every upload, so a broken one leaves none. A session is taken as it is only when its record is
// there and the server's counts still match it; otherwise it is started empty and everything is
// sent again, and the disc holds exactly the tree named now.

// The ending of the project names of the records; "projects" leaves them out.
constexpr const char* kRecordSuffix = ".pelmora";

struct Counts {
  long files = -1, tracks = -1;
  bool operator==(const Counts& other) const {
    return files == other.files && tracks == other.tracks;
  }
};

Counts countsIn(const std::vector<std::string>& hints) {
  Counts n;
  for (const std::string& h : hints) {
    if (h.rfind("files ", 0) == 0) n.files = std::atol(h.c_str() + 6);
    if (h.rfind("tracks ", 0) == 0) n.tracks = std::atol(h.c_str() + 7);
  }
  return n;
}

struct Record {
  Counts counts;
  std::string content;  // the tree digest, or "read" for a disc read into the session
};

class KeptSession {
 public:
  KeptSession(Connection& c, std::string name, Display& d, const Environment& env)
      : c_(c), name_(std::move(name)), d_(d), env_(env) {}

  // The record of a finished upload or read, if the session still matches it.
  std::optional<Record> finished() {
    std::vector<std::string> hints;
    try {
      hints = hintTexts(request(c_, "loadProject " + arg(recordName())));
    } catch (const ServerError&) {
      return std::nullopt;  // no record at all
    }
    if (hints.size() != 1) return std::nullopt;
    std::istringstream words(hints[0]);
    std::string type, state;
    Record r;
    words >> type >> state >> r.counts.files >> r.counts.tracks >> r.content;
    if (type != "type" || state != "complete" || r.content.empty() || r.counts.files < 0) {
      return std::nullopt;
    }
    if (!(countsIn(hintTexts(request(c_, "getSessionInfo " + arg(name_)))) == r.counts)) {
      return std::nullopt;
    }
    return r;
  }

  // Empties the record: whatever happens next, the session counts as unfinished until record().
  void forget() {
    expectOk(c_, "saveProject " + arg(recordName()));
    expectOk(c_, "loadProject " + arg(recordName()));  // ends the recording
  }

  // Notes that the session, now closed, holds a finished upload or read of content.
  void record(const std::string& content) {
    Counts n = countsIn(hintTexts(request(c_, "getSessionInfo " + arg(name_))));
    expectOk(c_, "saveProject " + arg(recordName()));
    expectOk(c_, format("type complete %ld %ld %s", n.files, n.tracks, content.c_str()).str());
    expectOk(c_, "loadProject " + arg(recordName()));
    recorded_ = n;
  }

  // Opens the finished session again for a burn; its counts must still be those recorded.
  void reopen(const Record& r) {
    Counts n = countsIn(openSession(c_, "openSession", name_, d_, env_));
    if (!(n == r.counts)) {
      throw ServerError{"session " + name_ + " changed on the server since it was finished"};
    }
  }

  // Uploads entries into the session unless it already holds them, unchanged, from an upload
  // that finished; leaves the session closed and recorded. Returns the record.
  Record upload(const std::vector<UploadEntry>& entries, const Options& o,
                const std::string& again) {
    std::string digest = treeDigest(entries);
    long files = 0;
    for (const UploadEntry& e : entries) files += e.directory ? 0 : 1;
    std::optional<Record> held = finished();
    if (held && held->content == digest && held->counts.files == files) {
      d_.notice("session " + name_ +
                " already holds these files, unchanged since their upload finished; not sent "
                "again");
      return *held;
    }
    forget();
    openSession(c_, "newSession", name_, d_, env_);
    sendUploadOf(c_, entries, d_, o, again);
    expectOk(c_, "closeSession");
    record(digest);
    return {recorded_, digest};
  }

  const std::string& name() const { return name_; }

 private:
  // The record is a project of its own name, so a project the user saved under the session's
  // name (with another client) is never emptied by it.
  std::string recordName() const { return name_ + kRecordSuffix; }

  Connection& c_;
  std::string name_;
  Display& d_;
  const Environment& env_;
  Counts recorded_;
};

std::set<std::string> unite(std::initializer_list<std::set<std::string>> sets) {
  std::set<std::string> out;
  for (const auto& s : sets) out.insert(s.begin(), s.end());
  return out;
}

int commandInfo(Session& s, Display& d, const Settings& settings) {
  Connection& c = s.connect();
  std::string out;
  for (const std::string& line : c.greeting()) {
    if (line.rfind("INFO ", 0) == 0) {
      out += (out.empty() ? "server: " : "message: ") + line.substr(5) + "\n";
    } else if (line.rfind("HINT ", 0) == 0) {
      out += "feature: " + line.substr(5) + "\n";
    }
  }
  out +=
      "connection: " + (c.tlsMode().empty() ? std::string("clear") : "TLS (" + c.tlsMode() + ")");
  expectOk(c, "quit");
  // The writers come from the status page, which the daemon serves only in clear: over TLS it is
  // not fetched, so nothing goes out unencrypted that the user asked to encrypt.
  std::vector<WriterRow> writers;
  std::string writersNote;
  if (settings.tls) {
    writersNote = "not shown over TLS (the status page is served in clear only)";
  } else {
    try {
      writers = parseWritersTable(fetchStatusPage(settings.host, settings.port));
      if (writers.empty()) writersNote = "none listed on the status page";
    } catch (const ConnectionError& e) {
      writersNote = "not known: " + e.message;
    }
  }
  if (d.mode() == Display::Mode::kJson) {
    for (const std::string& line : c.greeting()) d.serverLine(parseServerLine(line));
    for (const WriterRow& w : writers) {
      d.event("writer", "\"number\":" + jsonString(w.number) + ",\"ident\":" + jsonString(w.ident) +
                            ",\"media\":" + jsonString(w.media) + ",\"state\":" +
                            jsonString(w.state) + ",\"progress\":" + jsonString(w.progress));
    }
    if (!writersNote.empty()) d.event("writers", "\"note\":" + jsonString(writersNote));
    return kDone;
  }
  for (const WriterRow& w : writers) {
    // The status page lists a drive that writes nothing (a reader for copies) with media "-".
    std::string media = w.media == "-" ? std::string("reader only") : w.media;
    out += "\nwriter " + w.number + ": " + w.ident + " (" + media + "), " + w.state;
    if (!w.progress.empty()) out += " " + w.progress;
  }
  if (!writersNote.empty()) out += "\nwriters: " + writersNote;
  d.result(out);
  return kDone;
}

int commandSessions(Session& s, Display& d) {
  Connection& c = s.connect();
  for (const std::string& name : hintTexts(request(c, "listSessions"))) {
    if (d.mode() == Display::Mode::kJson) {
      d.event("session", "\"name\":" + jsonString(name));
    } else {
      d.result(name);
    }
  }
  return kDone;
}

int commandProjects(Session& s, Display& d) {
  Connection& c = s.connect();
  for (const std::string& text : hintTexts(request(c, "listProjects"))) {
    std::istringstream words(text);
    std::string name;
    long long files = 0, tracks = 0, kb = 0, time = 0;
    words >> name >> files >> tracks >> kb >> time;
    name = decoded(name);
    if (name.size() > std::strlen(kRecordSuffix) &&
        name.compare(name.size() - std::strlen(kRecordSuffix), std::string::npos, kRecordSuffix) ==
            0) {
      continue;  // the client's own record of a session, not a project
    }
    if (d.mode() == Display::Mode::kJson) {
      d.event("project", "\"name\":" + jsonString(name) +
                             format(",\"files\":%lld,\"tracks\":%lld,\"kb\":%lld,\"time\":%lld",
                                    files, tracks, kb, time)
                                 .str());
      continue;
    }
    char when[32] = "-";
    time_t t = static_cast<time_t>(time);
    if (time > 0) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M", std::localtime(&t));
    d.result(
        format("%-30s %6lld files %3lld tracks %9lld KB  %s", name.c_str(), files, tracks, kb, when)
            .str());
  }
  return kDone;
}

int commandAccount(Session& s, Display& d, const Options& o, const Settings& settings) {
  const auto& ops = o.operands();
  if (!ops.empty() && ops[0] == "new") {
    requireOperands(o, 3, 3, "account new USER EMAIL");
    if (!ops[2].empty() && ops[2][0] == '-')
      throw UsageError{"an e-mail address cannot start with -"};
    Settings anonymous = settings;
    Connection& c = s.connect();
    d.result(expectOk(c, "newAccount " + arg(ops[1]) + " " + arg(ops[2])) +
             ": the password goes to " + ops[2]);
    return kDone;
  }
  if (!ops.empty() && ops[0] == "passwd") {
    requireOperands(o, 1, 1, "account passwd");
    if (settings.user.empty()) throw UsageError{"account passwd needs --user (or PELMORA_USER)"};
    Connection& c = s.connect();
    std::string first = s.password("New password: ", "PELMORA_NEW_PASSWORD");
    if (first.empty()) throw UsageError{"the new password is empty"};
    if (getenv("PELMORA_NEW_PASSWORD") == nullptr) {
      std::string again = s.password("New password again: ", "PELMORA_NEW_PASSWORD");
      if (again != first) throw UsageError{"the two passwords differ; nothing changed"};
    }
    expectOk(c, "changePassword " + arg(first));
    d.result("password changed");
    return kDone;
  }
  throw UsageError{"usage: pelmora account new USER EMAIL | pelmora account passwd"};
}

// The server keeps a named session only for a logged-in user; for anyone else it would quietly
// use a session of the connection, gone when the connection ends.
void requireNamedLogin(Session& s, const Options& o) {
  if (!o.value("--session").empty() && !s.loggedIn()) {
    throw UsageError{
        "--session needs --user: the server keeps named sessions only for users "
        "who log in"};
  }
}

void sendBurnOptions(Connection& c, const Options& o) {
  sendImageOptions(c, o);
  sendWriterOptions(c, o);
  if (!o.has("--multi")) expectOk(c, "setCloseCD");
  if (o.has("--offline")) expectOk(c, "setBurnOffline");
}

int commandBurn(Session& s, Display& d, const Options& o, const Environment& env) {
  std::string name = o.value("--session");
  if (o.operands().empty() && name.empty()) {
    throw UsageError{"usage: pelmora burn [options] PATH... | pelmora burn --session NAME"};
  }
  requireNamedLogin(s, o);
  std::vector<UploadEntry> entries;
  if (!o.operands().empty()) {
    entries = collectUpload(o.operands(), [&d](const std::string& text) { d.notice(text); });
    if (entries.empty()) throw UploadError{"nothing to burn"};
    requireBootImageIn(entries, o);
  }
  Connection& c = s.connect();
  s.requireRoomFor(entries);
  if (name.empty()) {
    openSession(c, o, d, env);
    sendBurnOptions(c, o);
    sendUploadOf(c, entries, d, o, "pelmora burn");
  } else {
    KeptSession kept(c, name, d, env);
    std::optional<Record> done;
    if (entries.empty()) {
      done = kept.finished();
      if (!done) {
        throw UploadError{
            "session " + name +
            " holds no finished upload or read; fill it first with pelmora upload --session " +
            name + " PATH... or pelmora read --session " + name};
      }
    } else {
      done = kept.upload(entries, o, "pelmora burn");
    }
    kept.reopen(*done);
    sendBurnOptions(c, o);
  }
  std::string line = "burnSession";
  if (o.has("--multi")) line += " multi";
  if (o.has("--offline")) line += " offline";
  return runJob(s, d, line, o);
}

int commandUpload(Session& s, Display& d, const Options& o, const Environment& env) {
  requireOperands(o, 1, 1000000, "upload --session NAME PATH...");
  if (o.value("--session").empty())
    throw UsageError{"usage: pelmora upload --session NAME PATH..."};
  requireNamedLogin(s, o);
  std::vector<UploadEntry> entries =
      collectUpload(o.operands(), [&d](const std::string& text) { d.notice(text); });
  Connection& c = s.connect();
  s.requireRoomFor(entries);
  KeptSession kept(c, o.value("--session"), d, env);
  kept.upload(entries, o, "pelmora upload");
  d.finish();
  if (d.mode() != Display::Mode::kJson) d.result("uploaded into session " + o.value("--session"));
  return kDone;
}

int commandAudio(Session& s, Display& d, const Options& o, const Environment& env) {
  requireOperands(o, 1, 99, "audio [options] FILE...");
  requireNamedLogin(s, o);
  struct Track {
    std::string path, type;
    long long size;
  };
  std::vector<Track> tracks;
  for (const std::string& path : o.operands()) {
    std::string type = endsWithIgnoreCase(path, ".wav")   ? "wav"
                       : endsWithIgnoreCase(path, ".mp3") ? "mp3"
                       : endsWithIgnoreCase(path, ".ogg") ? "ogg"
                                                          : "";
    if (type.empty()) throw UsageError{path + ": audio files end in .wav, .mp3 or .ogg"};
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st;
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      int error = errno;
      if (fd >= 0) ::close(fd);
      throw UploadError{
          "cannot read " + path + ": " + (fd >= 0 ? std::string("not a file") : systemError(error)),
          true};
    }
    ::close(fd);
    tracks.push_back({path, type, static_cast<long long>(st.st_size)});
  }
  Connection& c = s.connect();
  s.require("audioCDSupport", "makes no audio CDs (its setting audioCDSupport is off)");
  for (const Track& t : tracks) {
    if (t.type == "mp3") {
      s.require("mp3", "does not decode MP3 files like " + t.path +
                           " (its setting MP3decoding is off); convert them to WAV");
    } else if (t.type == "ogg") {
      s.require("ogg", "does not decode Ogg files like " + t.path +
                           " (its setting oggDecoding is off); convert them to WAV");
    }
  }
  openSession(c, o, d, env);
  sendWriterOptions(c, o);
  expectOk(c, "setCloseCD");
  long long total = 0, done = 0;
  for (const Track& t : tracks) total += t.size;
  std::vector<char> block(1 << 20);
  for (size_t i = 0; i < tracks.size(); i++) {
    const Track& t = tracks[i];
    if (interrupts > 0) throw UploadError{"interrupted"};
    int fd = ::open(t.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UploadError{"cannot read " + t.path + ": " + systemError()};
    c.sendLine(format("putTrack %s %lld", t.type.c_str(), t.size).str());
    long long base = done;
    bool complete = streamFile(c, fd, t.size, block, [&](long long sent) {
      done = base + sent;
      d.upload(static_cast<long>(i), static_cast<long>(tracks.size()), done, total, t.path);
    });
    ::close(fd);
    finalLine(c);
    if (!complete)
      throw UploadError{t.path + " changed while it was uploaded; nothing was written"};
    if (o.has("--cd-text")) {
      std::string title = t.path.substr(t.path.rfind('/') + 1);
      title = title.substr(0, title.size() - 4);
      for (char& ch : title) {
        if (ch == '\'') ch = '_';
      }
      std::string inf = "Tracktitle=\t'" + title + "'\nPerformer=\t''\n";
      c.sendLine(format("putTrack inf %zu", inf.size()).str());
      c.sendBytes(inf.data(), inf.size());
      finalLine(c);
    }
  }
  d.upload(static_cast<long>(tracks.size()), static_cast<long>(tracks.size()), total, total, "");
  return runJob(s, d, "burnSession", o);
}

int commandImage(Session& s, Display& d, const Options& o, const Environment& env) {
  requireOperands(o, 1, 1000000, "image PATH... -o FILE.iso");
  std::string output = o.value("-o");
  if (output.empty()) throw UsageError{"usage: pelmora image PATH... -o FILE.iso"};
  requireNamedLogin(s, o);
  std::vector<UploadEntry> entries =
      collectUpload(o.operands(), [&d](const std::string& text) { d.notice(text); });
  if (entries.empty()) throw UploadError{"nothing to put into the image"};
  requireBootImageIn(entries, o);
  ImageFile image(output);
  Connection& c = s.connect();
  s.requireRoomFor(entries);
  openSession(c, o, d, env);
  sendImageOptions(c, o);
  sendUploadOf(c, entries, d, o, "pelmora image");
  s.follow("createImage", o, &image);
  image.commit();
  d.finish();
  if (d.mode() != Display::Mode::kJson) {
    d.result(format("%s: %lld bytes", output.c_str(), image.written()).str());
  } else {
    d.event("image",
            "\"file\":" + jsonString(output) + format(",\"bytes\":%lld", image.written()).str());
  }
  return kDone;
}

int commandBlank(Session& s, Display& d, const Options& o) {
  requireOperands(o, 0, 0, "blank [--all|--fast|--session]");
  int modes = o.has("--all") + o.has("--fast") + o.has("--session");
  if (modes > 1) throw UsageError{"choose one of --all, --fast and --session"};
  std::string mode = o.has("--all") ? "all" : o.has("--session") ? "session" : "fast";
  Connection& c = s.connect();
  sendWriterOptions(c, o);
  d.setWorkName("blanking");
  return runJob(s, d, "blank " + mode, o);
}

int commandCopy(Session& s, Display& d, const Options& o) {
  requireOperands(o, 0, 0, "copy [--copies N]");
  Connection& c = s.connect();
  s.require("copySupport",
            "makes no copies of discs (its setting copySupport is off, or it has no reader)");
  sendWriterOptions(c, o);
  return runJob(s, d, "burnCopy", o);
}

int commandRead(Session& s, Display& d, const Options& o, const Environment& env) {
  requireOperands(o, 0, 0, "read --session NAME");
  if (o.has("-o")) {
    throw UsageError{
        "read -o is not offered: the server reads a disc into an image in a session on the server, "
        "and no command sends a session's image back; use read --session NAME to keep it there"};
  }
  if (o.value("--session").empty()) throw UsageError{"usage: pelmora read --session NAME"};
  requireNamedLogin(s, o);
  Connection& c = s.connect();
  s.require("importImageSupport",
            "does not read discs into sessions (its setting importImageSupport is off)");
  KeptSession kept(c, o.value("--session"), d, env);
  kept.forget();
  openSession(c, o, d, env);
  d.setWorkName("reading");
  std::string text = s.follow("readImage", o);
  kept.record("read");
  d.finish();
  if (d.mode() != Display::Mode::kJson) {
    d.result((text.empty() ? std::string("done") : text) + "; the image is in session " +
             o.value("--session"));
  }
  return kDone;
}

// The options of pelmora itself, which go before the command.
const std::set<std::string> kGlobalFlags = {"--tls",  "--json", "--accept-changed-certificate",
                                            "--help", "-h",     "--version"};
const std::set<std::string> kGlobalValued = {"--host", "--port", "--user", "--config-dir"};

// Parses options, and says where an option known elsewhere belongs: one of pelmora itself after
// the command, or one of a command before it. Returns the index after the options.
size_t parseOptions(Options& o, const std::vector<std::string>& args, size_t start, bool global,
                    const std::set<std::string>& knownElsewhere) {
  try {
    return o.parse(args, start, global);
  } catch (UsageError& e) {
    if (knownElsewhere.count(e.unknownOption) == 0) throw;
    e.message = e.unknownOption +
                (global ? " is an option of a command: put it after the command (pelmora COMMAND " +
                              e.unknownOption + " ...)"
                        : " is an option of pelmora itself: put it before the command (pelmora " +
                              e.unknownOption + " ... COMMAND ...)");
    throw;
  }
}

}  // namespace

std::string usageText() {
  return R"(usage: pelmora [--host H] [--port P] [--tls] [--user U] [--json]
               [--accept-changed-certificate] [--config-dir DIR] COMMAND ...
       pelmora --help | --version

Commands:
  info                          server version, features and writers
  sessions                      the sessions kept on the server
  projects                      the saved projects (needs --user)
  account new USER EMAIL        ask for an account; the password comes by mail
  account passwd                change the password of --user
  burn [options] PATH...        upload files and directories and write them to a disc
        --medium T --speed N --copies N --verify --multi --dao --volid ID
        --no-joliet --no-rock-ridge --hfs --boot IMG --simulate --offline --session NAME
  burn [options] --session NAME  write what an upload or read left in session NAME
  upload --session NAME PATH...  upload into a session kept on the server (needs --user)
  audio [--cd-text] [--dao] FILE...   write WAV, MP3 and Ogg files as an audio CD
        also --medium T --speed N --copies N --verify --simulate --session NAME
  image PATH... -o FILE.iso     have the server make an ISO image and save it here
        --volid ID --no-joliet --no-rock-ridge --hfs --boot IMG --session NAME
  blank [--all|--fast|--session]      erase a rewritable disc (--medium T --speed N)
  copy [--copies N]             copy the disc in the server's reader
        --medium T --speed N --verify
  read --session NAME           read the disc put into a writer into a session on the server;
                                burn --session NAME then writes it to another disc

A path ending in "/" puts its contents at the top of the disc; any other path goes there under
its own name. Guarding the medium (burn, audio, blank, copy): --user-id ID marks the disc with
ID and takes discs marked with it, --reject-blank refuses a blank disc, --require-user-id
refuses a written disc without a user ID. Answers to refused media: --accept-other-medium,
--accept-blank, --accept-no-user-id, --accept-other-user.

Settings come from the options, then PELMORA_HOST, PELMORA_PORT, PELMORA_TLS and PELMORA_USER,
then the file config in ~/.config/pelmora (or $XDG_CONFIG_HOME/pelmora, or --config-dir DIR),
where known_servers keeps the servers' certificates. The password comes from PELMORA_PASSWORD or
is asked for.
Exit status: 0 done, 1 the server reported an error or lacks what the command needs, 2 usage or
an unreadable path, 3 no connection or the connection broke.
)";
}

int runClient(const std::vector<std::string>& args, const Environment& env) {
  Settings settings;
  settings.configDir = defaultConfigDir(env.variables);
  Display::Mode mode = env.terminal ? Display::Mode::kTerminal : Display::Mode::kPlain;
  std::unique_ptr<Display> display;
  try {
    const std::set<std::string> writerValued = {"--medium", "--speed", "--copies", "--user-id"};
    const std::set<std::string> writerFlags =
        unite({kGuardFlags, {"--verify", "--dao", "--simulate"}});
    const std::set<std::string> commandOptions =
        unite({kImageFlags,
               kImageValued,
               writerFlags,
               writerValued,
               kMediumFlags,
               {"--multi", "--offline", "--session", "--cd-text", "--all", "--fast", "-o"}});
    const std::set<std::string> globalOptions = unite({kGlobalFlags, kGlobalValued});
    Options global(kGlobalFlags, kGlobalValued);
    size_t next = parseOptions(global, args, 0, true, commandOptions);
    if (global.has("--help") || global.has("-h")) {
      std::fputs(usageText().c_str(), stdout);
      return kDone;
    }
    if (global.has("--version")) {
      std::printf("pelmora %s\n", kVersion);
      return kDone;
    }
    if (global.has("--config-dir")) settings.configDir = global.value("--config-dir");
    std::string configFile = settings.configDir + "/config";
    std::ifstream in(configFile);
    if (in) {
      std::stringstream text;
      text << in.rdbuf();
      applyConfigText(settings, text.str(), configFile);
    }
    applyEnvironment(settings, env.variables);
    if (global.has("--host")) settings.host = global.value("--host");
    if (global.has("--port")) settings.port = global.number("--port", settings.port, 1, 65535);
    if (global.has("--tls")) settings.tls = true;
    if (global.has("--user")) settings.user = global.value("--user");
    settings.json = global.has("--json");
    settings.acceptChangedCertificate = global.has("--accept-changed-certificate");
    if (settings.json) mode = Display::Mode::kJson;
    display = std::make_unique<Display>(mode, stdout, stderr);

    if (next >= args.size()) throw UsageError{"no command given; pelmora --help lists them"};
    std::string command = args[next];
    Session session(settings, env, *display);
    if (command == "info" || command == "sessions" || command == "projects") {
      Options o({}, {});
      parseOptions(o, args, next + 1, false, globalOptions);
      requireOperands(o, 0, 0, command);
      // The server keeps projects only for users who log in; for anyone else it answers with
      // the path of a directory that cannot exist.
      if (command == "projects" && settings.user.empty()) {
        throw UsageError{
            "projects needs --user (or PELMORA_USER): the server keeps projects only "
            "for users who log in"};
      }
      if (command == "info") return commandInfo(session, *display, settings);
      if (command == "sessions") return commandSessions(session, *display);
      return commandProjects(session, *display);
    }
    if (command == "account") {
      Options o({}, {});
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandAccount(session, *display, o, settings);
    }
    if (command == "burn") {
      Options o(unite({kImageFlags, writerFlags, kMediumFlags, {"--multi", "--offline"}}),
                unite({kImageValued, writerValued, {"--session"}}));
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandBurn(session, *display, o, env);
    }
    if (command == "upload") {
      Options o(kImageFlags, {"--session"});
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandUpload(session, *display, o, env);
    }
    if (command == "audio") {
      Options o(unite({writerFlags, kMediumFlags, {"--cd-text"}}),
                unite({writerValued, {"--session"}}));
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandAudio(session, *display, o, env);
    }
    if (command == "image") {
      Options o(kImageFlags, unite({kImageValued, {"-o", "--session"}}));
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandImage(session, *display, o, env);
    }
    if (command == "blank") {
      Options o(unite({kMediumFlags, kGuardFlags, {"--all", "--fast", "--session"}}),
                {"--medium", "--speed", "--user-id"});
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandBlank(session, *display, o);
    }
    if (command == "copy") {
      Options o(unite({kMediumFlags, kGuardFlags, {"--verify"}}), writerValued);
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandCopy(session, *display, o);
    }
    if (command == "read") {
      Options o(kMediumFlags, {"-o", "--session"});
      parseOptions(o, args, next + 1, false, globalOptions);
      return commandRead(session, *display, o, env);
    }
    throw UsageError{"unknown command " + command + "; pelmora --help lists the commands"};
  } catch (const UsageError& e) {
    if (!display) display = std::make_unique<Display>(mode, stdout, stderr);
    display->error(e.message);
    return kUsage;
  } catch (const ServerError& e) {
    display->error("server: " + e.message);
    return kServerError;
  } catch (const NotOffered& e) {
    display->error(e.message);
    return kServerError;
  } catch (const UploadError& e) {
    display->error(e.message);
    return e.beforeStart ? kUsage : kServerError;
  } catch (const ConnectionError& e) {
    display->error(e.message);
    return kNoConnection;
  }
}

}  // namespace vz::client
