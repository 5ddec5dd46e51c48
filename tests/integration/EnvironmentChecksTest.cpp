// The start-up reload of the real daemon: in simulation mode the simulator's drives are detected
// and announced in the greeting; a missing outside program keeps clients out with the
// configuration error, and the log names it.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

using Lines = std::vector<std::string>;

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(EnvironmentChecksDaemon, SimulatedDrivesAreAnnouncedInTheGreeting) {
  DaemonFixture daemon;
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  daemon.connectClient();
  const Lines& greeting = daemon.greeting();
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(), "OK connected") << daemon.output();
  EXPECT_TRUE(has(greeting, "HINT media DVD-R, DVD-RW, DVD+R, DVD+RW"));
  EXPECT_TRUE(has(greeting, "HINT copySupport"));
  EXPECT_TRUE(has(greeting, "HINT maxSpeed 8"));
  EXPECT_TRUE(daemon.waitForOutput("writers = 3"));
  EXPECT_TRUE(daemon.waitForOutput("writer = [0,1,0], writerRawDevice = [/dev/s"));
}

TEST(EnvironmentChecksDaemon, AMissingToolIsAConfigurationErrorNotACrash) {
  DaemonFixture daemon;
  daemon.addConfig("soxPath = /nonexistent/sox");
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  daemon.connectClient();
  const Lines& greeting = daemon.greeting();
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back().rfind("ERR Server Configuration Error - see http://", 0), 0u)
      << greeting.back();
  EXPECT_TRUE(daemon.waitForOutput("reload(): The tool sox (/nonexistent/sox) does not exist"));
  EXPECT_TRUE(daemon.running());
}

}  // namespace
}  // namespace vz::test
