#include <gtest/gtest.h>

#include "daemon/LoginGuard.h"

namespace vz {
namespace {

using std::chrono::milliseconds;

LoginGuard::Timing fastTiming() {
  LoginGuard::Timing t;
  t.baseDelay = milliseconds(10);
  t.maxDelay = milliseconds(70);
  t.accountsPerPeer = 2;
  return t;
}

TEST(LoginGuardTest, DelaysDoubleUpToTheLongestPerPeerAndPerUser) {
  LoginGuard guard(fastTiming());
  EXPECT_EQ(guard.waitBeforeLogin("10.0.0.1", "alice"), milliseconds(0));
  const long expected[] = {10, 20, 40, 70, 70};
  for (long delay : expected) EXPECT_EQ(guard.failed("10.0.0.1", "alice"), milliseconds(delay));
  // The user's failures follow the user to another address, the peer's to another name.
  EXPECT_GT(guard.waitBeforeLogin("10.0.0.2", "alice"), milliseconds(0));
  EXPECT_GT(guard.waitBeforeLogin("10.0.0.1", "bob"), milliseconds(0));
  EXPECT_EQ(guard.waitBeforeLogin("10.0.0.2", "bob"), milliseconds(0));
  // Another peer's first failure for a guessed name counts that name's failures too.
  EXPECT_EQ(guard.failed("10.0.0.3", "alice"), milliseconds(70));
  // A success forgets the user's failures, not the peer's.
  guard.succeeded("10.0.0.1", "alice");
  EXPECT_EQ(guard.failed("10.0.0.4", "alice"), milliseconds(10));
  EXPECT_EQ(guard.failed("10.0.0.1", "carol"), milliseconds(70));
}

TEST(LoginGuardTest, ParallelLoginsOfAPeerWithFailuresTakeTurns) {
  LoginGuard::Timing timing;
  timing.baseDelay = std::chrono::seconds(10);
  timing.maxDelay = std::chrono::seconds(40);
  LoginGuard guard(timing);
  guard.failed("10.0.0.1", "alice");
  guard.failed("10.0.0.1", "bob");
  // Three connections of the peer ask at once, for names without failures of their own: each
  // waits a whole delay (20 s after two failures) longer than the one before it.
  milliseconds first = guard.waitBeforeLogin("10.0.0.1", "carol");
  milliseconds second = guard.waitBeforeLogin("10.0.0.1", "dave");
  milliseconds third = guard.waitBeforeLogin("10.0.0.1", "erin");
  EXPECT_GT(first, milliseconds(15000));
  EXPECT_GT(second, first + milliseconds(15000));
  EXPECT_GT(third, second + milliseconds(15000));
  // A failure meanwhile does not move the peer's next turn forward.
  guard.failed("10.0.0.1", "carol");
  EXPECT_GT(guard.waitBeforeLogin("10.0.0.1", "frank"), third + milliseconds(15000));
  // Another address is not held up by them.
  EXPECT_EQ(guard.waitBeforeLogin("10.0.0.2", "grace"), milliseconds(0));
}

TEST(LoginGuardTest, NewAccountsPerPeerAreCounted) {
  LoginGuard guard(fastTiming());
  EXPECT_TRUE(guard.mayCreateAccount("10.0.0.1"));
  EXPECT_TRUE(guard.mayCreateAccount("10.0.0.1"));
  EXPECT_FALSE(guard.mayCreateAccount("10.0.0.1"));
  EXPECT_TRUE(guard.mayCreateAccount("10.0.0.2"));
}

}  // namespace
}  // namespace vz
