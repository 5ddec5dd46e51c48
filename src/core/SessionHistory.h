// The history of finished burns and copies that the status page shows: a ring of the newest 100
// records with a running row number, and the counters of successful sessions and their megabytes,
// since start-up and from the "sessions" file read at start-up. Burn threads add to it and page
// threads read it at the same time, so every operation takes the object's own mutex (taken after
// the statistics mutex where a caller holds both).
//
// The records keep the texts as they were given; whoever shows them turns them into page text
// (with the settings of that moment, and escaped).
#pragma once

#include <array>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <vector>

#include "core/String.h"

namespace vz {

struct SessionRecord {
  String date;  // year, month, day run together
  String time;  // hours:minutes:seconds
  String user;  // user name + "@" + peer address
  int64_t kilobytes = 0;
  String result;  // "OK" or the error text, with blanks
  std::array<String, 4> projectInfo{"-", "-", "-", "-"};
};

struct HistoryRow {
  int number = 0;  // running number since start-up (rows read at start-up count too)
  SessionRecord record;
};

class SessionHistory {
 public:
  static constexpr int kCapacity = 100;

  // The history of the running daemon; never destroyed.
  static SessionHistory& instance();

  SessionHistory() = default;
  SessionHistory(const SessionHistory&) = delete;
  SessionHistory& operator=(const SessionHistory&) = delete;

  // Appends a row; a result containing "OK" counts the session and its kilobytes / 1024 MB.
  void addSession(const SessionRecord& record);
  // Reads logDir + "/sessions" (a missing file is no error) into the ring; afterwards the counted
  // values become the "before" counters and the counters since start-up start from 0.
  void loadHistory(const String& logDir);

  // At most count rows, newest first.
  std::vector<HistoryRow> newest(int count) const;
  int stored() const;
  int okSessions() const;
  int okMBytes() const;
  int okSessionsBefore() const;
  int okMBytesBefore() const;

 private:
  mutable std::mutex lock_;  // guards everything below
  std::array<HistoryRow, kCapacity> rows_;
  int stored_ = 0;
  int overwritten_ = 0;
  int rowNumber_ = 0;
  int okSessions_ = 0;
  int okMBytes_ = 0;
  int okSessionsBefore_ = 0;
  int okMBytesBefore_ = 0;
};

}  // namespace vz
