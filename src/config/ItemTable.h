// The table of configuration items, sorted by name without regard to case, and the syntax of a
// line of the configuration files. Look-ups hand out copies taken under a reader lock, so the few
// writers (loading, the editor, device items made on first use) never move an item under a
// reader's feet. The table grows as device items appear, up to kMaxItems.
#pragma once

#include <functional>
#include <memory>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "config/ConfigItem.h"
#include "config/Settings.h"
#include "core/String.h"

namespace vz {

namespace itemtable {
// strcasecmp order over the bytes; names never contain NUL.
bool lessIgnoreCase(std::string_view a, std::string_view b);
int compareIgnoreCase(std::string_view a, std::string_view b);
}  // namespace itemtable

class ItemTable {
 public:
  // Past this many items further items are refused, so that a runaway file cannot grow the table
  // without bound.
  static constexpr int kMaxItems = 1000;

  // Splits one line of a configuration file into name and value (both empty for a comment or a
  // blank line): the name runs to the first blank, tab or "="; blanks, tabs and "=" after it are
  // skipped; the value ends at the line end without trailing blanks and tabs.
  static void splitLine(std::string_view line, String& name, String& value);

  // Index of the item in the sorted table, or -1. Indices move when items are added.
  int find(std::string_view name) const;
  // Throws name + " does not exist" when there is no such item.
  int indexOf(std::string_view name) const;
  int count() const;
  // Inserts at the sorted place; throws name + " already exists" or "too many configuration
  // items".
  int add(ConfigItem item);
  // Adds an Integer item of value 0 unless it exists or the table is full.
  void addIfMissing(const String& name);
  // A copy of the whole item; throws name + " does not exist".
  ConfigItem get(std::string_view name) const;
  // Calls fn for every item in table order under the reader lock; fn must not call back into the
  // table's writers.
  void forEach(const std::function<void(const ConfigItem&)>& fn) const;
  // Runs change on the item under the writer lock; throws name + " does not exist".
  void change(std::string_view name, const std::function<void(ConfigItem&)>& change);
  // Runs change on every item under the writer lock.
  void changeAll(const std::function<void(ConfigItem&)>& change);
  // Runs change on the item when it exists and returns true; false when there is none. Both under
  // one writer lock, so no other writer slips in between.
  bool changeIfPresent(std::string_view name, const std::function<void(ConfigItem&)>& change);
  // name + "=" + the file value of the item at index; throws "invalid item index " + index.
  String itemLine(int index) const;

  // Name and active value of every item, in table order, for a Settings snapshot.
  Settings::Items activeValues() const;

 private:
  // REQUIRES: lock_ held (shared or exclusive).
  int findLocked(std::string_view name) const;
  ConfigItem& itemLocked(std::string_view name) const;

  mutable std::shared_mutex lock_;
  std::vector<std::unique_ptr<ConfigItem>> items_;
};

}  // namespace vz
