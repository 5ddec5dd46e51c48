/*
 * Decodes volume descriptors and tool messages. examine tries the message forms in turn and keeps
 * the latest number of each, while the first error text stays; percent combines the end sector and
 * the address found that way.
 */
#include "writing/ReadcdOutput.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace vz {

bool IsoVolume::read(const unsigned char* block, int& sectors, String& volumeId) {
  if (block[0] != 1) return false;
  // Both sizes are read low byte first; the casts keep the shift by 24 out of int's sign bit. A
  // space of 4000 blocks of 512 bytes gives 4000 * 512 / 2048 = 1000 sectors.
  uint64_t space = static_cast<uint64_t>(block[80]) | static_cast<uint64_t>(block[81]) << 8 |
                   static_cast<uint64_t>(block[82]) << 16 | static_cast<uint64_t>(block[83]) << 24;
  uint64_t blockSize = static_cast<uint64_t>(block[128]) | static_cast<uint64_t>(block[129]) << 8;
  uint64_t n = space * blockSize / kBlockSize;
  sectors = n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
  volumeId = String(reinterpret_cast<const char*>(block + 40), 32);
  return true;
}

void ReadcdOutput::examine(const char* line) {
  int a = 0, b = 0;
  double kb = 0;
  // The program names itself "readcd:" or "readom:" in front of its messages.
  const char* message = nullptr;
  for (const char* name : {"readcd: ", "readom: "}) {
    if (strncmp(line, name, strlen(name)) == 0) message = line + strlen(name);
  }
  if (sscanf(line, "Capacity: %d Blocks", &a) == 1) {
    capacity_ = a;
  } else if (sscanf(line, "end: %d", &a) == 1) {
    end_ = a;
  } else if (sscanf(line, "addr: %d cnt: %d", &a, &b) >= 1) {
    address_ = a;
  } else if (sscanf(line, "Read %lf kB at", &kb) == 1) {
    kbRead_ = kb;
  } else if (message) {
    // "Input/output error. Cannot read source disk": the part after the system's error text.
    const char* text = message;
    if (const char* dot = strstr(message, ". ")) text = dot + 2;
    if (strncmp(text, "Error on sector ", 16) == 0 && strstr(text, "not corrected")) uncorrected_++;
    // A retry notice is not yet an error, so it does not take the place of the first real message.
    if (firstError_.isEmpty() && strncmp(text, "Retrying from sector", 20) != 0) {
      firstError_ = String(text);
    }
  }
}

int ReadcdOutput::percent() const {
  // An end of 0 would divide by zero. Address 150 with end 600 gives 25.
  if (end_ <= 0 || address_ < 0) return -1;
  long long p = static_cast<long long>(address_) * 100 / end_;
  return p > 100 ? 100 : static_cast<int>(p);
}

}  // namespace vz
