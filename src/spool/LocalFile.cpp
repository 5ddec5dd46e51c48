#include "spool/LocalFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include "core/Files.h"
#include "core/Texts.h"

namespace vz {

namespace {

bool readableByAll(const struct stat& st) {
  return S_ISREG(st.st_mode) && (st.st_mode & S_IROTH) != 0;
}

bool searchableByAll(const struct stat& st) {
  return S_ISDIR(st.st_mode) && (st.st_mode & S_IXOTH) != 0;
}

// Reads up to length bytes at offset; fewer only at the end of the file or on an error.
size_t readAt(int fd, unsigned char* buffer, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

}  // namespace

LocalFileComparison::LocalFileComparison(UniqueFd fd, String path, const struct stat& status)
    : fd_(std::move(fd)), path_(std::move(path)), device_(status.st_dev), inode_(status.st_ino) {}

std::unique_ptr<LocalFileComparison> LocalFileComparison::open(const String& path) {
  char* resolved = ::realpath(withoutTrailingSlashes(path).bytes(), nullptr);
  if (resolved == nullptr) return nullptr;
  String absolute(resolved);
  std::free(resolved);
  BelowOptions options;
  options.acceptDirectory = searchableByAll;
  // O_NONBLOCK: a FIFO swapped in after the checks above must not hold the connection in open.
  UniqueFd fd = openNoLinks(absolute, O_RDONLY | O_NONBLOCK | O_NOCTTY, 0, options);
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || !readableByAll(status)) return nullptr;
  return std::unique_ptr<LocalFileComparison>(
      new LocalFileComparison(std::move(fd), std::move(absolute), status));
}

void LocalFileComparison::compare(const unsigned char* data, size_t length) {
  if (local_.size() < length) local_.resize(length);
  size_t got = readAt(fd_.get(), local_.data(), length, offset_);
  // The whole piece is compared even after a difference, so the time is the same either way.
  bool same = sameBytes(std::string_view(reinterpret_cast<const char*>(data), length),
                        std::string_view(reinterpret_cast<const char*>(local_.data()), length));
  equal_ = equal_ && same && got == length;
  offset_ += static_cast<int64_t>(length);
}

bool LocalFileComparison::matchesWhole() const {
  unsigned char extra;
  bool longer = readAt(fd_.get(), &extra, 1, offset_) != 0;
  struct stat status {};
  bool same =
      ::stat(path_.bytes(), &status) == 0 && status.st_dev == device_ && status.st_ino == inode_;
  return equal_ && !longer && same;
}

}  // namespace vz
