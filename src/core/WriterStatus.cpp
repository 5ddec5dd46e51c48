/*
 * Keeps the state of each writer readable from other threads, with numbers in atomics and texts
 * under textLock_. reserve() and release() bracket an ownership, and the table finds entries by
 * owner thread.
 */
#include "core/WriterStatus.h"

namespace vz {

WriterSnapshot WriterStatus::snapshot() const {
  // Fields are loaded one by one, so a snapshot taken during a change can mix old and new values.
  WriterSnapshot s;
  s.state = state_.load();
  s.percent = percent_.load();
  s.fifo = fifo_.load();
  s.deadline = deadline_.load();
  s.started = started_.load();
  s.burnFree = burnFree_.load();
  s.ownerConnection = ownerConnection_.load();
  std::lock_guard<std::mutex> lock(textLock_);
  s.ownerUser = ownerUser_;
  s.ownerHost = ownerHost_;
  return s;
}

void WriterStatus::reserve(const Thread* thread, int connection, const String& user,
                           const String& host, time_t deadline) {
  {
    std::lock_guard<std::mutex> lock(textLock_);
    ownerUser_ = user;
    ownerHost_ = host;
    pendingAnswer_ = String();
  }
  ownerConnection_.store(connection);
  deadline_.store(deadline);
  state_.store(WriterState::kReserved);
  // Stored last, and cleared first in release(), so the owner is visible only while the other
  // fields are set.
  ownerThread_.store(thread);
}

void WriterStatus::release() {
  ownerThread_.store(nullptr);
  ownerConnection_.store(-1);
  state_.store(WriterState::kFree);
  fifo_.store(100);
  std::lock_guard<std::mutex> lock(textLock_);
  // Dropped so the next owner does not receive it.
  pendingAnswer_ = String();
}

void WriterStatus::setPendingAnswer(const String& line) {
  std::lock_guard<std::mutex> lock(textLock_);
  pendingAnswer_ = line;
}

String WriterStatus::takePendingAnswer() {
  std::lock_guard<std::mutex> lock(textLock_);
  String line = pendingAnswer_;
  // Cleared under the same lock, so a line is taken once.
  pendingAnswer_ = String();
  return line;
}

WriterStatusTable& WriterStatusTable::instance() {
  static WriterStatusTable* const table = new WriterStatusTable;
  return *table;
}

int WriterStatusTable::indexOwnedBy(const Thread* thread) const {
  // Released entries hold null and would otherwise match.
  if (thread == nullptr) return -1;
  for (int i = 0; i < kEntries; i++) {
    if (entries_[i].ownerThread() == thread) return i;
  }
  return -1;
}

bool WriterStatusTable::anyFifoLow() const {
  for (const WriterStatus& e : entries_) {
    WriterState s = e.state();
    if ((s == WriterState::kWriting || s == WriterState::kFixating) && e.fifo() < 100) return true;
  }
  return false;
}

}  // namespace vz
