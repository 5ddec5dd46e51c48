/*
 * Holds the detected drives and decides which of them can serve a job. Records change only through
 * add and clear, so an index returned by add stays valid until the table is cleared. Answers about
 * speeds are worked out anew at each call through the caller's look-up and follow its current
 * values.
 */
#include "config/WriterTable.h"

#include "config/WriterDetection.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace vz {

namespace {

const char* const kDvdTypes[] = {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};

}  // namespace

const WriterConfig& WriterTable::at(int index) const {
  if (index < 0 || index >= count()) {
    throw Exception(String::seed + "Internal error: no writer " + index);
  }
  return records_[index];
}

int WriterTable::add(WriterConfig writer) {
  if (count() >= kMaxWriters) return -1;
  records_.push_back(std::move(writer));
  return count() - 1;
}

bool WriterTable::canWrite(int index, const String& typeIn, int speedIn,
                           const DeviceInt& deviceInt) const {
  String type = typeIn.isEmpty() ? String("CD-R") : typeIn;
  int speed = speedIn == 0 ? 1 : speedIn;
  const WriterConfig& asked = at(index);
  // A pure reader has a CD or DVD reading speed and zero for every writing type; one nonzero
  // writing item disqualifies it.
  auto isReader = [&](const WriterConfig& w) {
    bool reads = deviceInt(w.itemPrefix, "CD") > 0 || deviceInt(w.itemPrefix, "DVD") > 0;
    if (!reads) return false;
    for (const char* writing : WriterDetection::writingTypes()) {
      if (deviceInt(w.itemPrefix, writing) != 0) return false;
    }
    return true;
  };
  bool reading = type == "CD" || type == "DVD";
  // A drive that also writes is refused reading jobs while a pure reader exists; without one, its
  // own reading speed decides.
  if (reading && !isReader(asked)) {
    for (const WriterConfig& w : records_) {
      if (isReader(w)) return false;
    }
  }
  bool known = reading;
  for (const char* writing : WriterDetection::writingTypes()) known = known || type == writing;
  // Checked before the look-up, which may make an item for any name it is given.
  if (!known) return false;
  // With a CD-RW item of 4, speed 4 is served and 8 is not. An item of 0 always fails, as the
  // default speed is 1.
  return deviceInt(asked.itemPrefix, type) >= speed;
}

String WriterTable::supportedMedia(const DeviceInt& deviceInt) const {
  String text;
  for (const WriterConfig& w : records_) {
    for (const char* type : kDvdTypes) {
      // Searching with the separator keeps "DVD-R" from being found inside "DVD-RW, ".
      if (deviceInt(w.itemPrefix, type) != 0 && text.indexOf((String(type) + ", ").view()) < 0) {
        text += String(type) + ", ";
      }
    }
  }
  if (text.length() > 2) text = text.substring(0, text.length() - 2);
  log(kLogDetails, "getSupportedMedia(): <" + text + ">");
  return text;
}

}  // namespace vz
