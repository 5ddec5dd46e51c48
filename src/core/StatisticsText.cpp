/*
 * Provides the process-wide statistics mutex and fixed-width texts for local times and durations.
 */
#include "core/StatisticsText.h"

#include "core/format.h"

namespace vz {

std::mutex& statisticsMutex() {
  static std::mutex* const mutex = new std::mutex;
  return *mutex;
}

String compactTimeText(time_t t) {
  struct tm local;
  localtime_r(&t, &local);
  return format("%04d%02d%02d%02d%02d%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
}

// Reads the duration as a UTC time of day, so it wraps after 24 hours: 90000 gives 01:00:00.
String durationText(time_t seconds) {
  struct tm utc;
  gmtime_r(&seconds, &utc);
  return format("%02d:%02d:%02d", utc.tm_hour, utc.tm_min, utc.tm_sec);
}

}  // namespace vz
