/*
 * Gives three read-only views of a directory tree: one text line per entry, a count of files and
 * kilobytes, and MD5 digests. The text line ends with a playing time from the audio header probes,
 * whose exceptions are turned into an empty string here. The count skips what it cannot read,
 * while the digest listing ends with an exception at the first such entry. The count does not
 * follow links, but the text line and the digests do.
 */
#include "spool/ExportTree.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "core/Exception.h"
#include "core/Files.h"
#include "core/NameCoding.h"
#include "core/format.h"
#include "spool/AudioToWAV.h"

namespace vz {

namespace {

constexpr size_t kBlockSize = 65536;
constexpr int kMaxTreeDepth = 9;

struct DigestFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Rounds up: 1 byte and 1024 bytes both give 1, 1025 give 2, and 0 stays 0.
int64_t kilobytesOf(int64_t bytes) { return (bytes + 1023) / 1024; }

void walk(const String& path, int depth, TreeSize& total) {
  UniqueDir dir(opendir(path.bytes()));
  if (!dir) return;
  while (dirent* entry = readdir(dir.get())) {
    String name(entry->d_name);
    if (name == "." || name == "..") continue;
    String child = path + "/" + name;
    struct stat info {};
    if (lstat(child.bytes(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      // The top call has depth 1, so files on level nine still count, but directories found there
      // are not entered.
      if (depth < kMaxTreeDepth) walk(child, depth + 1, total);
    } else {
      // A link lands here too, with the size of the link itself, because lstat does not follow it.
      total.files++;
      total.kilobytes += kilobytesOf(info.st_size);
    }
  }
}

void md5File(const String& path, const String& name,
             const std::function<void(int kilobytes)>& progress,
             const std::function<void(const String& digest, const String& name)>& result) {
  int fd = ::open(path.bytes(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Exception("Cannot read " + path + " on the server");
  std::unique_ptr<EVP_MD_CTX, DigestFree> context(EVP_MD_CTX_new());
  std::vector<unsigned char> block(kBlockSize);
  int counter = 0;
  bool failed = !context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1;
  posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
  while (!failed) {
    ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0 && errno == EINTR) continue;
    // The error is only noted here, so that the descriptor is closed before the exception is
    // thrown.
    if (n < 0) failed = true;
    if (n <= 0) break;
    if (EVP_DigestUpdate(context.get(), block.data(), static_cast<size_t>(n)) != 1) failed = true;
    // Sixteen full blocks of 64 KB reach 1024 and trigger a report; a 2.5 MB file read in full
    // blocks reports 1024, 1024 and at the end 512.
    counter += static_cast<int>(kilobytesOf(n));
    if (counter > 1023) {
      progress(counter);
      counter = 0;
    }
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (failed || EVP_DigestFinal_ex(context.get(), digest, &length) != 1) {
    throw Exception("Cannot read " + path + " on the server");
  }
  // Reports 0 for an empty file, or when the last block has just triggered a report.
  progress(counter);
  std::string hex;
  for (unsigned int i = 0; i < length; i++) hex += format("%02x", digest[i]).str();
  result(String(std::move(hex)), name.startsWith("/") ? name.substring(1) : name);
}

}  // namespace

String audioInformation(const String& path, const String& name) {
  // Whole seconds, rounded down: 1764000 bytes at 176400 per second give 10. A rate of 0 gives 0
  // instead of a division by zero.
  auto seconds = [](int64_t amount, int64_t perSecond) {
    return static_cast<long long>(perSecond > 0 ? amount / perSecond : 0);
  };
  try {
    if (name.endsWith(".mp3") || name.endsWith(".MP3")) {
      Mp3Info info = probeMp3(path);
      return format(" MP3 %lld", seconds(info.fileSize, info.bytesPerSecond));
    }
    if (name.endsWith(".ogg") || name.endsWith(".OGG")) {
      OggInfo info = probeOgg(path);
      return format(" OGG %lld", seconds(info.granulePosition, info.sampleRate));
    }
    if (name.endsWith(".wav") || name.endsWith(".WAV")) {
      WavInfo info = probeWav(path);
      return format(" WAV %lld", seconds(info.dataSize, info.bytesPerSecond));
    }
  } catch (const Exception&) {
    // A file that is no such audio file is listed without audio information.
  }
  return String();
}

String listLine(const String& directory, const String& entry) {
  String path = directory + "/" + entry;
  struct stat info {};
  // stat follows links, so a link to a directory is listed as "d". An entry that cannot be
  // queried, such as a dangling link, still gets its line, as "f" with size 0.
  bool known = ::stat(path.bytes(), &info) == 0;
  int64_t size = known ? static_cast<int64_t>(info.st_size) : 0;
  const char* kind = known && S_ISDIR(info.st_mode) ? "d" : "f";
  return format("%s %lld ", kind, static_cast<long long>(size)) + encodeName(entry) +
         audioInformation(path, entry);
}

TreeSize treeSize(const String& path) {
  TreeSize total;
  walk(path, 1, total);
  return total;
}

namespace {

// Directories linked into their own parents would otherwise be walked without end.
constexpr int kMaxListingDepth = 64;

void listTree(const String& path, const String& name, int depth,
              const std::function<void(int kilobytes)>& progress,
              const std::function<void(const String& digest, const String& name)>& result) {
  struct stat info {};
  if (::stat(path.bytes(), &info) == 0 && S_ISDIR(info.st_mode)) {
    UniqueDir dir(opendir(path.bytes()));
    if (!dir || depth > kMaxListingDepth) {
      throw Exception("Cannot read the directory " + path + " on the server");
    }
    std::vector<String> entries;
    while (dirent* entry = readdir(dir.get())) {
      String entryName(entry->d_name);
      if (!(entryName == ".") && !(entryName == "..")) entries.push_back(entryName);
    }
    // Closed before descending, which is why the names are collected first: however deep the tree,
    // the recursion holds no directory open.
    dir.reset();
    for (const String& entry : entries) {
      listTree(withoutTrailingSlashes(path + "/" + entry),
               withoutTrailingSlashes(name + "/" + entry), depth + 1, progress, result);
    }
    return;
  }
  md5File(path, name, progress, result);
}

}  // namespace

void md5Listing(const String& path, const String& name,
                const std::function<void(int kilobytes)>& progress,
                const std::function<void(const String& digest, const String& name)>& result) {
  listTree(path, name, 0, progress, result);
}

}  // namespace vz
