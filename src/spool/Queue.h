// A bounded first-come first-served line of connection keys. The spool store uses one to limit the
// number of open upload sessions, and the writer queues build on it. Every operation takes the
// queue's own mutex, so connection threads may call it concurrently.
#pragma once

#include <mutex>
#include <vector>

namespace vz {

class Queue {
 public:
  static constexpr int kCapacity = 1000;
  // getRank of a key that is not in the line.
  static constexpr int kAbsent = 1000;

  explicit Queue(int capacity = kCapacity) : capacity_(capacity) {}
  virtual ~Queue() = default;
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Appends key; a full line throws "too many users at the same time".
  virtual void add(int key);
  // Place of key in the line (0 = first), or kAbsent.
  virtual int getRank(int key);
  // Deletes key and closes the gap; an absent key is ignored.
  virtual void remove(int key);
  int size();

 private:
  std::mutex lock_;  // guards entries_
  std::vector<int> entries_;
  int capacity_;
};

}  // namespace vz
