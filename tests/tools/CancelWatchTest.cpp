// The cancel file of our helpers: where a helper looks for it, the watch that calls back once the
// file appears, and the verifiers (Ziruruzuv and the simulator's) stopping through it while they
// hang on a drive and ignore SIGTERM, as a verifier the daemon's signal cannot reach.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "CancelWatch.h"
#include "ToolRun.h"

namespace vz::test {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_.empty()) {
      unsetenv(name_);
    } else {
      setenv(name_, old_.c_str(), 1);
    }
  }

 private:
  const char* name_;
  std::string old_;
};

TEST(CancelFile, NamedAfterThePidInTheDirectoryFromTheEnvironment) {
  const struct {
    const char* dir;
    std::string path;
  } cases[] = {
      {"/var/log/vz/cancel", "/var/log/vz/cancel/Vyncancel-4711"},
      {"/var/log/vz/cancel//", "/var/log/vz/cancel/Vyncancel-4711"},
      {"relative/cancel", ""},
      {"", ""},
      {nullptr, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env("CANCELDIR", c.dir);
    EXPECT_EQ(guard::cancelFileOf(4711), c.path) << (c.dir ? c.dir : "(unset)");
  }
}

TEST(CancelFile, TheWatchCallsBackOnceWhenTheFileAppears) {
  TempDir dir;
  std::string file = dir / "Vyncancel-1";
  std::atomic<int> calls{0};
  {
    guard::CancelWatch watch(
        file, [&] { calls++; }, milliseconds(5));
    std::ofstream(file).close();
    auto deadline = steady_clock::now() + std::chrono::seconds(20);
    while (calls == 0 && steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_EQ(calls, 1);
  }
  EXPECT_EQ(calls, 1);

  // Without the file the watch ends with its owner and never calls.
  unlink(file.c_str());
  std::atomic<int> none{0};
  {
    guard::CancelWatch watch(
        file, [&] { none++; }, milliseconds(5));
  }
  EXPECT_EQ(none, 0);
}

// The privileged helper watches a file in a directory its caller names, while its effective user
// is root. The look must use the caller's own rights, or the helper ending would tell the caller
// which paths exist in directories it may not search.
TEST(CancelFile, IsLookedForWithTheRightsOfTheUserWhoStartedTheProgram) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run with another real user";
  constexpr uid_t kNobody = 65534;
  TempDir dir;
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((dir / "open").c_str(), 0755), 0);
  std::ofstream(dir / "open/Vyncancel-1").close();
  std::ofstream(dir / "locked/Vyncancel-1").close();

  // In the child the real user is nobody and the effective one root, as in a set-user-id helper
  // that nobody started. Exit status 1: the file was seen; 2: the set-up failed.
  auto seenAsNobody = [](const std::string& path) {
    pid_t pid = fork();
    if (pid == 0) {
      if (setresuid(kNobody, 0, 0) != 0) _exit(2);
      _exit(guard::cancelFilePresent(path) ? 1 : 0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  if (seenAsNobody(dir / "open/Vyncancel-1") != 1) {
    GTEST_SKIP() << "the temporary directory " << dir.path() << " is not open to other users";
  }
  const struct {
    const char* relative;
    int seen;
  } cases[] = {
      {"open/Vyncancel-1", 1},
      {"open/Vyncancel-2", 0},
      {"locked/Vyncancel-1", 0},
      {"locked/../open/Vyncancel-1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seenAsNobody(dir / c.relative), c.seen) << c.relative;
  }
}

// A verifier whose disc is a FIFO nobody writes hangs in its open, as on a drive that does not
// answer. It ignores SIGTERM, so only its cancel file can stop it; it does, as the signal would.
TEST(CancelFile, AHangingVerifierStopsThroughIt) {
  for (const char* name : {"Ziruruzuv", "Ziruruzuv-dummy"}) {
    SCOPED_TRACE(name);
    TempDir dir;
    std::string cancelDir = dir / "cancel";
    std::string fifo = dir / "drive";
    std::string tree = dir / "tree";
    writeFile(tree + "/a.txt", "a\n");
    ASSERT_EQ(mkdir(cancelDir.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string program = toolPath(name);
    std::string drives = dir / "drives";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGTERM, SIG_IGN);
      setenv("CANCELDIR", cancelDir.c_str(), 1);
      setenv("DRIVESIM_DIR", drives.c_str(), 1);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 0);
      dup2(null, 1);
      execl(program.c_str(), program.c_str(), tree.c_str(), fifo.c_str(), nullptr);
      _exit(127);
    }
    std::ofstream(cancelDir + "/Vyncancel-" + std::to_string(pid)).close();
    int status = waitForEnd(pid, std::chrono::seconds(60));
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

}  // namespace
}  // namespace vz::test
