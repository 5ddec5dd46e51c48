// How the log works: steps that only read settings (level filter, recursion check, conversion of
// the text) run without the lock; the folding of repeats, the rotation, the file write and the
// memory copy run under one mutex. The file is flushed after every message so that the log is
// current when the daemon dies.
#include "core/Log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "core/Files.h"
#include "core/Thread.h"

namespace vz {

namespace {

constexpr int kTextLimit = 1024;  // printf-style messages keep at most 1023 characters
constexpr int kStartupLines = 200;
constexpr int kCutMark = 600;
constexpr int kCutAt = 1000;
constexpr size_t kMemoryStep = 8192;
constexpr int kArchiveSuffixes = 26;

std::atomic<bool> reopenRequested{false};

// The log the calling thread is inside of, so a message raised from within the log is dropped
// instead of waiting for the lock the same thread holds.
thread_local const void* insideLog = nullptr;

}  // namespace

struct Log::Impl {
  // Settings: read at every call, never under `mutex`.
  std::atomic<int> level{1};
  std::atomic<bool> supportForm{false};
  mutable std::mutex settingsMutex;
  std::string logDir;
  std::string debugTopics;
  Clock clock;

  // Guards everything below. Not recursive; see insideLog.
  std::mutex mutex;
  int repeatCount = 0;
  std::string lastLine;
  int lastLevel = 0;
  int lastHour = 0;
  std::atomic<FILE*> file{nullptr};  // read without the lock to drop messages early
  bool toStdout = false;
  bool wantsFile = false;  // open() chose a file; a reopen may bring it back after a failure
  std::string filePath;
  std::string memory;
  size_t headEnd = 0;
  size_t cutEnd = 0;
  int lineCount = 0;
  Thread* owner = nullptr;

  // For writeFromSignal: a descriptor of its own on the current log file, replaced in place
  // (dup3) when the file changes, so a handler never writes through a descriptor that was just
  // closed; and the local time's offset from UTC, as the last stamp found it.
  std::atomic<int> signalFd{-1};
  std::atomic<long> utcOffset{0};

  // REQUIRES: mutex held.
  void followFileForSignals();

  time_t now() const {
    Clock c;
    {
      std::lock_guard<std::mutex> lock(settingsMutex);
      c = clock;
    }
    return c ? c() : time(nullptr);
  }
  std::string currentLogDir() const {
    std::lock_guard<std::mutex> lock(settingsMutex);
    return logDir;
  }

  void rotate(const struct tm& t);
  void remember(const std::string& line, const std::string& message);
};

namespace {

// Holds the log's lock and marks the thread as inside the log.
class Inside {
 public:
  explicit Inside(Log::Impl& impl) : impl_(impl), previous_(insideLog) {
    impl_.mutex.lock();
    insideLog = &impl_;
  }
  ~Inside() {
    insideLog = previous_;
    impl_.mutex.unlock();
  }
  Inside(const Inside&) = delete;
  Inside& operator=(const Inside&) = delete;

 private:
  Log::Impl& impl_;
  const void* previous_;
};

std::string vformatLimited(const char* fmt, va_list args) {
  char buffer[kTextLimit];
  vsnprintf(buffer, sizeof buffer, fmt, args);
  return buffer;
}

// The log file opened for appending; a link planted at its name is not followed.
FILE* appendNoLink(const std::string& path) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "a");
  if (f == nullptr) close(fd);
  return f;
}

void reportStrings(const char* line) { Log::instance().log(kLogAlways, line); }

}  // namespace

void Log::Impl::followFileForSignals() {
  FILE* f = file.load();
  if (toStdout) {
    int old = signalFd.exchange(-1);
    if (old >= 0) close(old);
    return;
  }
  // Without a new file the old descriptor stays: the old file still takes the line.
  if (f == nullptr) return;
  int fd = fileno(f);
  int held = signalFd.load();
  if (held < 0) {
    signalFd.store(fcntl(fd, F_DUPFD_CLOEXEC, 0));
  } else {
    dup3(fd, held, O_CLOEXEC);
  }
  time_t now = time(nullptr);
  struct tm t;
  localtime_r(&now, &t);
  utcOffset.store(t.tm_gmtoff);
}

void Log::Impl::rotate(const struct tm& t) {
  char date[32];
  snprintf(date, sizeof date, "-%04d%02d%02d.txt", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::string archive = filePath;
  archive += date;
  FILE* f = file.load();
  fputs(("End of " + archive + "\n").c_str(), f);
  fclose(f);
  file = nullptr;
  std::string target = archive;
  for (int i = 0; i < kArchiveSuffixes && existsNoFollow(target); ++i) {
    target = archive + static_cast<char>('a' + i);
  }
  rename(filePath.c_str(), target.c_str());
  file = appendNoLink(filePath);
  followFileForSignals();
}

void Log::Impl::remember(const std::string& line, const std::string& message) {
  if (memory.capacity() < memory.size() + line.size()) {
    memory.reserve((memory.size() + line.size() + kMemoryStep) / kMemoryStep * kMemoryStep);
  }
  memory += line;
  ++lineCount;
  if (lineCount <= kStartupLines) {
    headEnd = cutEnd = memory.size();
    // Once the daemon accepts connections the start-up part is complete.
    if (message.starts_with("waiting for request...")) lineCount = kStartupLines;
  } else if (lineCount == kCutMark) {
    cutEnd = memory.size();
  } else if (lineCount == kCutAt) {
    memory.erase(headEnd, std::min(cutEnd, memory.size()) - headEnd);
    memory.insert(headEnd, "<-- cut -->\n");
    cutEnd = memory.size();
    lineCount = kCutMark;
  }
}

Log::Log() : impl_(std::make_unique<Impl>()) { impl_->memory.reserve(kMemoryStep); }

Log::~Log() = default;

Log& Log::instance() {
  static Log* const theLog = new Log;
  return *theLog;
}

void Log::log(int level, const String& text) {
  Impl& d = *impl_;
  int logLevel = d.level.load();
  if (!((d.supportForm.load() && level <= kLogDetails) || level <= logLevel)) return;
  if (insideLog == &d) return;

  std::string message;
  message.reserve(text.length() + 1);
  for (char c : text.view()) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      message += "<br>";
    } else if ((u < 0x20 && c != '\t') || u == 0x7f) {
      // A carriage return or an escape sequence from a client's text (a decoded user name, say)
      // could hide or forge a line where the log is read on a terminal; it is shown as ^X.
      message += '^';
      message += static_cast<char>(u ^ 0x40);
    } else {
      message += c;
    }
  }
  message += '\n';
  if (d.file.load() == nullptr) return;

  Inside inside(d);
  FILE* f = d.file.load();
  if (f == nullptr) return;  // a rotation on another thread lost the file meanwhile
  d.owner = Thread::currentThread();
  // Values may have changed while this thread waited for the lock.
  logLevel = d.level.load();
  bool memoryCopy = d.supportForm.load();

  if (message == d.lastLine) {
    ++d.repeatCount;
  } else {
    if (d.repeatCount > 0) {
      if (d.lastLevel <= logLevel) fprintf(f, "repeated %d times\n", d.repeatCount);
      d.repeatCount = 0;
    }
    // The stamp lies a day back: its date names the archive of the day that has just ended, and
    // the first message after midnight sees its hour drop below that of the message before.
    // The time is taken under the lock so that stamps never run backwards across threads.
    time_t now = d.now() - 86400;
    struct tm t;
    localtime_r(&now, &t);
    if (logLevel > 1 && t.tm_hour < d.lastHour && !d.toStdout) {
      d.rotate(t);
      f = d.file.load();
    }
    d.lastHour = t.tm_hour;
    d.utcOffset.store(t.tm_gmtoff);

    char prefix[64];
    snprintf(prefix, sizeof prefix, "%02d%02d%02d T%05d L%d ", t.tm_hour, t.tm_min, t.tm_sec,
             d.owner != nullptr ? d.owner->getId() : 0, level);
    std::string line = prefix + message;
    if (level <= logLevel && f != nullptr) fputs(line.c_str(), f);
    if (memoryCopy) d.remember(line, message);
  }
  d.lastLine = std::move(message);
  d.lastLevel = level;
  d.owner = nullptr;
  if (f != nullptr) fflush(f);
}

void Log::logRequestf(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  String text(vformatLimited(fmt, args));
  va_end(args);
  log(kLogRequests, text);
}

void Log::logVerbosef(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  String text(vformatLimited(fmt, args));
  va_end(args);
  log(kLogVerbose, text);
}

bool Log::debugEnabled(const char* topic) const {
  if (impl_->level.load() >= kLogDebugAll) return true;
  std::lock_guard<std::mutex> lock(impl_->settingsMutex);
  return impl_->debugTopics.find(topic) != std::string::npos;
}

void Log::debug(const char* topic, const char* fmt, ...) {
  if (!debugEnabled(topic)) return;
  va_list args;
  va_start(args, fmt);
  std::string text = vformatLimited(fmt, args);
  va_end(args);
  log(impl_->level.load(), String(std::string(topic) + " " + text));
}

void Log::debug(const char* topic, const String& text) {
  if (!debugEnabled(topic)) return;
  log(impl_->level.load(), String(std::string(topic) + " " + text.str()));
}

void Log::logError(const String& text) {
  log(kLogAlways, text);
  Inside inside(*impl_);
  impl_->memory += "--> error\n";
}

String Log::takeMemoryLog() {
  std::string copy;
  {
    Inside inside(*impl_);
    copy = impl_->memory;
    impl_->memory.resize(impl_->headEnd);
  }
  return String(std::move(copy));
}

void Log::open(bool toStdout) {
  std::string path = impl_->currentLogDir() + "/log";
  Inside inside(*impl_);
  Impl& d = *impl_;
  FILE* old = d.file.load();
  if (old != nullptr && !d.toStdout) fclose(old);
  d.toStdout = toStdout;
  d.wantsFile = !toStdout;
  if (toStdout) {
    d.file = stdout;
  } else {
    d.filePath = path;
    d.file = appendNoLink(path);
  }
  d.followFileForSignals();
}

void Log::reopen() {
  std::string path = impl_->currentLogDir() + "/log";
  Inside inside(*impl_);
  Impl& d = *impl_;
  if (d.toStdout || !d.wantsFile) return;
  FILE* old = d.file.load();
  d.file = nullptr;
  if (old != nullptr) fclose(old);
  d.filePath = path;
  d.file = appendNoLink(path);
  d.followFileForSignals();
}

void Log::requestReopen() noexcept { reopenRequested.store(true); }

void Log::writeFromSignal(const char* line) noexcept {
  Impl& d = *instance().impl_;
  int fd = d.signalFd.load();
  if (fd < 0) return;
  char buffer[512];
  size_t n = 0;
  auto digits = [&](long value, int width) {
    char reversed[20];
    int count = 0;
    do {
      reversed[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value > 0 && count < 20);
    while (count < width) reversed[count++] = '0';
    while (count > 0) buffer[n++] = reversed[--count];
  };
  long seconds = (static_cast<long>(time(nullptr)) + d.utcOffset.load()) % 86400;
  if (seconds < 0) seconds += 86400;
  digits(seconds / 3600, 2);
  digits(seconds / 60 % 60, 2);
  digits(seconds % 60, 2);
  buffer[n++] = ' ';
  buffer[n++] = 'T';
  Thread* thread = Thread::currentThread();
  digits(thread != nullptr ? thread->getId() : 0, 5);
  for (const char* p = " L1 "; *p != '\0'; ++p) buffer[n++] = *p;
  for (const char* p = line; *p != '\0' && n < sizeof buffer; ++p) buffer[n++] = *p;
  ssize_t ignored = ::write(fd, buffer, n);
  (void)ignored;
}

bool Log::reopenIfRequested() {
  if (insideLog == impl_.get()) return false;
  if (!reopenRequested.exchange(false)) return false;
  log(kLogAlways, "sigHupHandler: reopening the log file");
  reopen();
  return true;
}

void Log::registerStringReports() { StringBuffer::setReporter(&reportStrings); }

void Log::setLevel(int level) { impl_->level.store(level); }
int Log::getLevel() const { return impl_->level.load(); }

void Log::setLogDir(const String& dir) {
  std::lock_guard<std::mutex> lock(impl_->settingsMutex);
  impl_->logDir = dir.str();
}

String Log::getLogDir() const { return String(impl_->currentLogDir()); }

void Log::setSupportForm(bool on) { impl_->supportForm.store(on); }
bool Log::getSupportForm() const { return impl_->supportForm.load(); }

void Log::setDebugTopics(const String& topics) {
  std::lock_guard<std::mutex> lock(impl_->settingsMutex);
  impl_->debugTopics = topics.str();
}

String Log::getDebugTopics() const {
  std::lock_guard<std::mutex> lock(impl_->settingsMutex);
  return String(impl_->debugTopics);
}

void Log::setClock(Clock clock) {
  std::lock_guard<std::mutex> lock(impl_->settingsMutex);
  impl_->clock = std::move(clock);
}

}  // namespace vz
