/*
 * Builds a complete ISO 9660 volume in memory and returns it as a string, one 2048-byte block per
 * sector. Small helpers write numbers, padded text and directory records as raw bytes;
 * buildSimpleIso first lays out the root directory and assigns start sectors to the files, then
 * allocates the image and fills it in. The layout is fixed: descriptors at sectors 16 and 17, path
 * tables at 18 and 19, the root directory at 20, files from 21 on. The image starts as zeros, so
 * fields not set stay zero.
 */
#include "IsoWriter.h"

#include <algorithm>
#include <cstring>

namespace drivesim {

namespace {

constexpr int kBlock = 2048;

// Stores the value little-endian and then big-endian, as ISO 9660 asks: 0x12345678 becomes 78 56
// 34 12 12 34 56 78.
void both32(unsigned char* p, unsigned v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(v >> (8 * i));
    p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
void both16(unsigned char* p, unsigned v) {
  p[0] = p[3] = static_cast<unsigned char>(v);
  p[1] = p[2] = static_cast<unsigned char>(v >> 8);
}
void text(unsigned char* p, int length, const std::string& s) {
  memset(p, ' ', static_cast<size_t>(length));
  memcpy(p, s.data(), std::min(s.size(), static_cast<size_t>(length)));
}

// Records must have an even length, so a zero byte follows a name of even length: README.TXT;1 has
// 12 characters and gives 33 + 12 + 1 = 46.
std::string dirRecord(unsigned extent, unsigned size, bool directory, const std::string& name) {
  int nameLength = static_cast<int>(name.size());
  int length = 33 + nameLength + ((nameLength % 2 == 0) ? 1 : 0);
  std::string r(static_cast<size_t>(length), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(r.data());
  p[0] = static_cast<unsigned char>(length);
  both32(p + 2, extent);
  both32(p + 10, size);
  p[18] = 126;  // 2026
  p[19] = 1;
  p[20] = 1;
  p[25] = directory ? 2 : 0;
  both16(p + 28, 1);
  p[32] = static_cast<unsigned char>(nameLength);
  memcpy(p + 33, name.data(), name.size());
  return r;
}

}  // namespace

std::string buildSimpleIso(const std::string& volumeId, const std::string& preparer,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  const unsigned rootSector = 20;
  std::string root = dirRecord(rootSector, kBlock, true, std::string(1, '\0')) +
                     dirRecord(rootSector, kBlock, true, std::string(1, '\1'));
  unsigned next = rootSector + 1;
  std::vector<unsigned> starts;
  for (const auto& f : files) {
    starts.push_back(next);
    std::string r = dirRecord(next, static_cast<unsigned>(f.second.size()), false, f.first + ";1");
    if ((root.size() % kBlock) + r.size() > kBlock) break;  // one sector of directory is plenty
    root += r;
    // Rounded up to whole sectors: 2049 bytes take 2.
    next += static_cast<unsigned>((f.second.size() + kBlock - 1) / kBlock);
  }
  std::string image(static_cast<size_t>(next) * kBlock, '\0');
  unsigned char* img = reinterpret_cast<unsigned char*>(image.data());
  unsigned char* pvd = img + 16 * kBlock;
  pvd[0] = 1;
  memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  text(pvd + 8, 32, "LINUX");
  text(pvd + 40, 32, volumeId);
  both32(pvd + 80, next);
  both16(pvd + 120, 1);
  both16(pvd + 124, 1);
  both16(pvd + 128, kBlock);
  // The path table holds the root alone: 8 fixed bytes, a one-byte name and a pad byte make 10.
  both32(pvd + 132, 10);
  pvd[140] = 18;  // L path table
  pvd[151] = 19;  // M path table (big-endian)
  std::string rootRecord = dirRecord(rootSector, kBlock, true, std::string(1, '\0'));
  // 34 is the full record length for a one-byte name, 33 + 1.
  memcpy(pvd + 156, rootRecord.data(), 34);
  text(pvd + 190, 128, "");
  text(pvd + 318, 128, "");
  text(pvd + 446, 128, preparer);
  text(pvd + 574, 128, "");
  text(pvd + 702, 37 * 3, "");
  for (int off : {813, 830, 847, 864}) memset(pvd + off, '0', 16);
  pvd[881] = 1;
  unsigned char* term = img + 17 * kBlock;
  term[0] = 255;
  memcpy(term + 1, "CD001", 5);
  term[6] = 1;
  unsigned char* lpt = img + 18 * kBlock;
  lpt[0] = 1;
  lpt[2] = rootSector;
  lpt[6] = 1;
  unsigned char* mpt = img + 19 * kBlock;
  mpt[0] = 1;
  mpt[5] = rootSector;
  mpt[7] = 1;
  memcpy(img + rootSector * kBlock, root.data(), root.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    memcpy(img + static_cast<size_t>(starts[i]) * kBlock, files[i].second.data(),
           files[i].second.size());
  }
  return image;
}

}  // namespace drivesim
