// The questions other subsystems ask of the writer table (which writer serves a request, which
// DVD types the machine can write at all), and the tool facts the checks record.

#include "config/Config.h"
#include "config/WriterDetection.h"
#include "core/Log.h"

namespace vz {

namespace {

const char* const kDvdTypes[] = {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};

}  // namespace

ToolVersions Config::toolVersions() const {
  std::lock_guard lock(plainLock_);
  return toolVersions_;
}

void Config::setToolVersions(ToolVersions versions) {
  std::lock_guard lock(plainLock_);
  toolVersions_ = std::move(versions);
}

void Config::setDefaultValue(const String& name, ConfigItem::Value value) {
  changeItem(name, [&](ConfigItem& item) { item.setDefaultValue(std::move(value)); });
}

bool Config::canWrite(int index, const String& typeIn, int speedIn) {
  String type = typeIn.isEmpty() ? String("CD-R") : typeIn;
  int speed = speedIn == 0 ? 1 : speedIn;
  auto isReader = [this](int i) {
    bool reads = getDeviceInt(i, "CD") > 0 || getDeviceInt(i, "DVD") > 0;
    if (!reads) return false;
    for (const char* writing : WriterDetection::writingTypes()) {
      if (getDeviceInt(i, writing) != 0) return false;
    }
    return true;
  };
  bool reading = type == "CD" || type == "DVD";
  if (reading && !isReader(index)) {
    for (int i = 0; i < writerCount(); i++) {
      if (isReader(i)) return false;
    }
  }
  bool known = reading;
  for (const char* writing : WriterDetection::writingTypes()) known = known || type == writing;
  // Checked before the look-up, which would make an item for any name it is given.
  if (!known) return false;
  return getDeviceInt(index, type) >= speed;
}

String Config::getSupportedMedia() {
  String text;
  for (int i = 0; i < writerCount(); i++) {
    for (const char* type : kDvdTypes) {
      if (getDeviceInt(i, type) != 0 && text.indexOf((String(type) + ", ").view()) < 0) {
        text += String(type) + ", ";
      }
    }
  }
  if (text.length() > 2) text = text.substring(0, text.length() - 2);
  log(5, "getSupportedMedia(): <" + text + ">");
  return text;
}

}  // namespace vz
