// A client waiting for a free session slot: when it goes away during the wait, the wait ends at
// once and the slot, once free, goes to a client that is still there.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

std::vector<std::string> sessionDirs(const std::string& spool) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(spool)) {
    if (e.is_directory()) names.push_back(e.path().filename().string());
  }
  return names;
}

TEST(SessionWait, AWaiterThatHangsUpStopsWaitingAndGetsNoSession) {
  DaemonFixture daemon;
  daemon.setLogLevel(3);
  daemon.addConfig("maxOpenSessions = 1");
  daemon.setEnv("VZ_TEST_QUEUE_POLL_MS", "50");
  ASSERT_TRUE(daemon.start()) << daemon.failure();

  LineClient holder = daemon.connectClient();
  ASSERT_EQ(holder.command("setProtocol 3"), Lines{"OK "});
  ASSERT_EQ(holder.command("newSession"), Lines{"OK "});
  const std::vector<std::string> held = sessionDirs(daemon.spoolDir());

  LineClient waiter = daemon.connectClient();
  ASSERT_EQ(waiter.command("setProtocol 3"), Lines{"OK "});
  waiter.send("newSession");
  EXPECT_EQ(waiter.readLine().value_or("(nothing)"), "HINT rank 1");
  waiter.close();
  EXPECT_TRUE(daemon.waitForOutput("Server::waitForService cancelled", milliseconds(5000)))
      << daemon.output();

  // The slot freed now goes to the next client, not to the connection that is gone.
  ASSERT_EQ(holder.command("closeSession"), Lines{"OK "});
  LineClient next = daemon.connectClient();
  ASSERT_EQ(next.command("setProtocol 3"), Lines{"OK "});
  EXPECT_EQ(next.command("newSession"), Lines{"OK "}) << daemon.output();
  // The holder's session and the one just opened, none for the vanished waiter.
  EXPECT_EQ(sessionDirs(daemon.spoolDir()).size(), held.size() + 1);
  EXPECT_EQ(daemon.stop(), 0) << daemon.errors();
}

}  // namespace
}  // namespace vz::test
