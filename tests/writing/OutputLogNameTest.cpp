/*
 * Checks the path of an output log: log directory, user component, start time and a running
 * number. The caller owns the counter, and each call raises it before using it. The fixture sets
 * the zone to UTC, because the time in the name is local time.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "config/Config.h"
#include "writing/OutputLogName.h"

namespace vz::testing {
namespace {

class OutputLogNameTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = getenv("TZ");
    savedTz_ = tz ? tz : "";
    // Kept apart from the text, so that TearDown can tell an unset TZ from an empty one.
    hadTz_ = tz != nullptr;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  void TearDown() override {
    if (hadTz_) {
      setenv("TZ", savedTz_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string savedTz_;
  bool hadTz_ = false;
};

TEST_F(OutputLogNameTest, NumbersTheFilesOfAConnection) {
  // 2024-02-29 13:05:09 UTC
  time_t start = 1709211909;
  int counter = 0;
  EXPECT_EQ(nextOutputLogName("/log", "bob", start, counter).str(), "/log/bob/20240229130509.001");
  for (int i = 2; i < 10; ++i) nextOutputLogName("/log", "bob", start, counter);
  EXPECT_EQ(nextOutputLogName("/log", "bob", start, counter).str(), "/log/bob/20240229130509.010");
  // Three digits are a minimum width, not a limit: 999 is followed by 1000.
  counter = 999;
  EXPECT_EQ(nextOutputLogName("/log", "bob", start, counter).str(), "/log/bob/20240229130509.1000");
}

TEST_F(OutputLogNameTest, TheUserNameStaysInsideTheLogDirectory) {
  struct Case {
    std::string user, component;
  } cases[] = {
      {"bob", "bob"}, {"../../etc", "_._.._etc"},
      {"..", "_."},   {".hidden", "_hidden"},
      {"a/b", "a_b"}, {"line\nbreak", "line_break"},
      {"", "_"},      {":linux-1000-bob", ":linux-1000-bob"},
  };
  // A slash or line break becomes an underscore, and so does a leading dot; later dots stay. An
  // empty name becomes "_", so the path keeps its user level.
  for (const Case& c : cases) {
    int counter = 0;
    EXPECT_EQ(nextOutputLogName("/log", c.user.c_str(), 0, counter).str(),
              "/log/" + c.component + "/19700101000000.001")
        << c.user;
  }
}

TEST_F(OutputLogNameTest, TakesLogDirFromTheConfiguration) {
  Config config([](const char* name) -> const char* {
    return std::string(name) == "LOGDIR" ? "/var/log/here" : nullptr;
  });
  int counter = 4;
  EXPECT_EQ(nextOutputLogName(*config.settings(), "u", 0, counter).str(),
            "/var/log/here/u/19700101000000.005");
}

}  // namespace
}  // namespace vz::testing
