#include "client/Upload.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <random>

#include "client/Connection.h"
#include "client/Protocol.h"
#include "client/SystemError.h"
#include "core/NameCoding.h"
#include "core/format.h"

namespace vz::client {

namespace {

// How long after its last write a file's times cannot yet tell a later write apart.
constexpr time_t kRecentSeconds = 2;

// Trailing slashes go first, so "a/b//" gives "b". The path "/" keeps its one character and gives
// "", since nothing follows the slash.
std::string baseName(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// What stops an upload before it starts: every path that cannot be read or sent, found in one
// walk, so that one run names them all.
using Problems = std::vector<std::string>;

bool readable(const std::string& path, bool directory, Problems& problems) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0));
  if (fd < 0) {
    problems.push_back("cannot read " + path + ": " + systemError());
    return false;
  }
  ::close(fd);
  return true;
}

void walk(const std::string& local, const std::string& remote, const struct stat& st,
          std::vector<UploadEntry>& out, const std::function<void(const std::string&)>& skipped,
          Problems& problems) {
  for (char c : remote) {
    if (static_cast<unsigned char>(c) < 32) {
      problems.push_back(local + ": the name holds a control character, which the server refuses");
      return;
    }
  }
  UploadEntry e;
  e.local = local;
  e.remote = remote;
  e.mode = st.st_mode & 07777;
  e.mtime = st.st_mtime;
  e.stamp =
      format("%llu:%llu:%lld.%09ld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
             static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtim.tv_sec),
             st.st_mtim.tv_nsec, static_cast<long long>(st.st_ctim.tv_sec), st.st_ctim.tv_nsec)
          .str();
  // File times move in steps of a clock tick: a file written just before this walk could be
  // written again within the same tick and keep its times. Such a file gets a stamp that never
  // comes again, so a tree holding it is always sent again.
  if (st.st_mtim.tv_sec >= time(nullptr) - kRecentSeconds) {
    static std::random_device random;
    e.stamp += format(":recent:%u%u", random(), random()).str();
  }
  if (S_ISDIR(st.st_mode)) {
    if (!readable(local, true, problems)) return;
    e.directory = true;
    if (!remote.empty()) out.push_back(e);
    DIR* dir = ::opendir(local.c_str());
    if (!dir) {
      problems.push_back("cannot read " + local + ": " + systemError());
      return;
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
      std::string name = d->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
      std::string child = local + (local.back() == '/' ? "" : "/") + name;
      struct stat cst;
      if (::lstat(child.c_str(), &cst) != 0) {
        problems.push_back("cannot read " + child + ": " + systemError());
        continue;
      }
      walk(child, remote.empty() ? name : remote + "/" + name, cst, out, skipped, problems);
    }
  } else if (S_ISREG(st.st_mode)) {
    if (!readable(local, false, problems)) return;
    e.size = st.st_size;
    out.push_back(e);
  } else if (skipped) {
    skipped(local + (S_ISLNK(st.st_mode) ? " is a symbolic link" : " is no file or directory") +
            "; left out");
  }
}

}  // namespace

std::vector<UploadEntry> collectUpload(const std::vector<std::string>& paths,
                                       const std::function<void(const std::string&)>& skipped) {
  std::vector<UploadEntry> out;
  Problems problems;
  for (const std::string& path : paths) {
    struct stat st;
    // A path named on the command line is followed when it is a link: the user chose it.
    if (::stat(path.c_str(), &st) != 0) {
      problems.push_back("cannot read " + path + ": " + systemError());
      continue;
    }
    bool contents = path.size() > 1 && path.back() == '/' && S_ISDIR(st.st_mode);
    std::string remote = contents ? "" : baseName(path);
    if (remote == "/" || remote == "." || remote == "..") remote = "";
    walk(path, remote, st, out, skipped, problems);
  }
  if (problems.size() == 1) throw UploadError{problems[0], true};
  if (!problems.empty()) {
    // Each one on a line of its own, then what they mean together.
    constexpr size_t kShown = 20;
    for (size_t i = 0; i < problems.size() && i < kShown; i++) {
      if (skipped) skipped(problems[i]);
    }
    std::string more = problems.size() > kShown
                           ? format(" (%zu more not shown)", problems.size() - kShown).str()
                           : std::string();
    throw UploadError{
        format("%zu paths cannot be sent", problems.size()).str() + more + "; nothing was sent",
        true};
  }
  return out;
}

std::string treeDigest(const std::vector<UploadEntry>& entries) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  EVP_DigestInit_ex(context, EVP_sha256(), nullptr);
  for (const UploadEntry& e : entries) {
    // The name can be closed with a newline because walk refuses names with control characters; it
    // cannot run into the numbers behind it. The local path is left out, but the stamp ties the
    // entry to its device and inode.
    std::string item = format("%s\n%d %lld %o %lld %s\n", e.remote.c_str(), e.directory ? 1 : 0,
                              e.size, e.mode, e.mtime, e.stamp.c_str())
                           .str();
    EVP_DigestUpdate(context, item.data(), item.size());
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context, digest, &length);
  EVP_MD_CTX_free(context);
  std::string hex;
  for (unsigned int i = 0; i < length; i++) hex += format("%02x", digest[i]).str();
  return hex;
}

bool streamFile(Connection& connection, int fd, long long length, std::vector<char>& block,
                const std::function<void(long long)>& sentSoFar) {
  long long sent = 0;
  bool complete = true;
  while (sent < length) {
    // The last block is cut to what is left: 2.5 MiB in blocks of 1 MiB go as 1, 1 and 0.5. The
    // block must not be empty, or want would stay 0 and the loop would never advance.
    size_t want = static_cast<size_t>(std::min<long long>(length - sent, block.size()));
    ssize_t n = 0;
    if (complete) {
      do {
        n = ::read(fd, block.data(), want);
      } while (n < 0 && errno == EINTR);
    }
    if (n <= 0) {
      // The file ended before the announced length (or cannot be read any more): the daemon
      // still expects every byte, so the rest goes as zeros and the copy is reported damaged.
      complete = false;
      std::memset(block.data(), 0, want);
      n = static_cast<ssize_t>(want);
    }
    connection.sendBytes(block.data(), static_cast<size_t>(n));
    sent += n;
    if (sentSoFar) sentSoFar(sent);
  }
  return complete;
}

void sendUpload(Connection& connection, const std::vector<UploadEntry>& entries,
                const UploadProgress& progress, size_t blockSize) {
  long filesTotal = 0;
  long long bytesTotal = 0;
  for (const UploadEntry& e : entries) {
    if (!e.directory) {
      filesTotal++;
      bytesTotal += e.size;
    }
  }
  long filesDone = 0;
  long long bytesDone = 0;
  std::vector<char> block(blockSize);
  auto report = [&](const std::string& current) {
    if (progress.report) progress.report(filesDone, filesTotal, bytesDone, bytesTotal, current);
  };
  for (const UploadEntry& e : entries) {
    // Asked before each entry and not within a file, so an upload stopped here has delivered all
    // the bytes it announced.
    if (progress.interrupted && progress.interrupted()) throw UploadError{"interrupted"};
    std::string name = encodeName(e.remote).str();
    if (e.directory) {
      expectOk(connection, format("mkdir %s %o %lld", name.c_str(), e.mode, e.mtime).str());
      continue;
    }
    int fd = ::open(e.local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw UploadError{"cannot read " + e.local + ": " + systemError()};
    struct stat before;
    ::fstat(fd, &before);
    // The size comes from the open file, not from the walk, because this number is announced to
    // the daemon and streamFile must deliver exactly as many bytes.
    long long length = before.st_size;
    connection.sendLine(
        format("putFile %s %lld %o %lld", name.c_str(), length, e.mode, e.mtime).str());
    // streamFile counts from 0 for each file; the base turns its count into one for the whole
    // upload.
    long long base = bytesDone;
    bool complete;
    try {
      complete = streamFile(connection, fd, length, block, [&](long long sent) {
        bytesDone = base + sent;
        report(e.remote);
      });
    } catch (...) {
      ::close(fd);
      // The descriptor is a bare number that nothing else closes when sending throws.
      throw;
    }
    struct stat after;
    bool changed = ::fstat(fd, &after) != 0 || after.st_size != length ||
                   after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
                   after.st_mtim.tv_nsec != before.st_mtim.tv_nsec;
    ::close(fd);
    // The daemon's reply to "putFile" is taken before another command goes out, so the "remove"
    // below cannot mistake it for its own.
    finalLine(connection);
    if (!complete || changed) {
      // Whatever the daemon stored is not the file; take it out before saying so.
      try {
        // A refusal to remove the copy is dropped, so that the caller hears of the changed file,
        // which is the real fault.
        expectOk(connection, "remove " + name);
      } catch (const ServerError&) {
      }
      throw UploadError{e.local + " changed while it was uploaded; nothing was written"};
    }
    filesDone++;
    // Corrects the total for a file that changed size between the walk and the sending: collected
    // with 100 bytes and sent with 120, it adds 20, so the bytes done still end at the total.
    if (length != e.size) bytesTotal += length - e.size;
    report(e.remote);
  }
  report("");
}

}  // namespace vz::client
