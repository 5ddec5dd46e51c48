#include "daemon/ConnectionLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "core/Log.h"
#include "core/UniqueFd.h"
#include "core/format.h"

namespace vz {

namespace {
std::atomic<int> savedLines{0};
}

std::mutex& statisticsMutex() {
  static std::mutex mutex;
  return mutex;
}

String durationText(time_t seconds) {
  struct tm utc;
  gmtime_r(&seconds, &utc);
  return format("%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

void logConnection(const String& logDir, time_t start, time_t now, const String& userName,
                   unsigned uploadedBytes) {
  String path = logDir + "/connects";
  std::FILE* file = std::fopen(path.bytes(), "a");
  if (!file) return;
  std::fprintf(file, "%s %-20s ", timeText(start).bytes(), userName.bytes());
  std::fprintf(file, "%s %10u\n", durationText(now - start).bytes(), uploadedBytes);
  std::fclose(file);
}

void saveLineStr(const String& logDir, const char* buffer, size_t size) {
  int n = savedLines.fetch_add(1) + 1;
  String path = format("%s/lineStr/pid%04d.%03d", logDir.bytes(), static_cast<int>(getpid()), n);
  makeParentDirs(path.bytes());
  UniqueFd fd(::open(path.bytes(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) {
    Log::instance().logRequestf("saveLineStr(): cannot save lineStr");
    return;
  }
  if (::write(fd.get(), buffer, size) != static_cast<ssize_t>(size)) {
    Log::instance().logRequestf("saveLineStr(): n != sizeof lineStr");
  }
}

}  // namespace vz
