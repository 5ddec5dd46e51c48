// How a child is started: everything the child needs (argument vector, descriptors, trace path)
// is prepared before fork, because between fork and exec a threaded process may only make
// async-signal-safe calls. The child moves its pipes to 0, 1 and 2, closes every other descriptor
// it inherited (the daemon's sockets and files must not leak into tools that may run for hours or
// with other rights), enters the work directory and executes the program.
#include "core/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/format.h"

extern char** environ;

namespace vz {

namespace {

// Exit codes of the forked child when the program could not be run or the work directory not
// entered. They reach the caller through the ordinary exit status, since the child has no other
// way to report.
constexpr int kExecFailed = 128;
constexpr int kChdirFailed = 129;
constexpr int kMaxArgs = Process::kMaxEntries - 1;  // the program and 254 arguments

// Guards cancelDir, which the configuration may replace while other threads start or cancel
// programs.
std::mutex cancelDirMutex;
// Never destroyed: a connection thread may start a program after main returns, while the static
// destructors run.
std::string& cancelDir = *new std::string("/var/run/Vedizodez");

bool isTerminator(char c) { return c == '\n' || c == '\r' || c == '\b'; }

// Async-signal-safe helpers for the child.
void childWrite(int fd, const char* text) {
  // A negative descriptor means that the child is not traced, so callers need not check. A failed
  // write is ignored: the trace must not stop the start.
  if (fd < 0) return;
  ssize_t ignored = write(fd, text, strlen(text));
  (void)ignored;
}

// Stands in for the printf family, which must not be called between fork and exec. The digits come
// out last first and are then copied in reverse: 407 is collected as 7, 0, 4. The value must not
// be negative, and 0 still gives one digit.
void appendDecimal(char* end, long value) {
  char digits[24];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (n > 0) *end++ = digits[--n];
  *end = '\0';
}

// A descriptor below 3 would be overwritten by the dup2 calls that set up 0 to 2.
int liftAbove2(int fd) {
  // A negative descriptor is passed through, so a missing trace file stays missing.
  if (fd < 0 || fd > 2) return fd;
  return fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

void closeFrom(unsigned first, unsigned last) {
  // An empty range is normal: with the trace file on descriptor 3, the part below it would be 3 to
  // 2.
  if (first > last) return;
  if (syscall(SYS_close_range, first, last, 0) == 0) return;
  // Kernels without close_range: close what the limit allows.
  long max = sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (long fd = first; fd < max && fd <= static_cast<long>(last); ++fd)
    close(static_cast<int>(fd));
}

// Everything runChild needs, gathered before fork. The pointers refer to strings and vectors that
// live in start() or in the Process and must stay unchanged until fork has copied them.
struct ChildPlan {
  char* const* argv;
  char* const* envp;  // null: the daemon's environment
  const char* workDir;
  const char* traceDir;      // "<logDir>/childs/" when traced, else null
  const char* cancelPrefix;  // "<cancel directory>/Vyncancel-" when passed on, else null
  int in;
  int out;
  int err;
};

// prefix + the child's pid into path; false when it does not fit.
bool pathOfPid(char (&path)[1200], const char* prefix) {
  size_t len = strlen(prefix);
  // The 24 spare bytes hold the digits of the pid and the closing NUL.
  if (len >= sizeof path - 24) return false;
  memcpy(path, prefix, len);
  appendDecimal(path + len, static_cast<long>(getpid()));
  return true;
}

// Runs in the child and ends in exec or _exit, so the copied parent state is never unwound and no
// destructor runs. When traced, the last number in the file shows how far it got: 1 file opened, 2
// standard descriptors set, 3 the others closed, 4 work directory entered, 5 exec failed. A
// started program therefore leaves 4 as the last number.
[[noreturn]] void runChild(const ChildPlan& plan) {
  char path[1200];
  // A cancel file of an earlier child with this pid would stop this one at once.
  if (plan.cancelPrefix != nullptr && pathOfPid(path, plan.cancelPrefix)) unlink(path);
  int trace = -1;
  if (plan.traceDir != nullptr) {
    if (pathOfPid(path, plan.traceDir)) {
      trace = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    }
    childWrite(trace, "1\n");
  }
  // All sources are lifted before the first dup2; otherwise setting up 0 could overwrite a pipe
  // that is still needed for 1 or 2. Lifting also means that source and target differ, and only
  // then does dup2 give a copy without the close-on-exec flag.
  int in = liftAbove2(plan.in);
  int out = liftAbove2(plan.out);
  int err = plan.err == plan.out ? out : liftAbove2(plan.err);
  trace = liftAbove2(trace);
  dup2(in, 0);
  dup2(out, 1);
  dup2(err, 2);
  childWrite(trace, "2\n");
  // The trace file is close-on-exec: it survives only until the program runs.
  if (trace >= 0) {
    closeFrom(3, static_cast<unsigned>(trace) - 1);
    closeFrom(static_cast<unsigned>(trace) + 1, ~0U);
  } else {
    closeFrom(3, ~0U);
  }
  childWrite(trace, "3\n");
  if (plan.workDir != nullptr && chdir(plan.workDir) != 0) _exit(kChdirFailed);
  childWrite(trace, "4\n");
  // The daemon ignores SIGPIPE and may block signals; the tools expect the defaults.
  sigset_t none;
  sigemptyset(&none);
  // The signal mask and ignored signals both survive exec, so they have to be reset here.
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGPIPE, SIG_DFL);
  if (plan.envp != nullptr) {
    // The program is looked up in the PATH of the daemon, not in the one in envp, which only the
    // new program sees.
    execvpe(plan.argv[0], plan.argv, plan.envp);
  } else {
    execvp(plan.argv[0], plan.argv);
  }
  childWrite(trace, "5\n");
  if (trace >= 0) close(trace);
  // _exit rather than exit: the exit handlers and buffered output copied from the daemon must not
  // run or be written a second time.
  _exit(kExecFailed);
}

// Both ends close-on-exec: a child started by another thread must not inherit them.
bool makePipe(UniqueFd& readEnd, UniqueFd& writeEnd) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return true;
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) == 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LineReader::LineReader(int fd) : fd_(fd) {}

int LineReader::findTerminator(int from) const {
  for (int i = from; i < filled_; ++i) {
    if (isTerminator(input_[i])) return i;
  }
  return -1;
}

// A full buffer counts because readLine then returns it as one line without reading on.
bool LineReader::lineReady() const { return filled_ == kBufferSize || findTerminator(0) >= 0; }

// Collects input until a terminator, a full buffer or the end of output, then cuts one line off
// the front. With "at 10%\b\b\b20%\n" the first call returns "at 10%" and carries "at " over; the
// second joins that to "20%" and returns "at 20%". A time-out loses nothing: the partial line
// stays in the buffer for the next call.
const char* LineReader::readLine(long timeoutMillis) {
  int terminator = findTerminator(scanned_);
  while (terminator < 0 && filled_ < kBufferSize && !endSeen_) {
    // Bytes before this index are known to hold no terminator, so only what the next read adds is
    // searched.
    scanned_ = filled_;
    if (timeoutMillis > 0) {
      struct pollfd p = {fd_, POLLIN, 0};
      int ready;
      do {
        ready = poll(&p, 1, static_cast<int>(timeoutMillis));
      } while (ready < 0 && errno == EINTR);
      if (ready == 0) throw Exception(ErrorKind::Timeout, "timeout");
    }
    ssize_t n;
    do {
      n = read(fd_, input_.data() + filled_, kBufferSize - filled_);
    } while (n < 0 && errno == EINTR);
    // Without a time-out poll is skipped and read itself waits, so the descriptor must be in
    // blocking mode: "would block" would count as the end here.
    if (n <= 0) {
      endSeen_ = true;  // a read error ends the output as well: there is nothing more to get
    } else {
      filled_ += static_cast<int>(n);
    }
    terminator = findTerminator(scanned_);
  }
  // The end is reported only when the buffer is empty, so a last line without a terminator is
  // still returned.
  if (filled_ == 0) return nullptr;

  int pieceEnd = terminator >= 0 ? terminator : filled_;
  if (pending_.size() + pieceEnd > static_cast<size_t>(kBufferSize)) pending_.clear();
  // The result is kept apart from pending_, which is edited below while the caller's pointer must
  // stay valid.
  line_ = pending_;
  line_.append(input_.data(), pieceEnd);

  int consumed;
  if (terminator >= 0 && input_[terminator] == '\b') {
    pending_ = line_;
    consumed = terminator;
    // The whole run of backspaces is taken at once, one character removed for each; extra ones on
    // an empty text do nothing.
    while (consumed < filled_ && input_[consumed] == '\b') {
      ++consumed;
      if (!pending_.empty()) pending_.pop_back();
    }
  } else {
    pending_.clear();
    consumed = terminator >= 0 ? terminator + 1 : filled_;
    if (terminator >= 0 && consumed < filled_ && input_[consumed] == '\n') ++consumed;
  }
  memmove(input_.data(), input_.data() + consumed, filled_ - consumed);
  filled_ -= consumed;
  // The rest has moved to the front and may already hold complete lines, so the next search starts
  // at 0.
  scanned_ = 0;
  return line_.c_str();
}

// ---------------------------------------------------------------------------------------------

Process::Process(const String& program) { args_.push_back(program.str()); }

// Quotes have no meaning here: "tool -x 'a b'" gives the program tool and the arguments -x, 'a and
// b'. A blank text gives an empty program name, which fails only when the child tries to run it.
std::unique_ptr<Process> Process::fromCommandLine(const String& commandLine) {
  const std::string& s = commandLine.str();
  size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::make_unique<Process>(String());
  size_t end = s.find_first_of(" \t", begin);
  if (end == std::string::npos) end = s.size();
  auto process = std::make_unique<Process>(String(s.substr(begin, end - begin)));
  process->addArgs(String(s.substr(end)));
  return process;
}

// The child must be collected as well as killed, or it would remain as a zombie. After getResult()
// the result is no longer -1, so a finished child is not signalled again.
Process::~Process() {
  if (pid_ > 0 && result_ == -1) {
    ::kill(pid_, SIGKILL);
    getResult();
  }
  Log::instance().debug("Process", "~Process() %s %d result = %d", getProgram().c_str(),
                        static_cast<int>(pid_), result_);
}

// fmt is interpreted, so text that may hold a percent sign belongs in the String overload, which
// also does not cut it.
int Process::addArg(const char* fmt, ...) {
  if (static_cast<int>(args_.size()) >= kMaxArgs) {
    throw Exception("Process::addArg: to many args");
  }
  char buffer[kArgumentLimit];
  va_list args;
  va_start(args, fmt);
  vsnprintf(buffer, sizeof buffer, fmt, args);
  va_end(args);
  args_.emplace_back(buffer);
  return static_cast<int>(args_.size());
}

int Process::addArg(const String& argument) {
  if (static_cast<int>(args_.size()) >= kMaxArgs) {
    throw Exception("Process::addArg: to many args");
  }
  args_.push_back(argument.str());
  return static_cast<int>(args_.size());
}

// Goes through addArg, so the limit applies to each piece; when it throws, the pieces added before
// stay in the list.
void Process::addArgs(const String& text) {
  const std::string& s = text.str();
  size_t i = 0;
  while (i < s.size()) {
    size_t end = s.find_first_of(" \t", i);
    if (end == std::string::npos) end = s.size();
    if (end > i) addArg(String(s.substr(i, end - i)));
    i = end + 1;
  }
}

void Process::setStdin(int fd) { stdinRead_.reset(fd); }

void Process::setOutputLog(const char* path) {
  outputFile_.reset();
  // Set first as the fallback: every early return below leaves the lines going to the daemon log.
  outputLog_ = OutputLog::kDaemonLog;
  if (path == nullptr || Log::instance().getLevel() <= kLogDebugAll) return;
  // Below the log directory (where the output logs go) no link is followed on the way.
  String logDir = withoutTrailingSlashes(Log::instance().getLogDir());
  String file(path);
  // The closing slash keeps a sibling out: with the log directory "/a/log", the path "/a/log2/x"
  // does not match.
  String prefix = logDir + "/";
  int fd;
  if (file.startsWith(prefix.view())) {
    BelowOptions options;
    options.makeDirectories = 0700;
    fd = openBelow(logDir, file.substring(prefix.length()), O_WRONLY | O_CREAT | O_TRUNC, 0666,
                   options)
             .release();
  } else {
    makeParentDirs(path);
    fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  }
  if (fd < 0) return;
  outputFile_.reset(fdopen(fd, "w"));
  if (!outputFile_) {
    // When fdopen fails it has not taken over the descriptor, which would otherwise leak.
    close(fd);
    return;
  }
  outputLog_ = OutputLog::kFile;
}

void Process::logCommandLine() const {
  Log& log = Log::instance();
  log.log(kLogVerbose, String("Process: \"") + getProgram() + "\"");
  for (size_t i = 1; i < args_.size(); ++i) {
    log.log(kLogVerbose, format("      %s%zu: \"%s\"", i < 10 ? " " : "", i, args_[i].c_str()));
  }
}

// Prepares pipes, arguments and environment, forks, and then keeps only the parent's ends. Call it
// once per object, before any reading or writing. An exception leaves pid_ at -1, so the object
// counts as never started.
void Process::start(const char* workDir, bool separateStderr) {
  // With a descriptor from setStdin no pipe is made and stdinWrite_ stays empty, so writeStdin
  // then fails with EBADF.
  if (!stdinRead_ && !makePipe(stdinRead_, stdinWrite_)) throw Exception("outPipe failed");
  if (!makePipe(stdoutRead_, stdoutWrite_)) throw Exception("inPipe failed");
  if (separateStderr && !makePipe(stderrRead_, stderrWrite_)) throw Exception("errPipe failed");

  Log& log = Log::instance();
  bool traced = log.getDebugTopics().indexOf("Process::start") >= 0;
  std::string traceDir;
  if (traced) {
    std::string logDir = log.getLogDir().str().substr(0, kArgumentLimit - 1);
    traceDir = logDir + "/childs/";
    makeParentDirs(traceDir.c_str());
  }
  std::vector<char*> argv;
  argv.reserve(args_.size() + 1);
  // These pointers go into the strings of args_, so no argument may be added or changed before
  // fork.
  for (std::string& a : args_) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string cancelPrefix;
  if (passCancelDir_) {
    // The name must match cancelFilePath, which builds the same path from the pid in the parent.
    cancelPrefix = getCancelDir().str() + "/Vyncancel-";
    std::vector<std::string> environment;
    if (environment_) {
      environment = std::move(*environment_);
    } else {
      for (char** e = environ; e != nullptr && *e != nullptr; ++e) environment.emplace_back(*e);
    }
    // An inherited entry is removed first, since a lookup normally finds the first of two equal
    // names.
    std::erase_if(environment, [](const std::string& e) { return e.rfind("CANCELDIR=", 0) == 0; });
    environment.push_back("CANCELDIR=" + getCancelDir().str());
    // Stored back in the member because envp below points into these strings.
    environment_ = std::move(environment);
  }
  std::vector<char*> envp;
  if (environment_) {
    for (std::string& e : *environment_) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  UniqueFd devNull;
  if (discardStderr_) {
    devNull.reset(open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!devNull) throw Exception("errPipe failed");
  }
  int err =
      discardStderr_ ? devNull.get() : (separateStderr ? stderrWrite_.get() : stdoutWrite_.get());
  ChildPlan plan{argv.data(),
                 environment_ ? envp.data() : nullptr,
                 workDir,
                 traced ? traceDir.c_str() : nullptr,
                 passCancelDir_ ? cancelPrefix.c_str() : nullptr,
                 stdinRead_.get(),
                 stdoutWrite_.get(),
                 err};

  pid_t pid = fork();
  if (pid < 0) throw Exception("fork failed");
  if (pid == 0) runChild(plan);
  pid_ = pid;

  log.debug("Process", "start() %s %d", getProgram().c_str(), static_cast<int>(pid_));
  // The parent must drop its copies of the child's ends. While it held a write end itself, reading
  // would never see the end of the output.
  stdinRead_.reset();
  stdoutWrite_.reset();
  stderrWrite_.reset();
  reader_ = std::make_unique<LineReader>(separateStderr ? stderrRead_.get() : stdoutRead_.get());
}

const char* Process::readLine(int timeoutSeconds) {
  // There is no reader before start() and none after the result was collected, so output left
  // unread by then is no longer returned.
  if (!reader_) return nullptr;
  const char* line = reader_->readLine(timeoutSeconds > 0 ? timeoutSeconds * 1000L : 0);
  if (line != nullptr) copyToOutputLog(line);
  return line;
}

void Process::copyToOutputLog(const char* line) {
  switch (outputLog_) {
    case OutputLog::kNone:
      break;
    case OutputLog::kFile:
      fprintf(outputFile_.get(), "%s\n", line);
      fflush(outputFile_.get());
      break;
    case OutputLog::kDaemonLog:
      // The pid is padded to five digits: a line "done" of child 123 is logged as "S00123 done".
      Log::instance().log(kLogDetails, format("S%05d %s", static_cast<int>(pid_), line));
      break;
  }
}

bool Process::lineReady() const { return reader_ && reader_->lineReady(); }

int Process::run() {
  start(nullptr, false);
  while (readLine(0) != nullptr) {
  }
  return getResult();
}

namespace {

// Maps the wait status to ranges that do not overlap: exit code 3 gives 3, an end by SIGKILL (9)
// gives 1009.
int resultOf(pid_t waited, int status) {
  if (waited < 0) return 256;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return 257;
}

}  // namespace

void Process::setEnvironment(std::vector<std::string> environment) {
  environment_ = std::move(environment);
}

void Process::kill() {
  // While the result is -1 the child has not been collected here, so the pid cannot yet have
  // passed to another process. The same test guards every signal in this class.
  if (pid_ > 0 && result_ == -1) ::kill(pid_, SIGKILL);
}

bool Process::hasEnded() {
  if (pid_ <= 0 || result_ != -1) return true;
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid_, &status, WNOHANG);
  } while (waited < 0 && errno == EINTR);
  // Still running; nothing is changed, so the call can be repeated.
  if (waited == 0) return false;
  reader_.reset();
  result_ = resultOf(waited, status);
  collected();
  return true;
}

// Waits without limit, and the pipes stay open meanwhile. A child that still has much to write, or
// that waits for the end of its input, would not finish: read its output and call closeStdin()
// first. Later calls return the stored result.
int Process::getResult() {
  Log::instance().debug("Process", "getResult() %d %d", static_cast<int>(pid_), result_);
  if (pid_ <= 0 || result_ != -1) return result_;
  reader_.reset();
  int status = 0;
  pid_t waited;
  do {
    waited = waitpid(pid_, &status, 0);
  } while (waited < 0 && errno == EINTR);
  result_ = resultOf(waited, status);
  collected();
  return result_;
}

// A cancel file left behind could stop a later child that gets the same pid.
void Process::collected() {
  if (!cancelFileWritten_) return;
  cancelFileWritten_ = false;
  unlink(cancelFilePath(pid_).bytes());
}

// The wait has no time-out, so a child that ignores SIGTERM blocks the caller until it ends by
// itself.
int Process::terminate() {
  if (pid_ <= 0 || result_ != -1) return result_;
  ::kill(pid_, SIGTERM);
  return getResult();
}

void Process::cancel() {
  if (pid_ <= 0 || result_ != -1) return;
  Log& log = Log::instance();
  int pid = static_cast<int>(pid_);
  log.log(kLogDetails, format("kill %d", pid));
  // Tests stand in for a child with other rights, which the signal cannot reach.
  static const bool signalFails = std::getenv("VZ_TEST_CANCEL_SIGNAL_FAILS") != nullptr;
  int rc = signalFails ? -1 : ::kill(pid_, SIGTERM);
  // errno is saved before the log calls, which may change it.
  int error = signalFails ? EPERM : errno;
  log.log(kLogDetails, format("kill %d = %d", pid, rc));
  if (rc == 0) return;
  log.log(kLogDetails, format("kill %d %s", pid, strerror(error)));
  String path = cancelFilePath(pid_);
  makeParentDirs(path.bytes());
  int fd = open(path.bytes(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  // Without the file the request has no effect on the child; the caller learns of it only through
  // hasEnded() or getResult().
  if (fd < 0) return;
  close(fd);
  cancelFileWritten_ = true;
}

// The reader made by start() may still refer to this descriptor, so readLine must not be used
// after the hand-over.
int Process::releaseStdoutFd() { return stdoutRead_.release(); }

void Process::closeStdin() { stdinWrite_.reset(); }

ssize_t Process::writeStdin(const void* data, size_t length) {
  if (!stdinWrite_) {
    errno = EBADF;
    return -1;
  }
  setNonBlocking(stdinWrite_.get());
  return write(stdinWrite_.get(), data, length);
}

// Do not mix with readLine on the same pipe: the descriptor stays non-blocking, and the line
// reader would take an empty pipe for the end of the output.
ssize_t Process::readStdout(void* buffer, size_t length) {
  if (!stdoutRead_) {
    errno = EBADF;
    return -1;
  }
  setNonBlocking(stdoutRead_.get());
  return read(stdoutRead_.get(), buffer, length);
}

void Process::waitIo() {
  struct pollfd p[2];
  int n = 0;
  if (stdoutRead_) p[n++] = {stdoutRead_.get(), POLLIN, 0};
  if (stdinWrite_) p[n++] = {stdinWrite_.get(), POLLOUT, 0};
  // With no descriptor to watch, poll would wait forever.
  if (n == 0) return;
  while (poll(p, n, -1) < 0 && errno == EINTR) {
  }
}

void Process::setCancelDir(const String& dir) {
  std::lock_guard<std::mutex> lock(cancelDirMutex);
  cancelDir = dir.str();
}

String Process::getCancelDir() {
  std::lock_guard<std::mutex> lock(cancelDirMutex);
  return String(cancelDir);
}

String Process::cancelFilePath(pid_t pid) {
  return getCancelDir() + "/Vyncancel-" + static_cast<int>(pid);
}

// Writes in pieces as the pipe takes them. When the child has closed its input the rest is dropped
// and the caller is not told. Standard input stays open afterwards; call closeStdin() if the child
// reads to the end.
void writeAllToChild(Process& process, const String& text) {
  size_t done = 0;
  while (done < static_cast<size_t>(text.length())) {
    ssize_t n = process.writeStdin(text.bytes() + done, text.length() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      process.waitIo();
    } else {
      return;
    }
  }
}

}  // namespace vz
