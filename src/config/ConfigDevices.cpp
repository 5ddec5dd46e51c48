// The questions other subsystems ask of the writer table (which writer serves a request, which
// DVD types the machine can write at all), and the tool facts the checks record.

#include <vector>

#include "config/Config.h"
#include "config/WriterDetection.h"
#include "core/Exception.h"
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

std::vector<WriterConfig> Config::writers() const {
  std::lock_guard lock(plainLock_);
  return writers_;
}

WriterConfig Config::writer(int index) const {
  std::lock_guard lock(plainLock_);
  if (index < 0 || index >= static_cast<int>(writers_.size())) {
    throw Exception(String::seed + "Internal error: no writer " + index);
  }
  return writers_[index];
}

int Config::writerCount() const {
  std::lock_guard lock(plainLock_);
  return static_cast<int>(writers_.size());
}

void Config::setWriters(std::vector<WriterConfig> writers) {
  std::lock_guard lock(plainLock_);
  writers_ = std::move(writers);
}

int Config::addWriter(WriterConfig writer) {
  std::lock_guard lock(plainLock_);
  if (static_cast<int>(writers_.size()) >= kMaxWriters) return -1;
  writers_.push_back(std::move(writer));
  return static_cast<int>(writers_.size()) - 1;
}

void Config::setDefaultValue(const String& name, ConfigItem::Value value) {
  changeItem(name, [&](ConfigItem& item) { item.setDefaultValue(std::move(value)); });
}

bool Config::canWrite(int index, const String& typeIn, int speedIn) {
  String type = typeIn.isEmpty() ? String("CD-R") : typeIn;
  int speed = speedIn == 0 ? 1 : speedIn;
  // One copy of the table answers the whole question, even when a reload replaces it meanwhile.
  const std::vector<WriterConfig> table = writers();
  if (index < 0 || index >= static_cast<int>(table.size())) {
    throw Exception(String::seed + "Internal error: no writer " + index);
  }
  auto isReader = [&](const WriterConfig& w) {
    bool reads = getDeviceInt(w.itemPrefix, "CD") > 0 || getDeviceInt(w.itemPrefix, "DVD") > 0;
    if (!reads) return false;
    for (const char* writing : WriterDetection::writingTypes()) {
      if (getDeviceInt(w.itemPrefix, writing) != 0) return false;
    }
    return true;
  };
  bool reading = type == "CD" || type == "DVD";
  if (reading && !isReader(table[index])) {
    for (const WriterConfig& w : table) {
      if (isReader(w)) return false;
    }
  }
  bool known = reading;
  for (const char* writing : WriterDetection::writingTypes()) known = known || type == writing;
  // Checked before the look-up, which would make an item for any name it is given.
  if (!known) return false;
  return getDeviceInt(table[index].itemPrefix, type) >= speed;
}

String Config::getSupportedMedia() {
  String text;
  for (const WriterConfig& w : writers()) {
    for (const char* type : kDvdTypes) {
      if (getDeviceInt(w.itemPrefix, type) != 0 && text.indexOf((String(type) + ", ").view()) < 0) {
        text += String(type) + ", ";
      }
    }
  }
  if (text.length() > 2) text = text.substring(0, text.length() - 2);
  log(kLogDetails, "getSupportedMedia(): <" + text + ">");
  return text;
}

}  // namespace vz
