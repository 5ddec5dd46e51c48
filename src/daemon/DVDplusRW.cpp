#include "daemon/DVDplusRW.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace vz {

String DVDplusRW::getSupportedMedia() {
  static constexpr const char* kTypes[] = {"DVD-R",  "DVD-RW",  "DVD+R",
                                           "DVD+RW", "DVD-RAM", "DVD+R_DL"};
  Config& config = Config::instance();
  String text;
  for (int i = 0; i < config.writerCount(); i++) {
    for (const char* type : kTypes) {
      if (config.getDeviceInt(i, type) != 0 && text.indexOf((String(type) + ", ").view()) < 0) {
        text += String(type) + ", ";
      }
    }
  }
  if (text.length() > 2) text = text.substring(0, text.length() - 2);
  log(5, "getSupportedMedia(): <" + text + ">");
  return text;
}

void DVDplusRW::checkMediumType(const String& type) {
  if (!Config::instance().getActiveBoolean("DVDSupport")) {
    throw Exception(type + " support disabled!");
  }
  if ((getSupportedMedia() + ",").indexOf((type + ",").view()) >= 0) return;
  throw Exception("No " + type + " writer available!");
}

}  // namespace vz
