// The writer table: the drives writer detection found (at most kMaxWriters records, in the order
// of detection) and the questions other subsystems ask of it. The per-writer numbers (writer
// number, reading and writing speeds) live in device items, so the questions take the look-up of
// a device item as a function.
#pragma once

#include <functional>
#include <vector>

#include "config/WriterConfig.h"
#include "core/String.h"

namespace vz {

class WriterTable {
 public:
  static constexpr int kMaxWriters = 20;
  // The value of the device item itemPrefix + "." + property (0 while the writer is switched off).
  using DeviceInt = std::function<int(const String& itemPrefix, const String& property)>;

  const std::vector<WriterConfig>& records() const { return records_; }
  int count() const { return static_cast<int>(records_.size()); }
  // Throws "Internal error: no writer " + index for an index outside the table.
  const WriterConfig& at(int index) const;
  // Appends a record unless the table is full; the new index, or -1.
  int add(WriterConfig writer);
  void clear() { records_.clear(); }

  // Whether writer index serves a request for the medium type at the speed (empty type: "CD-R",
  // speed 0: 1). Reading jobs ("CD", "DVD") go to pure readers whenever there is one.
  bool canWrite(int index, const String& type, int speed, const DeviceInt& deviceInt) const;
  // The DVD types some writer of the table writes, in table order, separated by ", ".
  String supportedMedia(const DeviceInt& deviceInt) const;

 private:
  std::vector<WriterConfig> records_;
};

}  // namespace vz
