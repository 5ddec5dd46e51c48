#include "writing/OutputLogName.h"

#include "config/Config.h"
#include "core/format.h"

namespace vz {

String safePathComponent(const String& text) {
  std::string out = text.str();
  if (out.empty()) return "_";
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) c = '_';
  }
  if (out[0] == '.') out[0] = '_';
  return String(out);
}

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
