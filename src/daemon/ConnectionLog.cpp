/*
 * Appends one line per connection to a log and saves raw buffers as numbered files in a directory
 * kept within bounds. saveLineStr() holds one mutex from the naming of a file through pruning to
 * the write, so two threads cannot both count on the same free room. logConnection() takes no lock
 * and relies on append mode.
 */
#include "daemon/ConnectionLog.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/Log.h"
#include "core/UniqueFd.h"
#include "core/format.h"

namespace vz {

namespace {

std::atomic<int> savedLines{0};
// Serialises the pruning and the writing of lineStr files.
std::mutex lineStrMutex;
// Read and written under lineStrMutex, so the notice appears once per process.
bool pruneLogged = false;

// Removes the oldest regular files of dir until one more file of size bytes fits the bounds.
// REQUIRES: lineStrMutex held.
void pruneLineStr(int dir, size_t size, const LineStrBounds& bounds) {
  struct Entry {
    timespec modified;
    std::string name;
    long long bytes;
  };
  std::vector<Entry> entries;
  long long total = 0;
  {
    // closedir also closes the descriptor given to fdopendir; the duplicate keeps the caller's dir
    // open for unlinkat below.
    UniqueDir d(fdopendir(::dup(dir)));
    if (!d) return;
    while (struct dirent* e = readdir(d.get())) {
      struct stat st;
      if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      entries.push_back({st.st_mtim, e->d_name, static_cast<long long>(st.st_size)});
      total += st.st_size;
    }
  }
  long long files = static_cast<long long>(entries.size());
  auto fits = [&] {
    // The file about to be written is counted in: with maxFiles 3, two present files fit and three
    // do not.
    return files + 1 <= bounds.maxFiles && total + static_cast<long long>(size) <= bounds.maxBytes;
  };
  if (fits()) return;
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.modified.tv_sec != b.modified.tv_sec) return a.modified.tv_sec < b.modified.tv_sec;
    if (a.modified.tv_nsec != b.modified.tv_nsec) return a.modified.tv_nsec < b.modified.tv_nsec;
    return a.name < b.name;
  });
  if (!pruneLogged) {
    pruneLogged = true;
    log(1, format("saveLineStr(): lineStr keeps at most %d files and %lld bytes; the oldest go",
                  bounds.maxFiles, bounds.maxBytes));
  }
  for (const Entry& oldest : entries) {
    if (fits()) break;
    // A file that cannot be removed still counts, and the next oldest is tried instead.
    if (::unlinkat(dir, oldest.name.c_str(), 0) != 0) continue;
    files--;
    total -= oldest.bytes;
  }
}

}  // namespace

void logConnection(const String& logDir, time_t start, time_t now, const String& userName,
                   unsigned uploadedBytes) {
  UniqueFd fd = openBelow(logDir, "connects", O_WRONLY | O_CREAT | O_APPEND, 0644);
  std::FILE* file = fd ? fdopen(fd.get(), "a") : nullptr;
  if (!file) return;
  // The stream now owns the descriptor, and fclose closes it. Without the release it would be
  // closed twice; when fdopen fails, fd still closes it.
  fd.release();
  std::fprintf(file, "%s %-20s ", timeText(start).bytes(), userName.bytes());
  std::fprintf(file, "%s %10u\n", durationText(now - start).bytes(), uploadedBytes);
  std::fclose(file);
}

void saveLineStr(const String& logDir, const char* buffer, size_t size,
                 const LineStrBounds& bounds) {
  std::lock_guard<std::mutex> lock(lineStrMutex);
  // fetch_add returns the old value, so numbering starts at 1: process 42 first writes
  // "pid0042.001".
  int n = savedLines.fetch_add(1) + 1;
  String name = format("pid%04d.%03d", static_cast<int>(getpid()), n);
  // The directory is made if missing and then reached without following a link, so a link
  // planted in its place neither receives the line nor has its files pruned.
  ::mkdir((logDir + "/lineStr").bytes(), 0700);
  UniqueFd dir = openBelow(logDir, "lineStr", O_RDONLY | O_DIRECTORY);
  if (dir) pruneLineStr(dir.get(), size, bounds);
  UniqueFd fd(dir ? ::openat(dir.get(), name.bytes(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)
                  : -1);
  if (!fd) {
    Log::instance().logRequestf("saveLineStr(): cannot save lineStr");
    return;
  }
  // A short write counts as a failure too, and what was written stays in the file.
  if (::write(fd.get(), buffer, size) != static_cast<ssize_t>(size)) {
    Log::instance().logRequestf("saveLineStr(): n != sizeof lineStr");
  }
}

}  // namespace vz
