/*
 * Answers queries from a fixed snapshot of item names and active values, so one reader sees the
 * same configuration throughout. Typed getters go through valueOf and activeValue to find, a
 * binary search that needs the items in ItemTable's order. Tool paths, device numbers and MIME
 * types are derived from the snapshot on top of that, and writer questions are passed to
 * plain_.writers with a callback that reads device items here.
 */
#include "config/Settings.h"

#include <strings.h>

#include <algorithm>

#include "config/ItemNames.h"
#include "config/ItemTable.h"
#include "core/Exception.h"

namespace vz {

Settings::Settings(Items items, PlainSettings plain)
    : items_(std::move(items)), plain_(std::move(plain)) {
  // The getters search items_, so it must be filled before this point. An item that is missing or
  // of another type throws, and then no Settings object comes into being.
  debug_ = getActiveValue(item::kDebug);
  logLevel_ = getActiveInt(item::kLogLevel);
  supportForm_ = getActiveBoolean(item::kSupportForm);
  maxMBytesInSpoolDir_ = getActiveInt(item::kMaxMBytesInSpoolDir);
  maxMBytesPerSession_ = getActiveInt(item::kMaxMBytesPerSession);
  reservedMBytes_ = getActiveInt(item::kReservedMBytes);
  logDir_ = getActiveValue(item::kLogDir);
  spoolDir_ = getActiveValue(item::kSpoolDir);
  simulation_ = getActiveBoolean(item::kSimulation);
}

const ConfigItem::Value* Settings::find(std::string_view name) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const Items::value_type& entry, std::string_view key) {
                               return itemtable::lessIgnoreCase(entry.first.view(), key);
                             });
  if (it == items_.end() || itemtable::compareIgnoreCase(it->first.view(), name) != 0) {
    return nullptr;
  }
  // Points into items_, so it must not outlive this object.
  return &it->second;
}

const ConfigItem::Value& Settings::activeValue(std::string_view name) const {
  const ConfigItem::Value* value = find(name);
  if (!value) throw Exception(String(name) + " does not exist");
  return *value;
}

template <typename T>
const T& Settings::valueOf(std::string_view name, const char* operation) const {
  // Nothing is converted: asking for an int item through getActiveBoolean throws, with the
  // getter's name in the message.
  const T* typed = std::get_if<T>(&activeValue(name));
  if (!typed) throw Exception(String("invalid item in ") + operation);
  return *typed;
}

String Settings::getActiveValue(std::string_view name) const {
  return valueOf<String>(name, "getActiveValue");
}

bool Settings::getActiveBoolean(std::string_view name) const {
  return valueOf<bool>(name, "getActiveBoolean");
}

int Settings::getActiveInt(std::string_view name) const {
  return valueOf<int>(name, "getActiveInt");
}

// mkisofs uses its internal path even in simulation. In simulation cdrecord gives
// "cdrecordSimulationPath", or "cdrecordPath" when no such item exists; otherwise it gives
// "cdrecordInternalPath".
String Settings::getToolPath(const String& program) const {
  String key;
  if (program == "mkisofs" || (program == "readcd" && !simulation_)) {
    key = program + "InternalPath";
  } else if (simulation_) {
    key = program + "SimulationPath";
    if (!hasItem(key.view())) key = program + "Path";
  } else if (program == "cdrdao" || program == "cdrecord") {
    key = program + "InternalPath";
  } else {
    key = program + "Path";
  }
  return getActiveValue(key.view());
}

int Settings::getDeviceInt(const String& itemPrefix, const String& property) const {
  int no = getActiveInt((itemPrefix + ".no").view());
  const ConfigItem::Value* value = find((itemPrefix + "." + property).view());
  const int* number = value ? std::get_if<int>(value) : nullptr;
  // A property of the wrong type throws even when the device number is below 1; a missing property
  // just counts as 0. A missing ".no" item has already thrown above.
  if (value && !number) throw Exception("invalid item in getActiveInt");
  return no < 1 || !number ? 0 : *number;
}

int Settings::getDeviceInt(int writerIndex, const String& property) const {
  return getDeviceInt(writer(writerIndex).itemPrefix, property);
}

bool Settings::canWrite(int index, const String& type, int speed) const {
  return plain_.writers.canWrite(index, type, speed,
                                 [this](const String& prefix, const String& property) {
                                   return getDeviceInt(prefix, property);
                                 });
}

String Settings::getSupportedMedia() const {
  return plain_.writers.supportedMedia([this](const String& prefix, const String& property) {
    return getDeviceInt(prefix, property);
  });
}

String Settings::getMimeType(const String& fileName) const {
  int dot = fileName.lastIndexOf(".");
  // A name without a dot is looked up whole.
  String ext = dot < 0 ? fileName : fileName.substring(dot + 1);
  const std::string& table = plain_.mimeTypes.str();
  const std::string& e = ext.str();
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  // A name that ends in "." has no extension to look for.
  if (!e.empty()) {
    // The search starts at 1 so that the character before a hit exists. With the line "image/jpeg
    // jpeg jpg", the extension "jpeg" is first found at 6, behind the "/", and passed over; the
    // hit at 11 stands between blanks and counts. The comparison respects case.
    for (size_t p = table.find(e, 1); p != std::string::npos; p = table.find(e, p + 1)) {
      size_t after = p + e.size();
      char next = after < table.size() ? table[after] : ' ';
      if (!blank(table[p - 1]) || !(blank(next) || next == '\n' || next == '\r')) continue;
      size_t lineStart = table.rfind('\n', p);
      lineStart = lineStart == std::string::npos ? 0 : lineStart + 1;
      // The words of a comment are no extensions; "#" is no MIME type.
      if (table[lineStart] == '#') continue;
      // The type is the first word of the line that holds the hit, here "image/jpeg".
      size_t end = lineStart;
      while (end < table.size() && !blank(table[end])) end++;
      return String(table.substr(lineStart, end - lineStart));
    }
  }
  return "application/octet-stream";
}

}  // namespace vz
