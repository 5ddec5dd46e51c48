/*
 * Builds the log path for one program run; the overload taking Settings only looks up the
 * directory and leaves the counting to the other.
 */
#include "writing/OutputLogName.h"

#include "config/Settings.h"
#include "core/Files.h"
#include "core/StatisticsText.h"
#include "core/format.h"

namespace vz {

String nextOutputLogName(const String& logDir, const String& userName, time_t connectionStart,
                         int& counter) {
  // Counted up before use, so a counter of 0 yields ".001".
  ++counter;
  return logDir + "/" + safePathComponent(userName) + "/" + compactTimeText(connectionStart) +
         format(".%03d", counter);
}

String nextOutputLogName(const Settings& settings, const String& userName, time_t connectionStart,
                         int& counter) {
  return nextOutputLogName(settings.logDir(), userName, connectionStart, counter);
}

}  // namespace vz
