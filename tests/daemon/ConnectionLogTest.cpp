/*
 * These tests write connection logs into a temporary directory and read the files back byte by
 * byte. One group covers the "connects" file and its time and duration texts, the other the raw
 * line buffers saved as numbered files below "lineStr". SetUp makes a new directory for each test
 * and TearDown removes it with its contents. The file counter outlives the fixture, so the tests
 * must not expect a particular number.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/format.h"
#include "daemon/ConnectionLog.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

class ConnectionLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vz-connlog-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer,
    // and the name is final only after this call.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string dir_;
};

TEST_F(ConnectionLogTest, ConnectsLineHasStartUserDurationAndBytes) {
  time_t start = 1700000000;
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds.
  logConnection(dir_.c_str(), start, start + 3723, "alice", 5000);
  // The duration wraps after a day, so 86400 + 5 seconds show as 00:00:05. A name wider than its
  // column is written whole and pushes the rest of the line to the right.
  logConnection(dir_.c_str(), start, start + 86400 + 5, "a-rather-long-user-name-here", 0);
  std::string expected = timeText(start).str() + " alice                01:02:03       5000\n" +
                         timeText(start).str() +
                         " a-rather-long-user-name-here 00:00:05          0\n";
  EXPECT_EQ(read(dir_ + "/connects"), expected);
}

TEST_F(ConnectionLogTest, ConnectsInMissingDirectoryIsSkipped) {
  // The directory is not created and nothing is thrown; the line is just dropped.
  logConnection((dir_ + "/missing").c_str(), 0, 1, "bob", 1);
  EXPECT_FALSE(fs::exists(dir_ + "/missing"));
}

TEST_F(ConnectionLogTest, TimeTextIsDateBlankTime) {
  struct tm t {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 2;
  t.tm_hour = 3;
  t.tm_min = 4;
  t.tm_sec = 5;
  // With -1 mktime works out itself whether daylight saving time applies. Going through local time
  // keeps the expected text the same in every time zone.
  t.tm_isdst = -1;
  EXPECT_EQ(timeText(mktime(&t)).str(), "20260102 03:04:05");
  EXPECT_EQ(durationText(0).str(), "00:00:00");
  // 25 * 3600 + 61 is 90061 seconds; less one day of 86400 that leaves 3661, or 01:01:01.
  EXPECT_EQ(durationText(25 * 3600 + 61).str(), "01:01:01");
}

TEST_F(ConnectionLogTest, SaveLineStrWritesTheWholeBufferUnderCountedNames) {
  char buffer[1024];
  std::memset(buffer, 0, sizeof buffer);
  std::strcpy(buffer, "bogus command");
  saveLineStr(dir_.c_str(), buffer, sizeof buffer);
  // This overwrites only the first six bytes, so "command" from the first text still stands behind
  // the zero. That is why the second file is compared only up to its zero.
  std::strcpy(buffer, "other");
  saveLineStr(dir_.c_str(), buffer, sizeof buffer);

  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir_ + "/lineStr")) {
    names.push_back(entry.path().filename().string());
  }
  // Directory iteration has no fixed order.
  std::sort(names.begin(), names.end());
  ASSERT_EQ(names.size(), 2u);
  // The counter is process-wide: the two names are consecutive, whatever ran before.
  String prefix = format("pid%04d.", static_cast<int>(getpid()));
  ASSERT_EQ(names[0].rfind(prefix.str(), 0), 0u) << names[0];
  int first = std::stoi(names[0].substr(prefix.length()));
  // The number is padded to three digits and grows wider once it needs more.
  EXPECT_EQ(names[0].size(), prefix.length() + std::max<size_t>(3, std::to_string(first).size()));
  EXPECT_EQ(names[1], format("%s%03d", prefix.bytes(), first + 1).str());

  std::string saved = read(dir_ + "/lineStr/" + names[0]);
  ASSERT_EQ(saved.size(), 1024u);
  EXPECT_EQ(saved.substr(0, 14), std::string("bogus command\0", 14));
  // The text is 13 characters long, so from index 13 to the end the file must be all zeros.
  EXPECT_EQ(saved.find_first_not_of('\0', 13), std::string::npos);
  EXPECT_EQ(read(dir_ + "/lineStr/" + names[1]).substr(0, 6), std::string("other\0", 6));
}

TEST_F(ConnectionLogTest, SaveLineStrDoesNotWriteThroughALink) {
  fs::create_directories(dir_ + "/lineStr");
  std::string victim = dir_ + "/victim";
  std::ofstream(victim) << "keep";
  // Aim links at every name the next few saves could take.
  for (int n = 1; n < 200; n++) {
    // A save that opened one of these names for writing in the ordinary way would follow the link
    // and overwrite the victim.
    fs::create_symlink(victim, dir_ + format("/lineStr/pid%04d.%03d", getpid(), n).str());
  }
  char buffer[1024] = "bogus";
  saveLineStr(dir_.c_str(), buffer, sizeof buffer);
  // Only the target's content matters here, not whether the line was saved under some other name.
  EXPECT_EQ(read(victim), "keep");
}

// The directory stays within its bounds however many lines arrive, and what goes is the oldest.
TEST_F(ConnectionLogTest, SaveLineStrRemovesTheOldestBeyondItsBounds) {
  struct Case {
    // The second number limits the files and the third their bytes: 3 * 1024 leaves room for three
    // buffers of 1024.
    LineStrBounds bounds;
    size_t kept;
  } cases[] = {
      {{10, 5, 1LL << 30}, 5},
      {{10, 1000, 3 * 1024}, 3},
      {{10, 1, 1LL << 30}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kept);
    // Files left by the case before would count towards this one's bounds.
    fs::remove_all(dir_ + "/lineStr");
    // Some other file there counts as well and, being the oldest, goes first.
    fs::create_directories(dir_ + "/lineStr");
    std::ofstream(dir_ + "/lineStr/older") << std::string(100, 'o');
    std::vector<std::string> written;
    for (int i = 0; i < 8; i++) {
      char buffer[1024] = {};
      std::snprintf(buffer, sizeof buffer, "line %d", i);
      saveLineStr(dir_.c_str(), buffer, sizeof buffer, c.bounds);
    }
    std::vector<std::string> texts;
    for (const auto& entry : fs::directory_iterator(dir_ + "/lineStr")) {
      texts.push_back(read(entry.path().string()).c_str());
    }
    std::sort(texts.begin(), texts.end());
    std::vector<std::string> expected;
    // With 5 kept of 8, i runs from 3 to 7, the newest five.
    for (size_t i = 8 - c.kept; i < 8; i++) expected.push_back("line " + std::to_string(i));
    EXPECT_EQ(texts, expected);
  }
}

}  // namespace
}  // namespace vz
