// The ports the test support hands out: each is kept from the other test processes while it is in
// use, and its lock file goes away with it, so a busy machine's temporary directory does not fill
// with one file for every port a test ever used.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

// True when another open file of path can take its lock, as another test process would try.
bool lockable(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool taken = flock(fd, LOCK_EX | LOCK_NB) == 0;
  ::close(fd);
  return taken;
}

// True when the lock file is this user's own. Another user's file in the sticky directory (left
// by a build of before its removal, or by a process that ended by a crash) is used as it is and
// stays: the checks of its removal take a port whose file this user made.
bool ownFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

constexpr int kAttempts = 50;

TEST(TestPorts, AFixturesPortIsLockedWhileItLivesAndItsLockFileGoesWithIt) {
  std::string path;
  for (int attempt = 0; attempt < kAttempts && path.empty(); attempt++) {
    DaemonFixture daemon;
    ASSERT_GT(daemon.port(), 0);
    std::string file = DaemonFixture::portLockFile(daemon.port());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_FALSE(lockable(file));
    if (ownFile(file)) path = file;
  }
  ASSERT_FALSE(path.empty()) << "no port with a lock file of this user's own";
  EXPECT_FALSE(fs::exists(path));
}

// A port freePort handed out for a test's own use is kept until the process ends; its lock file
// is removed then. The process here is a forked child that ends through exit().
TEST(TestPorts, APortHeldToTheEndLeavesNoLockFileWhenTheProcessExits) {
  int pipeEnds[2];
  ASSERT_EQ(::pipe(pipeEnds), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeEnds[0]);
    int port = DaemonFixture::freePort();
    for (int attempt = 1; attempt < kAttempts && port > 0; attempt++) {
      if (ownFile(DaemonFixture::portLockFile(port))) break;
      port = DaemonFixture::freePort();
    }
    bool locked = port > 0 && ownFile(DaemonFixture::portLockFile(port)) &&
                  !lockable(DaemonFixture::portLockFile(port));
    ssize_t written = ::write(pipeEnds[1], &port, sizeof port);
    std::exit(locked && written == sizeof port ? 0 : 1);
  }
  ::close(pipeEnds[1]);
  int port = -1;
  ssize_t got = ::read(pipeEnds[0], &port, sizeof port);
  ::close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof port));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's port was not locked while it ran";
  EXPECT_FALSE(fs::exists(DaemonFixture::portLockFile(port)));
}

}  // namespace
}  // namespace vz::test
