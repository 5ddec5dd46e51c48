#include "daemon/ServerPro.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "daemon/NameCoding.h"
#include "spool/Session.h"
#include "writing/MediumInspection.h"

namespace vz {

namespace {

constexpr size_t kPiece = 65536;

// Reads up to length bytes at offset; fewer only at the end of the file.
ssize_t readAt(int fd, unsigned char* buffer, size_t length, int64_t offset) {
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, buffer + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

void ServerPro::showWriters() {
  vz::showWriters(*this, Config::instance().getActiveBoolean("showUsers"));
}

void ServerPro::announceFeatures() {
  DVDplusRW::announceFeatures();
  Config& c = Config::instance();
  if (c.getActiveBoolean("importImageSupport")) info("HINT", String("importImageSupport"));
  if (c.getActiveBoolean("DVDSupport")) {
    String media = getSupportedMedia();
    if (!media.isEmpty()) info("HINT", "media " + media.replace('_', ' '));
  }
  for (const char* name : {"managedAccounts", "saveImageAs", "writeProtection"}) {
    if (c.getActiveBoolean(name)) info("HINT", String(name));
  }
}

void ServerPro::endComparison() {
  compareFile_.reset();
  upload_ = {};
  local_ = {};
}

void ServerPro::putFileStart(const String& path, const String& localPath) {
  endComparison();
  linked_ = false;
  stored_ = false;
  compared_ = 0;
  if (!localPath.isEmpty() && peerName_ == "127.0.0.1") {
    // The file is named once: the comparison, a copy and the link all use what this opened.
    char* resolved = ::realpath(withoutTrailingSlashes(localPath).bytes(), nullptr);
    int fd = resolved ? ::open(resolved, O_RDONLY | O_CLOEXEC | O_NOFOLLOW) : -1;
    struct stat status {};
    if (fd >= 0 && ::fstat(fd, &status) == 0 && S_ISREG(status.st_mode)) {
      compareFile_.reset(fd);
      localPath_ = String(resolved);
      uploadPath_ = path;
      compareDevice_ = status.st_dev;
      compareInode_ = status.st_ino;
      upload_.resize(kPiece);
      local_.resize(kPiece);
      std::free(resolved);
      return;
    }
    if (fd >= 0) ::close(fd);
    std::free(resolved);
  }
  DVDplusRW::putFileStart(path, localPath);
}

void ServerPro::storeInstead(const unsigned char* piece, size_t length) {
  Session& session = requireSession();
  int fd = compareFile_.get();
  session.putFileStart(uploadPath_);
  if (compared_ > 0) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw Exception("cannot open file");
    InputStream local(fd, static_cast<int>(kPiece));
    session.putFileContinue(local, compared_);
  }
  if (length > 0) {
    BufferInputStream rest(static_cast<int>(length));
    std::memcpy(rest.data(), piece, length);
    session.putFileContinue(rest, static_cast<int64_t>(length));
  }
  endComparison();
  stored_ = true;
}

void ServerPro::putFileContinue(InputStream& in, int64_t length) {
  if (stored_) {
    requireSession().putFileContinue(in, length);
    ok(linked_ ? "file linked" : "file continued");
    return;
  }
  if (!compareFile_) {
    DVDplusRW::putFileContinue(in, length);
    return;
  }
  while (length > 0) {
    int want = static_cast<int>(std::min<int64_t>(length, kPiece));
    int r = in.read(upload_.data(), want);
    if (r <= 0) throw Exception("unexpected end of inStream");
    length -= r;
    ssize_t got = readAt(compareFile_.get(), local_.data(), static_cast<size_t>(r), compared_);
    if (got == r && std::memcmp(upload_.data(), local_.data(), static_cast<size_t>(r)) == 0) {
      compared_ += r;
      continue;
    }
    log(3, localPath_ + " does not match");
    try {
      std::vector<unsigned char> piece(upload_.begin(), upload_.begin() + r);
      storeInstead(piece.data(), piece.size());
    } catch (const Exception&) {
      skipInput(in, length);
      throw;
    }
    requireSession().putFileContinue(in, length);
    ok(linked_ ? "file linked" : "file continued");
    return;
  }
  if (compared_ >= kCompareSize) linked_ = true;
  ok(linked_ ? "file linked" : "file continued");
}

void ServerPro::putFileEnd(int mode, time_t modificationTime) {
  if (compareFile_) {
    // Every uploaded byte matched. The file is linked only when it holds nothing more and its
    // name still leads to the file that was compared.
    unsigned char extra;
    bool longer = readAt(compareFile_.get(), &extra, 1, compared_) != 0;
    struct stat status {};
    bool same = ::stat(localPath_.bytes(), &status) == 0 && status.st_dev == compareDevice_ &&
                status.st_ino == compareInode_;
    if (longer || !same) {
      log(3, localPath_ + " does not match");
      storeInstead(nullptr, 0);
    } else {
      Session& session = requireSession();
      try {
        session.removePath(uploadPath_);
      } catch (const Exception&) {
        // Nothing there yet.
      }
      session.linkFile(uploadPath_, localPath_);
      endComparison();
      return;
    }
  }
  if (stored_) {
    stored_ = false;
    requireSession().putFileEnd(mode, modificationTime);
    return;
  }
  DVDplusRW::putFileEnd(mode, modificationTime);
}

}  // namespace vz
