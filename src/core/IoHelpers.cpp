/*
 * Pads numbers on the left for text and builds 32-bit numbers from single bytes.
 */
#include "core/IoHelpers.h"

#include <string>

#include "core/Exception.h"

namespace vz {

namespace {

std::string padded(long value, int width, char pad) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) digits.insert(0, width - digits.size(), pad);
  return digits;
}

}  // namespace

void appendPadded(String& buffer, long value, int width, char pad) {
  buffer += padded(value, width, pad);
}

void appendPadded(StringBuffer& buffer, long value, int width, char pad) {
  buffer.append(padded(value, width, pad));
}

uint32_t readInt32LE(FILE* stream) {
  uint32_t value = 0;
  for (int shift = 0; shift < 32; shift += 8) {
    int c = getc(stream);
    if (c == EOF) throw Exception(ErrorKind::EndOfInput, "Unexpected end of input stream");
    // The bytes 0x10 0x02 0x00 0x00 give 0x210, or 528. The cast precedes the shift because a byte
    // of 128 or more, shifted by 24, exceeds a signed int.
    value |= static_cast<uint32_t>(c) << shift;
  }
  return value;
}

}  // namespace vz
