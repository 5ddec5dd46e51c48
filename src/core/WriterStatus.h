// The writer status table: one entry per writer position (at most kEntries), telling the rest of
// the daemon which connection holds which writer and what it is doing. An entry is written only by
// the thread that owns it (the one that reserved the writer) and by the connection thread that
// hands it an answer; every other thread reads it through snapshot(), which copies the fields
// without stopping the owner. The numbers are atomics and the texts sit under the entry's own
// small lock, so a reader never sees a torn value.
//
// The table lives in core so that the status pages read it without depending on the writing code
// that fills it. Positions are those of the configuration's writer table.
#pragma once

#include <array>
#include <atomic>
#include <ctime>
#include <mutex>

#include "core/String.h"

namespace vz {

class Thread;

enum class WriterState : int {
  kFree = 0,
  kReserved = 1,
  kBlanking = 2,
  kCreatingImage = 3,
  kWriting = 4,
  kFixating = 5,
  kVerifying = 6,
  kReading = 7,
};

// A copy of one entry at one moment, for pages and the waiting clients' status lines.
struct WriterSnapshot {
  WriterState state = WriterState::kFree;
  int percent = 0;
  int fifo = 100;
  time_t deadline = 0;  // reservation deadline, seconds since the epoch
  time_t started = 0;   // start of the current operation
  bool burnFree = false;
  int ownerConnection = -1;  // connection number of the holder, -1 when free
  String ownerUser;
  String ownerHost;
};

class WriterStatus {
 public:
  WriterStatus() = default;
  WriterStatus(const WriterStatus&) = delete;
  WriterStatus& operator=(const WriterStatus&) = delete;

  WriterSnapshot snapshot() const;

  WriterState state() const { return state_.load(); }
  int percent() const { return percent_.load(); }
  int fifo() const { return fifo_.load(); }
  time_t deadline() const { return deadline_.load(); }
  time_t started() const { return started_.load(); }
  bool burnFree() const { return burnFree_.load(); }
  const Thread* ownerThread() const { return ownerThread_.load(); }
  int ownerConnection() const { return ownerConnection_.load(); }

  void setState(WriterState state) { state_.store(state); }
  void setPercent(int percent) { percent_.store(percent); }
  void setFifo(int fifo) { fifo_.store(fifo); }
  void setDeadline(time_t deadline) { deadline_.store(deadline); }
  void setStarted(time_t started) { started_.store(started); }
  void setBurnFree(bool on) { burnFree_.store(on); }
  // Hands the writer to a thread: owner, state reserved. The thread identifies the job.
  void reserve(const Thread* thread, int connection, const String& user, const String& host,
               time_t deadline);
  // The copy source of a copy keeps its entry but no owner thread, so that the copying thread can
  // hold the target writer as well.
  void clearOwnerThread() { ownerThread_.store(nullptr); }
  // Back to free: no owner, state 0, fifo 100, no pending answer.
  void release();

  // The answer line a connection thread hands to the job on this writer (empty when none).
  void setPendingAnswer(const String& line);
  // Returns the pending line and empties it.
  String takePendingAnswer();

 private:
  std::atomic<WriterState> state_{WriterState::kFree};
  std::atomic<int> percent_{0};
  std::atomic<int> fifo_{100};
  std::atomic<time_t> deadline_{0};
  std::atomic<time_t> started_{0};
  std::atomic<bool> burnFree_{false};
  std::atomic<const Thread*> ownerThread_{nullptr};
  std::atomic<int> ownerConnection_{-1};
  mutable std::mutex textLock_;  // guards the three texts below
  String ownerUser_;
  String ownerHost_;
  String pendingAnswer_;
};

class WriterStatusTable {
 public:
  static constexpr int kEntries = 20;

  // The process-wide table; never destroyed, so threads still running at exit find it intact.
  static WriterStatusTable& instance();

  // REQUIRES: 0 <= index < kEntries.
  WriterStatus& entry(int index) { return entries_.at(index); }
  WriterSnapshot snapshot(int index) const { return entries_.at(index).snapshot(); }
  // Position of the entry owned by thread, or -1.
  int indexOwnedBy(const Thread* thread) const;
  // True while some writer writes from a fifo below 100 percent (uploads then pause).
  bool anyFifoLow() const;

 private:
  std::array<WriterStatus, kEntries> entries_;
};

}  // namespace vz
