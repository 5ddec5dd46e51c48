/*
 * Keeps configuration items in a sorted vector behind one reader-writer lock, and cuts
 * configuration lines into names and values. Public methods take the lock, shared for look-ups and
 * exclusive for changes, and then rely on findLocked or itemLocked, which expect it to be held
 * already. The look-ups are binary searches, so insertions go exactly where lower_bound points.
 * splitLine stands apart and touches no table.
 */
#include "config/ItemTable.h"

#include <strings.h>

#include <algorithm>
#include <mutex>

#include "core/Exception.h"

namespace vz {

namespace itemtable {

// The views need not end in NUL, so only the common length is compared; on a tie the shorter name
// comes first, as "log" before "logDir".
bool lessIgnoreCase(std::string_view a, std::string_view b) {
  size_t n = std::min(a.size(), b.size());
  int c = strncasecmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
  if (lessIgnoreCase(a, b)) return -1;
  if (lessIgnoreCase(b, a)) return 1;
  return 0;
}

}  // namespace itemtable

using itemtable::compareIgnoreCase;
using itemtable::lessIgnoreCase;

// For "  spoolDir = /var/spool \n" the name is "spoolDir" and the value "/var/spool"; blanks
// inside a value stay. A "#" starts a comment only in the first column.
void ItemTable::splitLine(std::string_view line, String& name, String& value) {
  name = String();
  value = String();
  if (line.empty() || line[0] == '#') return;
  size_t p = 0;
  // Past the end this yields NUL, which none of the skipping loops accept, so they stop without a
  // bounds test of their own.
  auto at = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
  while (at(p) == ' ' || at(p) == '\t') ++p;
  size_t start = p;
  while (p < line.size() && at(p) != '\n' && at(p) != '\t' && at(p) != ' ' && at(p) != '=') ++p;
  name = String(line.substr(start, p - start));
  while (at(p) == ' ' || at(p) == '\t' || at(p) == '=') ++p;
  size_t end = line.find('\n', p);
  if (end == std::string_view::npos) end = line.size();
  while (end > p && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  value = String(line.substr(p, end - p));
}

int ItemTable::findLocked(std::string_view name) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const std::unique_ptr<ConfigItem>& item, std::string_view key) {
                               return lessIgnoreCase(item->name().view(), key);
                             });
  // lower_bound gives the first name that is not smaller, which may be a different one, so
  // equality must still be tested.
  if (it == items_.end() || compareIgnoreCase((*it)->name().view(), name) != 0) return -1;
  return static_cast<int>(it - items_.begin());
}

// The reference is good only while the lock is held, and it is writable although the method is
// const: under a shared lock callers may only read or copy.
ConfigItem& ItemTable::itemLocked(std::string_view name) const {
  int index = findLocked(name);
  if (index < 0) throw Exception(String(name) + " does not exist");
  return *items_[index];
}

int ItemTable::find(std::string_view name) const {
  std::shared_lock lock(lock_);
  return findLocked(name);
}

int ItemTable::indexOf(std::string_view name) const {
  std::shared_lock lock(lock_);
  // Calls findLocked, not find, because the same thread must not lock the mutex twice.
  int index = findLocked(name);
  if (index < 0) throw Exception(String(name) + " does not exist");
  return index;
}

int ItemTable::count() const {
  std::shared_lock lock(lock_);
  return static_cast<int>(items_.size());
}

int ItemTable::add(ConfigItem item) {
  std::unique_lock lock(lock_);
  if (findLocked(item.name().view()) >= 0) throw Exception(item.name() + " already exists");
  if (static_cast<int>(items_.size()) >= kMaxItems) {
    throw Exception("too many configuration items");
  }
  // The key is a view into item's own name, so item may be moved only after this search.
  auto it = std::lower_bound(items_.begin(), items_.end(), item.name().view(),
                             [](const std::unique_ptr<ConfigItem>& i, std::string_view key) {
                               return lessIgnoreCase(i->name().view(), key);
                             });
  // Later items shift by one, so indices handed out before may now be stale.
  it = items_.insert(it, std::make_unique<ConfigItem>(std::move(item)));
  return static_cast<int>(it - items_.begin());
}

void ItemTable::addIfMissing(const String& name) {
  // Another thread may make it meanwhile; the test and the insertion share one lock.
  std::unique_lock lock(lock_);
  if (findLocked(name.view()) >= 0 || static_cast<int>(items_.size()) >= kMaxItems) return;
  auto it = std::lower_bound(items_.begin(), items_.end(), name.view(),
                             [](const std::unique_ptr<ConfigItem>& i, std::string_view key) {
                               return lessIgnoreCase(i->name().view(), key);
                             });
  items_.insert(it, std::make_unique<ConfigItem>(name, 0));
}

ConfigItem ItemTable::get(std::string_view name) const {
  std::shared_lock lock(lock_);
  return itemLocked(name);
}

void ItemTable::forEach(const std::function<void(const ConfigItem&)>& fn) const {
  std::shared_lock lock(lock_);
  for (const auto& item : items_) fn(*item);
}

void ItemTable::change(std::string_view name, const std::function<void(ConfigItem&)>& change) {
  std::unique_lock lock(lock_);
  // The callback runs under the writer lock, so calling back into the table would deadlock. It
  // must also leave the name alone, as the sort order depends on it.
  change(itemLocked(name));
}

void ItemTable::changeAll(const std::function<void(ConfigItem&)>& change) {
  std::unique_lock lock(lock_);
  for (auto& item : items_) change(*item);
}

bool ItemTable::changeIfPresent(std::string_view name,
                                const std::function<void(ConfigItem&)>& change) {
  std::unique_lock lock(lock_);
  int index = findLocked(name);
  if (index < 0) return false;
  change(*items_[index]);
  return true;
}

String ItemTable::itemLine(int index) const {
  std::shared_lock lock(lock_);
  if (index < 0 || index >= static_cast<int>(items_.size())) {
    throw Exception(String::seed + "invalid item index " + index);
  }
  return items_[index]->itemLine();
}

// One lock covers the whole copy, so no change falls in between. Settings::find searches the
// result by bisection and needs this order.
Settings::Items ItemTable::activeValues() const {
  std::shared_lock lock(lock_);
  Settings::Items values;
  values.reserve(items_.size());
  for (const auto& item : items_) values.emplace_back(item->name(), item->activeValue());
  return values;
}

}  // namespace vz
