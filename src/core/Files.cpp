/*
 * Replaces files as a whole, checks and cleans names, and opens paths below a root one component
 * at a time without following links beneath that root. replaceFile and checkFileName report
 * failure by throwing, while openBelow returns an empty UniqueFd and leaves the reason in errno.
 * No state is kept between calls.
 */
#include "core/Files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "core/Exception.h"

namespace vz {

namespace {

bool acceptedDirectory(int fd, const BelowOptions& options) {
  if (!options.acceptDirectory) return true;
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  if (options.acceptDirectory(st)) return true;
  // The callback only says no, so errno is set here to give openBelow's caller a reason.
  errno = EACCES;
  return false;
}

bool writeAll(int fd, const String& text) {
  const char* p = text.bytes();
  size_t left = static_cast<size_t>(text.length());
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    // A signal before any byte was written is no failure; a short write simply continues with the
    // rest.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Readers of path see either the old text or the complete new one, because rename swaps the name
// in one step. The new file lies beside the old one, as rename cannot cross file systems.
void replaceFile(const String& path, const String& text, const NewFile& how,
                 const String& failure) {
  String fresh = path + ".new";
  // A new file left by a crash, or a link planted there, is removed; O_EXCL then makes sure the
  // file written is one this call created.
  unlink(fresh.bytes());
  int fd = open(fresh.bytes(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, how.mode);
  if (fd < 0) throw Exception(failure);
  // The umask may have taken bits from the mode given to open; fchmod sets it exactly.
  bool ok = !how.exactMode || fchmod(fd, how.mode) == 0;
  ok = ok && (!how.giveAway || geteuid() != 0 || fchown(fd, how.uid, how.gid) == 0);
  // Synced before the rename, so that a crash cannot leave the name on a file whose data never
  // reached the disk.
  ok = ok && writeAll(fd, text) && fsync(fd) == 0;
  // close stands on the left so that it runs even when an earlier step failed.
  ok = close(fd) == 0 && ok;
  if (!ok || rename(fresh.bytes(), path.bytes()) != 0) {
    unlink(fresh.bytes());
    throw Exception(failure);
  }
}

String withoutTrailingSlashes(const String& path) {
  std::string s = path.str();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return String(std::move(s));
}

String safePathComponent(const String& text) {
  std::string out = text.str();
  if (out.empty()) return "_";
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) c = '_';
  }
  // Rules out "." and ".." as results: "../x" turns into ".._x" and then "_._x".
  if (out[0] == '.') out[0] = '_';
  return String(std::move(out));
}

void checkFileName(const String& name) {
  const std::string& s = name.str();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') i++;
    size_t start = i;
    while (i < s.size() && s[i] != '/') i++;
    // Only a component of exactly two dots is refused; "a..b" and "..." pass.
    if (i - start == 2 && s[start] == '.' && s[start + 1] == '.') {
      throw Exception("file name contains /../");
    }
  }
}

bool exists(const String& path) {
  struct stat st;
  // stat follows links, so a dangling link counts as absent here but as present in existsNoFollow.
  return stat(path.bytes(), &st) == 0;
}

bool existsNoFollow(const String& path) {
  struct stat st;
  return lstat(path.bytes(), &st) == 0;
}

UniqueFd openBelow(const String& root, const String& relative, int flags, mode_t mode,
                   const BelowOptions& options) {
  std::vector<std::string> parts;
  const std::string& p = relative.str();
  for (size_t i = 0; i < p.size();) {
    size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    if (end > i) parts.emplace_back(p, i, end - i);
    i = end + 1;
  }
  // All components are checked before the first open, so a refused path creates no directories.
  for (const std::string& part : parts) {
    if (part == "." || part == "..") {
      errno = EINVAL;
      return UniqueFd();
    }
  }
  if (parts.empty()) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd dir(open(root.bytes(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || !acceptedDirectory(dir.get(), options)) return UniqueFd();
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const char* name = parts[i].c_str();
    int fd = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && options.makeDirectories != 0) {
      // EEXIST means someone else made the entry in the meantime; the second openat still refuses
      // it if it is a link or no directory.
      if (mkdirat(dir.get(), name, options.makeDirectories) != 0 && errno != EEXIST) {
        return UniqueFd();
      }
      fd = openat(dir.get(), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return UniqueFd();
    dir.reset(fd);
    if (!acceptedDirectory(dir.get(), options)) return UniqueFd();
  }
  // The last component gets the caller's flags and is not shown to acceptDirectory, which judges
  // only the directories leading to it.
  return UniqueFd(openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

bool waitReadable(int fd, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  // A fixed deadline keeps repeated signals from stretching the wait.
  auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    // Never below 0, since a negative timeout would make poll wait without end.
    int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r == 0) return false;
    // Other poll errors count as readable, so the caller's next read can meet the error itself.
    if (errno != EINTR) return true;
  }
}

}  // namespace vz
