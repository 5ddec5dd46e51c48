/*
 * Formats local time through the reentrant localtime_r and compares byte strings without stopping
 * early.
 */
#include "core/Texts.h"

#include "core/format.h"

namespace vz {

String timeText(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return format("%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

bool sameBytes(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Gathers the differing bits of all pairs; one mismatch keeps it nonzero.
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace vz
