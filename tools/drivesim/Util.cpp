/*
 * Supplies the tools with text parsing, file access that copes with interrupted calls and short
 * transfers, a lock between processes, child processes and paced sleeping. The system helpers
 * report failure through their results, so callers have to check them. runProgram and startReading
 * share the argument conversion; the first waits itself, while a caller of the second reads the
 * pipe and then collects the child with waitChild. Settings from the environment are looked up at
 * each call.
 */
#include "Util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace drivesim {

// The first vsnprintf only measures, and it uses up its argument list, hence the copy. The extra
// byte is for the terminator and is cut off again. An empty or failed result gives an empty
// string.
std::string format(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, fmt, copy);
  va_end(copy);
  std::string result;
  if (n > 0) {
    result.resize(static_cast<size_t>(n) + 1);
    vsnprintf(result.data(), result.size(), fmt, ap);
    result.resize(static_cast<size_t>(n));
  }
  va_end(ap);
  return result;
}

// compare stops at the end of `s`, so a string shorter than the prefix is simply unequal.
bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

bool endsWith(const std::string& s, const std::string& suffix) {
  return s.size() >= suffix.size() &&
         s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Strips control characters as well as blanks. The cast keeps bytes above 127 from turning
// negative and being stripped too.
std::string trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && static_cast<unsigned char>(s[b]) <= ' ') ++b;
  while (e > b && static_cast<unsigned char>(s[e - 1]) <= ' ') --e;
  return s.substr(b, e - b);
}

std::vector<std::string> splitWords(const std::string& s) {
  std::vector<std::string> words;
  std::string word;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!word.empty()) words.push_back(word);
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

// The digit check rejects what strtoll would accept, such as leading blanks. Nineteen characters
// can still overflow, as 9999999999999999999 does, and errno catches that. `value` changes only on
// success.
bool parseLong(const std::string& s, long long& value) {
  if (s.empty() || s.size() > 19) return false;
  size_t i = (s[0] == '-' || s[0] == '+') ? 1 : 0;
  if (i == s.size()) return false;
  for (size_t j = i; j < s.size(); ++j) {
    if (s[j] < '0' || s[j] > '9') return false;
  }
  errno = 0;
  char* end = nullptr;
  long long v = strtoll(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0') return false;
  value = v;
  return true;
}

bool readFile(const std::string& path, std::string& contents) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  contents.clear();
  char buffer[65536];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      return false;
    }
    if (n == 0) break;
    contents.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

bool writeFileAtomic(const std::string& path, const std::string& contents) {
  // The temporary file lies beside the target because rename replaces a file in one step only
  // within a file system. The process id keeps two processes from sharing a name.
  std::string tmp = path + format(".tmp%d", static_cast<int>(getpid()));
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = writeAll(fd, contents.data(), contents.size());
  // close stands first so that it runs even after a failed write; its result counts because some
  // write errors appear only then.
  ok = (close(fd) == 0) && ok;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    unlink(tmp.c_str());
    return false;
  }
  return true;
}

// `bytes` counts the blocks copied in full, also when the copy fails later. A failed copy leaves
// its partial target in place.
bool copyFile(const std::string& from, const std::string& to, long long& bytes) {
  bytes = 0;
  int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  int outFd = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (outFd < 0) {
    close(in);
    return false;
  }
  std::vector<char> buffer(1024 * 1024);
  bool ok = true;
  for (;;) {
    long long n = readFull(in, buffer.data(), buffer.size());
    if (n < 0 || (n > 0 && !writeAll(outFd, buffer.data(), static_cast<size_t>(n)))) ok = false;
    if (n <= 0 || !ok) break;
    bytes += n;
  }
  close(in);
  return (close(outFd) == 0) && ok;
}

bool isDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Creates the parents first: "/a/b/c" leads to "/a", then "/a/b". EEXIST counts as success, since
// another process may have made the directory in between.
bool makeDirs(const std::string& path) {
  if (path.empty() || isDirectory(path)) return true;
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash))) return false;
  return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST;
}

long long fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return static_cast<long long>(st.st_size);
}

// Returns 0 where no size is known, as for a pipe, and -1 for a directory or an error. For a block
// device the seek leaves the file position at the end.
long long descriptorSize(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) return -1;
  if (S_ISREG(st.st_mode)) return static_cast<long long>(st.st_size);
  if (S_ISBLK(st.st_mode)) {
    off_t end = lseek(fd, 0, SEEK_END);
    return end < 0 ? -1 : static_cast<long long>(end);
  }
  return 0;
}

// The end of the file is no error: if only 500 of 2048 bytes exist, the other 1548 stay zero.
// pread leaves the file position alone.
bool readAt(int fd, long long offset, void* buffer, size_t length) {
  char* p = static_cast<char*>(buffer);
  memset(p, 0, length);
  size_t done = 0;
  while (done < length) {
    ssize_t n = pread(fd, p + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool writeAll(int fd, const void* data, size_t length) {
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0 && errno == EINTR) continue;
    // A result of 0 counts as failure, as retrying it could loop forever.
    if (n <= 0) return false;
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// A pipe may deliver less than was asked, so the loop goes on; a count below `length` therefore
// means end of input.
long long readFull(int fd, void* buffer, size_t length) {
  char* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < length) {
    ssize_t n = read(fd, p + done, length - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<long long>(done);
}

FileLock::FileLock(const std::string& path) {
  // A child started by fork shares this lock, so the descriptor must close on exec or the program
  // run there would keep the lock alive.
  fd_ = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  while (flock(fd_, LOCK_EX) != 0) {
    if (errno != EINTR) {
      close(fd_);
      fd_ = -1;
      return;
    }
  }
}

// Closing releases the lock. The lock file itself stays for the next user.
FileLock::~FileLock() {
  if (fd_ >= 0) close(fd_);
}

namespace {

// The pointers lead into the strings of `argv`, which must outlive the result. execvp needs the
// closing null pointer.
std::vector<char*> argvOf(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

}  // namespace

// Values above 255 cannot be exit statuses: 256 means the wait failed, and 1000 plus the signal
// number a killed child, such as 1009 for SIGKILL.
int waitChild(int pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 256;
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return 257;
}

int runProgram(const std::vector<std::string>& argv, int stdoutFd) {
  if (argv.empty()) return 128;
  std::vector<char*> args = argvOf(argv);
  // Flushing puts text already printed ahead of the child's output.
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid < 0) return 128;
  if (pid == 0) {
    if (stdoutFd >= 0) dup2(stdoutFd, 1);
    execvp(args[0], args.data());
    // _exit skips the exit handlers and stdio buffers copied from the parent.
    _exit(128);
  }
  return waitChild(pid);
}

int startReading(const std::vector<std::string>& argv, int& pid) {
  pid = -1;
  if (argv.empty()) return -1;
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args = argvOf(argv);
  fflush(stdout);
  fflush(stderr);
  pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  if (pid == 0) {
    // The copy made by dup2 stays open across exec, while both original pipe ends close.
    dup2(fds[1], 1);
    execvp(args[0], args.data());
    _exit(128);
  }
  // As long as the parent held the write end, reading would never reach the end of input.
  close(fds[1]);
  return fds[0];
}

double wallClock() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double speedFactor() {
  const char* v = getenv("DRIVESIM_SPEED");
  if (v == nullptr || *v == '\0') return 1.0;
  char* end = nullptr;
  double f = strtod(v, &end);
  // f != f is true only for NaN. A factor of 0 is kept and makes simSleep return at once.
  if (end == v || f < 0 || f != f) return 1.0;
  return f;
}

void simSleep(double seconds) {
  double factor = speedFactor();
  if (factor <= 0 || seconds <= 0) return;
  // With a factor of 100, ten simulated seconds take 0.1 real ones.
  double real = seconds / factor;
  if (real > 3600) real = 3600;
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(real);
  ts.tv_nsec = static_cast<long>((real - static_cast<double>(ts.tv_sec)) * 1e9);
  // nanosleep stores the time left in `ts`, so an interrupted sleep resumes with the rest.
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void hangForever() {
  fflush(stdout);
  fflush(stderr);
  // pause returns after a handled signal, hence the loop; only a signal that ends the process gets
  // out.
  for (;;) pause();
}

void out(const std::string& text) {
  fwrite(text.data(), 1, text.size(), stdout);
  fflush(stdout);
}

void err(const std::string& text) {
  // Flushing standard output first keeps both streams in order when they share a terminal or file.
  fflush(stdout);
  fwrite(text.data(), 1, text.size(), stderr);
  fflush(stderr);
}

Flavour flavour() {
  const char* name = getenv("DRIVESIM_FLAVOUR");
  return name != nullptr && std::string(name) == "cdrecord" ? Flavour::kCdrecord : Flavour::kWodim;
}

}  // namespace drivesim
