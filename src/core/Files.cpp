#include "core/Files.h"

#include <poll.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>

namespace vz {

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
  if (out[0] == '.') out[0] = '_';
  return String(std::move(out));
}

bool exists(const String& path) {
  struct stat st;
  return stat(path.bytes(), &st) == 0;
}

bool existsNoFollow(const String& path) {
  struct stat st;
  return lstat(path.bytes(), &st) == 0;
}

bool waitReadable(int fd, int milliseconds) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return true;
  }
}

}  // namespace vz
