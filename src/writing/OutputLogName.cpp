/*
 * Builds log paths from a counter the caller keeps: it is raised before use, so 0 gives ".001" and
 * 999 gives ".1000".
 */
#include "writing/OutputLogName.h"

#include "config/Config.h"
#include "core/Files.h"
#include "core/StatisticsText.h"
#include "core/format.h"

namespace vz {

String nextOutputLogName(const String& logDir, const String& userName, time_t connectionStart,
                         int& counter) {
  ++counter;
  return logDir + "/" + safePathComponent(userName) + "/" + compactTimeText(connectionStart) +
         format(".%03d", counter);
}

String nextOutputLogName(const Config& config, const String& userName, time_t connectionStart,
                         int& counter) {
  // The directory is looked up first, so a throw there leaves counter unchanged.
  return nextOutputLogName(config.getActiveValue("logDir"), userName, connectionStart, counter);
}

}  // namespace vz
