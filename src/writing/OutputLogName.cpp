#include "writing/OutputLogName.h"

#include "config/Config.h"
#include "core/Files.h"
#include "core/format.h"

namespace vz {

String nextOutputLogName(const String& logDir, const String& userName, time_t connectionStart,
                         int& counter) {
  ++counter;
  struct tm t {};
  localtime_r(&connectionStart, &t);
  return logDir + "/" + safePathComponent(userName) + "/" +
         format("%04d%02d%02d%02d%02d%02d.%03d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec, counter);
}

String nextOutputLogName(const Config& config, const String& userName, time_t connectionStart,
                         int& counter) {
  return nextOutputLogName(config.getActiveValue("logDir"), userName, connectionStart, counter);
}

}  // namespace vz
