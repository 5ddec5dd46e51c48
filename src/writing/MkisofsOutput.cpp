/*
 * Classifies one mkisofs message line or image sector by its leading characters and keeps nothing
 * between calls, so a field or result left empty means the text had another form.
 */
#include "writing/MkisofsOutput.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vz {

MkisofsLine examineMkisofsLine(const char* line) {
  MkisofsLine result;
  int scheduled = 0;
  if (std::sscanf(line, "Total extents scheduled to be written = %d", &scheduled) == 1) {
    result.extentsScheduled = scheduled;
  }
  const char* p = line;
  while (*p == ' ') ++p;
  if (*p < '0' || *p > '9') return result;
  char* end = nullptr;
  long n = std::strtol(p, &end, 10);
  // A count beyond any image would overflow the doubling below.
  if (n > INT_MAX / 2) n = INT_MAX / 2;
  // These tests can overlap: "2921 extents written" sets both writtenKB and kbyteHint to 5842,
  // because a blank follows the number.
  if (std::strncmp(end, " extents written", 16) == 0) result.writtenKB = static_cast<int>(2 * n);
  if (*end == ' ') result.kbyteHint = 2 * n;
  if (*end == '.') result.percent = std::strtod(line, nullptr);
  return result;
}

std::optional<double> mkisofsPercent(const char* line) { return examineMkisofsLine(line).percent; }

std::optional<Placeholder> findPlaceholder(const unsigned char* sector, size_t length) {
  static constexpr char kMark[] = "///... ";
  constexpr size_t kMarkLength = sizeof kMark - 1;
  // The length must exceed the mark's 7 bytes because text[7] is read right after this.
  if (length <= kMarkLength || std::memcmp(sector, kMark, kMarkLength) != 0) return std::nullopt;
  const char* text = reinterpret_cast<const char*>(sector);
  size_t i = kMarkLength;
  if (text[i] < '0' || text[i] > '9') return std::nullopt;
  long bytes = 0;
  while (i < length && text[i] >= '0' && text[i] <= '9') {
    // Once the value reaches this bound, further digits are consumed but no longer added, which
    // keeps the product within a 64-bit long.
    if (bytes < 1L << 50) bytes = bytes * 10 + (text[i] - '0');
    ++i;
  }
  if (i >= length || text[i] != ' ') return std::nullopt;
  // The closing " *" is the one the zero fill follows; a name may hold "*" itself.
  for (size_t j = i; j + 1 < length; ++j) {
    // The end of the sector is tested before text[j + 2], so that byte is read only when it
    // exists.
    if (text[j] == ' ' && text[j + 1] == '*' && (j + 2 == length || text[j + 2] == '\0')) {
      return Placeholder{String(text + kMarkLength, j - kMarkLength), bytes};
    }
  }
  return std::nullopt;
}

}  // namespace vz
