/*
 * Keeps keys in arrival order in a vector, so a key's index is its rank and a removal moves later
 * keys up.
 */
#include "spool/Queue.h"

#include <algorithm>

#include "core/Exception.h"

namespace vz {

void Queue::add(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  if (static_cast<int>(entries_.size()) >= capacity_) {
    throw Exception("too many users at the same time");
  }
  entries_.push_back(key);
}

int Queue::getRank(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(entries_.begin(), entries_.end(), key);
  // With the default capacity ranks end at 999, so kAbsent cannot be a real place.
  return it == entries_.end() ? kAbsent : static_cast<int>(it - entries_.begin());
}

void Queue::remove(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = std::find(entries_.begin(), entries_.end(), key);
  if (it != entries_.end()) entries_.erase(it);
}

int Queue::size() {
  std::lock_guard<std::mutex> guard(lock_);
  return static_cast<int>(entries_.size());
}

}  // namespace vz
