// One immutable snapshot of the settings in force: the active value of every item, the plain
// settings of the special lines, what the checks of the last reload learnt (writer table, tool
// versions, MIME table). Config builds a new one whenever a load, a reload or the editor changes
// something and publishes it whole; a snapshot that someone holds never changes.
//
// A reader takes Config::settings() once at the start of an operation (a command, a page, a
// burn) and keeps the pointer for that operation, so every value it reads belongs to one
// configuration even when a reload runs meanwhile. No lock is needed to read it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "config/ConfigItem.h"
#include "config/ToolVersions.h"
#include "config/WriterTable.h"
#include "core/String.h"

namespace vz {

// The settings that are no items: the special lines of the files and the facts the reload checks
// record. Written only by the loading thread inside Config; readers see them in a Settings.
struct PlainSettings {
  std::optional<String> eMailOnError;
  String groupName = "vynserve";
  int gid = 0;
  String userName = "vynserve";
  int uid = 0;
  bool imageOnTheFly = true;
  bool laser = true;
  int maxCopies = 10;
  int maxSpeed = 8;
  bool mkisofsWithUTF8 = false;
  String organization = "unknown";
  bool removeSessions = false;
  uint16_t statusPortNo = 0;
  int waitForCD = 10;
  int highestWriterNo = 0;
  bool haveReader = false;
  String cdrecordVersion;
  String mimeTypes;
  ToolVersions toolVersions;
  WriterTable writers;
};

class Settings {
 public:
  // Name and active value of every item, sorted by the names compared without regard to case.
  using Items = std::vector<std::pair<String, ConfigItem::Value>>;

  Settings() = default;
  // REQUIRES: items sorted as above.
  Settings(Items items, PlainSettings plain);

  // Look-ups by item name (compared without regard to case). A missing item throws
  // name + " does not exist"; an item of another type "invalid item in <operation>".
  String getActiveValue(std::string_view name) const;
  bool getActiveBoolean(std::string_view name) const;
  int getActiveInt(std::string_view name) const;
  bool hasItem(std::string_view name) const { return find(name) != nullptr; }
  // The value of any type; throws name + " does not exist".
  const ConfigItem::Value& activeValue(std::string_view name) const;
  const Items& items() const { return items_; }

  // The values most code reads, looked up once when the snapshot was made.
  const String& debug() const { return debug_; }
  int logLevel() const { return logLevel_; }
  bool supportForm() const { return supportForm_; }
  int maxMBytesInSpoolDir() const { return maxMBytesInSpoolDir_; }
  int maxMBytesPerSession() const { return maxMBytesPerSession_; }
  int reservedMBytes() const { return reservedMBytes_; }
  const String& logDir() const { return logDir_; }
  const String& spoolDir() const { return spoolDir_; }
  bool simulation() const { return simulation_; }

  // Path of an outside program: the internal, simulation or system path item of that name.
  String getToolPath(const String& program) const;
  // A writer's device setting; 0 while the writer's number is below 1 and for a property without
  // an item. Throws when the writer has no ".no" item.
  int getDeviceInt(const String& itemPrefix, const String& property) const;
  int getDeviceInt(int writerIndex, const String& property) const;
  // The writer table questions of WriterTable, answered from this snapshot's device items.
  bool canWrite(int index, const String& type, int speed) const;
  String getSupportedMedia() const;
  // The MIME type for the extension of a file name, from the "mime.types" table.
  String getMimeType(const String& fileName) const;

  // Plain settings.
  const PlainSettings& plain() const { return plain_; }
  const std::optional<String>& eMailOnError() const { return plain_.eMailOnError; }
  const String& groupName() const { return plain_.groupName; }
  int gid() const { return plain_.gid; }
  const String& userName() const { return plain_.userName; }
  int uid() const { return plain_.uid; }
  bool imageOnTheFly() const { return plain_.imageOnTheFly; }
  bool laser() const { return plain_.laser; }
  int maxCopies() const { return plain_.maxCopies; }
  int maxSpeed() const { return plain_.maxSpeed; }
  bool mkisofsWithUTF8() const { return plain_.mkisofsWithUTF8; }
  const String& organization() const { return plain_.organization; }
  bool removeSessions() const { return plain_.removeSessions; }
  uint16_t statusPortNo() const { return plain_.statusPortNo; }
  int waitForCD() const { return plain_.waitForCD; }
  int highestWriterNo() const { return plain_.highestWriterNo; }
  bool haveReader() const { return plain_.haveReader; }
  const String& cdrecordVersion() const { return plain_.cdrecordVersion; }
  const String& mimeTypes() const { return plain_.mimeTypes; }
  const ToolVersions& toolVersions() const { return plain_.toolVersions; }
  const WriterTable& writerTable() const { return plain_.writers; }
  const std::vector<WriterConfig>& writers() const { return plain_.writers.records(); }
  // Throws "Internal error: no writer " + index for an index outside the table.
  const WriterConfig& writer(int index) const { return plain_.writers.at(index); }
  int writerCount() const { return plain_.writers.count(); }

 private:
  const ConfigItem::Value* find(std::string_view name) const;
  template <typename T>
  const T& valueOf(std::string_view name, const char* operation) const;

  Items items_;
  PlainSettings plain_;
  String debug_;
  int logLevel_ = 1;
  bool supportForm_ = true;
  int maxMBytesInSpoolDir_ = 4000;
  int maxMBytesPerSession_ = 800;
  int reservedMBytes_ = 100;
  String logDir_;
  String spoolDir_;
  bool simulation_ = false;
};

}  // namespace vz
