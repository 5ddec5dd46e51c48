// setScheduler: argument checks, the change itself (as root), and the refusal of callers outside
// the helper's group and of other users' processes.
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "PrivilegedToolTest.h"

namespace vz::test {
namespace {

// A child that just waits, for the scheduler to be changed; killed at the end of the test.
class Sleeper {
 public:
  // With asNobody the child runs as the user nobody.
  explicit Sleeper(bool asNobody = false) {
    pid_ = fork();
    if (pid_ == 0) {
      if (asNobody && (setgid(kNobody) != 0 || setuid(kNobody) != 0)) _exit(1);
      pause();
      _exit(0);
    }
  }
  ~Sleeper() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  std::string pid() const { return std::to_string(pid_); }
  pid_t raw() const { return pid_; }

 private:
  pid_t pid_;
};

ToolResult setScheduler(const std::vector<std::string>& args) {
  std::vector<std::string> argv{toolPath("setScheduler")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv);
}

TEST(SetSchedulerTest, BadArgumentsAreRefused) {
  Sleeper child;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {{}, 2},
      {{child.pid(), "RR"}, 2},
      {{child.pid(), "RR", "97", "x"}, 2},
      {{"abc", "RR", "97"}, 2},
      {{"-5", "RR", "97"}, 2},
      {{"0", "RR", "97"}, 2},
      {{child.pid(), "FIFO", "97"}, 2},
      {{child.pid(), "rr", "97"}, 2},
      {{child.pid(), "RR", "97abc"}, 2},
      {{child.pid(), "RR", "100"}, 1},
      {{"999999999", "RR", "97"}, 1},
  };
  for (const Case& c : cases) {
    ToolResult r = setScheduler(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << r.err;
    EXPECT_FALSE(r.err.empty());
  }
  EXPECT_EQ(sched_getscheduler(child.raw()), SCHED_OTHER);
}

TEST(SetSchedulerTest, GivesTheProcessRoundRobin) {
  if (geteuid() != 0) GTEST_SKIP() << "real-time scheduling needs root";
  Sleeper child;
  ToolResult r = setScheduler({child.pid(), "RR", "97"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sched_getscheduler(child.raw()), SCHED_RR);
  sched_param param{};
  ASSERT_EQ(sched_getparam(child.raw(), &param), 0);
  EXPECT_EQ(param.sched_priority, 97);
}

TEST(SetSchedulerTest, ServesOnlyItsGroupAndTheCallersProcesses) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  Sleeper child;  // belongs to root
  TempDir dir;
  // Group root: nobody is not a member.
  std::string foreign = installCopy(dir, "setScheduler", 0, 0, 04755);
  ToolResult r = runAsNobody({foreign, child.pid(), "RR", "97"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("only root and the members of the group"), std::string::npos) << r.err;

  // nobody's own group owns the copy, but the process is root's.
  std::string own = installCopy(dir, "setScheduler", 0, kNobody, 04750);
  r = runAsNobody({own, child.pid(), "RR", "97"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("does not belong to the caller"), std::string::npos) << r.err;
  EXPECT_EQ(sched_getscheduler(child.raw()), SCHED_OTHER);

  // The same installed copy serves nobody's own process, with the rights set-user-id gives it.
  Sleeper own_child(true);
  struct stat proc {};
  for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < deadline; usleep(10000)) {
    if (stat(("/proc/" + own_child.pid()).c_str(), &proc) == 0 && proc.st_uid == kNobody) break;
  }
  ASSERT_EQ(proc.st_uid, kNobody);
  r = runAsNobody({own, own_child.pid(), "RR", "5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sched_getscheduler(own_child.raw()), SCHED_RR);
}

}  // namespace
}  // namespace vz::test
