/*
 * Keeps finished sessions in a fixed ring, with counters beside it under the same mutex. Live
 * sessions and lines read from the file both enter through addSession. loadHistory belongs before
 * the first live session, because it ends by moving all counts so far into the "before" counters.
 * Readers get copies, so they hold no lock while using the rows.
 */
#include "core/SessionHistory.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vz {

SessionHistory& SessionHistory::instance() {
  static SessionHistory* const history = new SessionHistory;
  return *history;
}

void SessionHistory::addSession(const SessionRecord& record) {
  std::lock_guard<std::mutex> guard(lock_);
  if (record.result.indexOf("OK") >= 0) {
    okSessions_++;
    // Each record is cut to whole megabytes before adding, so two sessions of 1000 KB add 0, not
    // 1.
    okMBytes_ += static_cast<int>(record.kilobytes / 1024);
  }
  rowNumber_++;
  // The sum is the number of rows ever added. With 100 stored and 5 overwritten the next row goes
  // to slot 5, which holds the oldest.
  HistoryRow& row = rows_[(stored_ + overwritten_) % kCapacity];
  row.number = rowNumber_;
  row.record = record;
  if (stored_ < kCapacity) {
    stored_++;
  } else {
    overwritten_++;
  }
}

void SessionHistory::loadHistory(const String& logDir) {
  String path = logDir + "/sessions";
  if (std::FILE* file = std::fopen(path.bytes(), "r")) {
    char line[4097];
    while (std::fgets(line, sizeof line, file)) {
      std::vector<std::string> words;
      for (char *save = nullptr, *w = strtok_r(line, " \t\r\n", &save); w != nullptr;
           w = strtok_r(nullptr, " \t\r\n", &save)) {
        words.emplace_back(w);
      }
      if (words.size() < 8) continue;
      char* end = nullptr;
      long long bytes = std::strtoll(words[5].c_str(), &end, 10);
      // The whole word must be a number; a line with "12x" here is skipped.
      if (end == words[5].c_str() || *end != '\0') continue;
      auto unblank = [](const std::string& w) { return String(w).replace('_', ' '); };
      SessionRecord r;
      r.date = String(words[0]);
      r.time = String(words[1]);
      r.user = String(words[2]);
      r.kilobytes = bytes / 1024;
      r.result = unblank(words[7]);
      for (size_t i = 0; i < 4 && 8 + i < words.size(); i++)
        r.projectInfo[i] = unblank(words[8 + i]);
      // Takes the mutex itself, so this loop must run without it; std::mutex is not recursive.
      addSession(r);
    }
    std::fclose(file);
  }
  std::lock_guard<std::mutex> guard(lock_);
  okSessionsBefore_ = okSessions_;
  okMBytesBefore_ = okMBytes_;
  okSessions_ = 0;
  okMBytes_ = 0;
}

std::vector<HistoryRow> SessionHistory::newest(int count) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<HistoryRow> rows;
  for (int i = 0; i < count && i < stored_; i++) {
    // With 100 stored and 5 overwritten, i = 0 gives slot 4 and i = 5 wraps to slot 99.
    int index = (stored_ + overwritten_ - 1 - i) % kCapacity;
    rows.push_back(rows_[index]);
  }
  return rows;
}

int SessionHistory::stored() const {
  std::lock_guard<std::mutex> guard(lock_);
  return stored_;
}
int SessionHistory::okSessions() const {
  std::lock_guard<std::mutex> guard(lock_);
  return okSessions_;
}
int SessionHistory::okMBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return okMBytes_;
}
int SessionHistory::okSessionsBefore() const {
  std::lock_guard<std::mutex> guard(lock_);
  return okSessionsBefore_;
}
int SessionHistory::okMBytesBefore() const {
  std::lock_guard<std::mutex> guard(lock_);
  return okMBytesBefore_;
}

}  // namespace vz
