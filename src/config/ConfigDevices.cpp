// The writer table questions of the facade: answered from one snapshot, with the device items
// they ask for made in the table as getDeviceInt makes them.

#include <vector>

#include "config/Config.h"

namespace vz {

void Config::setWriters(std::vector<WriterConfig> writers) {
  editPlain([&](PlainSettings& p) {
    p.writers.clear();
    for (WriterConfig& w : writers) p.writers.add(std::move(w));
  });
}

int Config::addWriter(WriterConfig writer) {
  int index = -1;
  editPlain([&](PlainSettings& p) { index = p.writers.add(std::move(writer)); });
  return index;
}

bool Config::canWrite(int index, const String& type, int speed) {
  // One snapshot answers the whole question, even when a reload publishes another meanwhile.
  auto current = settings();
  return current->writerTable().canWrite(index, type, speed,
                                         [this](const String& prefix, const String& property) {
                                           return getDeviceInt(prefix, property);
                                         });
}

String Config::getSupportedMedia() {
  auto current = settings();
  return current->writerTable().supportedMedia(
      [this](const String& prefix, const String& property) {
        return getDeviceInt(prefix, property);
      });
}

}  // namespace vz
