/*
 * Checks the bounded history of sessions: what stays when it overflows, which sessions count as
 * successful, and what loading a sessions file adds. The first two tests feed it through record()
 * and read the rows and counters back. The last writes a small file, loads it and looks at the
 * parsed fields.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/SessionHistory.h"

namespace vz {
namespace {

SessionRecord record(int n, int64_t kb, const char* result) {
  SessionRecord r;
  r.date = "20261221";
  r.time = "05:00:00";
  r.user = ("user" + std::to_string(n) + "@10.0.0.1").c_str();
  r.kilobytes = kb;
  r.result = result;
  return r;
}

TEST(SessionHistoryTest, TheRingKeepsTheNewestHundredNewestFirst) {
  SessionHistory history;
  // One more than fits, so session 1 drops out. Numbers go on counting and are not slots: the rows
  // run from 101 down to 2, and the fifth newest is 97.
  for (int n = 1; n <= 101; n++) history.addSession(record(n, 2048, "OK"));
  EXPECT_EQ(history.stored(), 100);
  std::vector<HistoryRow> rows = history.newest(1000);
  ASSERT_EQ(rows.size(), 100u);
  EXPECT_EQ(rows.front().number, 101);
  EXPECT_EQ(rows.back().number, 2);
  EXPECT_EQ(rows.back().record.user, "user2@10.0.0.1");
  ASSERT_EQ(history.newest(5).size(), 5u);
  EXPECT_EQ(history.newest(5)[4].number, 97);
}

TEST(SessionHistoryTest, OnlySessionsWithOKCountWithTheirMegabytes) {
  SessionHistory history;
  history.addSession(record(1, 5000, "OK"));  // 4 MB, whole megabytes per session
  history.addSession(record(2, 1000, "OK"));  // 0 MB
  history.addSession(record(3, 9000, "reservation timeout"));
  history.addSession(record(4, 9000, "ok"));  // only "OK" counts
  EXPECT_EQ(history.okSessions(), 2);
  // Rounded down per session: 5000 kB gives 4 and 1000 kB gives 0, whereas their sum of 6000 would
  // give 5.
  EXPECT_EQ(history.okMBytes(), 4);
  EXPECT_EQ(history.stored(), 4);
}

TEST(SessionHistoryTest, LoadingTheSessionsFileFillsTheRingAndTheCountersBefore) {
  char dir[] = "/tmp/historyXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  {
    std::ofstream f(std::string(dir) + "/sessions");
    // date time user preparation writing size kind result [from to label contents]
    f << "20261220 10:00:00 ann                  00:01:00 00:05:00 10485760 S OK\n";
    // A size that is no number drops the whole line, as do too few fields below.
    f << "20261220 11:00:00 bob                  00:01:00 00:05:00 notanumber S OK\n";
    f << "20261220 12:00:00 cid                  00:01:00 00:05:00 2048 A write_error Ann Bob "
         "Holiday_photos pics\n";
    f << "short line\n";
  }
  SessionHistory history;
  history.loadHistory(dir);
  EXPECT_EQ(history.stored(), 2);
  EXPECT_EQ(history.okSessions(), 0);
  // Loaded sessions count only in the "before" counters. 10485760 bytes are 10 MB.
  EXPECT_EQ(history.okSessionsBefore(), 1);
  EXPECT_EQ(history.okMBytesBefore(), 10);
  std::vector<HistoryRow> rows = history.newest(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].record.user, "cid");
  EXPECT_EQ(rows[0].record.kilobytes, 2);
  // Underscores in the file stand for blanks.
  EXPECT_EQ(rows[0].record.result, "write error");
  EXPECT_EQ(rows[0].record.projectInfo[2], "Holiday photos");
  EXPECT_EQ(rows[1].record.projectInfo[0], "-");
  // A missing file is no error.
  SessionHistory empty;
  empty.loadHistory(String(dir) + "/nothing");
  EXPECT_EQ(empty.stored(), 0);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace vz
