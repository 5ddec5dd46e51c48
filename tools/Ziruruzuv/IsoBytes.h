// Small helpers for reading a disc, or an image file in its place, as 2048-byte sectors, and for
// the little-endian fields of ISO 9660 structures.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

namespace vz::verify {

constexpr int64_t kSector = 2048;

inline uint32_t le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t le16(const unsigned char* p) { return p[0] | (p[1] << 8); }

// Reads up to count sectors at sector lba; returns the bytes read (short at the end), -1 on error.
inline int64_t readSectors(int fd, int64_t lba, int64_t count, unsigned char* buf) {
  int64_t want = count * kSector;
  int64_t got = 0;
  while (got < want) {
    ssize_t n = pread(fd, buf + got, want - got, lba * kSector + got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    if (n == 0) break;
    got += n;
  }
  return got;
}

// Names come from discs and trees; a line feed in one must not start an output line of its own.
inline std::string printable(std::string text) {
  for (char& c : text) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  }
  return text;
}

}  // namespace vz::verify
