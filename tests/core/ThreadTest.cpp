#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "CapturedLog.h"
#include "core/Log.h"
#include "core/Thread.h"

namespace vz {
namespace {

// Records what the thread saw of itself and when its object went away.
struct Probe {
  std::atomic<bool> ran{false};
  std::atomic<bool> destroyed{false};
  std::atomic<bool> destroyedOnOwnThread{false};
  std::atomic<int> idInRun{0};
  std::atomic<bool> currentWasSelf{false};
};

class ProbeThread : public Thread {
 public:
  explicit ProbeThread(Probe* probe) : probe_(probe) {}
  ~ProbeThread() override {
    probe_->destroyedOnOwnThread = pthread_equal(pthread_self(), runner_) != 0;
    probe_->destroyed = true;
  }
  void run() override {
    runner_ = pthread_self();
    probe_->idInRun = getId();
    probe_->currentWasSelf = Thread::currentThread() == this;
    probe_->ran = true;
  }

 private:
  Probe* probe_;
  pthread_t runner_{};
};

// Polls until done() holds; false when it still does not after half a minute.
bool eventually(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done() && std::chrono::steady_clock::now() < deadline) usleep(5000);
  return done();
}

bool waitFor(const std::atomic<bool>& flag) {
  return eventually([&] { return flag.load(); });
}

TEST(ThreadTest, MainThreadHasTheProcessId) {
  ASSERT_NE(Thread::currentThread(), nullptr);
  EXPECT_EQ(Thread::currentThread()->getId(), getpid());
}

TEST(ThreadTest, IdsFollowTheOrderOfConstruction) {
  Probe first, second;
  auto* a = new ProbeThread(&first);
  auto* b = new ProbeThread(&second);
  int idA = a->getId();
  EXPECT_GT(idA, getpid());
  EXPECT_EQ(b->getId(), idA + 1);
  ASSERT_TRUE(b->start());
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(waitFor(first.destroyed));
  ASSERT_TRUE(waitFor(second.destroyed));
  // Threads share the process id here, so each keeps the number it was given.
  EXPECT_EQ(first.idInRun, idA);
  EXPECT_EQ(second.idInRun, idA + 1);
}

TEST(ThreadTest, StartedThreadDeletesItselfOnItsOwnThread) {
  int before = Thread::liveCount();
  Probe probe;
  auto* t = new ProbeThread(&probe);
  EXPECT_EQ(Thread::liveCount(), before + 1);
  ASSERT_TRUE(t->start());
  ASSERT_TRUE(waitFor(probe.destroyed));
  EXPECT_TRUE(probe.ran);
  EXPECT_TRUE(probe.currentWasSelf);
  EXPECT_TRUE(probe.destroyedOnOwnThread);
  EXPECT_TRUE(eventually([&] { return Thread::liveCount() == before; }));
  EXPECT_EQ(Thread::liveCount(), before);
  EXPECT_EQ(Thread::currentThread()->getId(), getpid());
}

// A thread that logs from its destructor, as connection threads do when they close.
class LoggingThread : public Thread {
 public:
  explicit LoggingThread(std::atomic<bool>* done) : done_(done) {}
  ~LoggingThread() override {
    log(1, "closing thread");
    *done_ = true;
  }

 private:
  std::atomic<bool>* done_;
};

TEST(ThreadTest, DestructorLogsWithTheThreadsNumber) {
  test::CapturedLog captured;
  std::atomic<bool> done{false};
  auto* t = new LoggingThread(&done);
  char stamp[16];
  snprintf(stamp, sizeof stamp, " T%05d L1 ", t->getId());
  ASSERT_TRUE(t->start());
  ASSERT_TRUE(waitFor(done));
  std::string text = captured.text();
  EXPECT_NE(text.find(std::string(stamp) + "closing thread"), std::string::npos) << text;
}

TEST(ThreadTest, ForkedChildRenumbersItsMainThread) {
  // Threads of earlier tests may still be finishing.
  eventually([] { return Thread::liveCount() == 1; });
  ASSERT_EQ(Thread::liveCount(), 1) << "another Thread object is alive";
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Thread* before = Thread::currentThread();
    bool wasParentId = before != nullptr && before->getId() == getppid();
    Thread::forked(getpid());
    Thread* after = Thread::currentThread();
    bool renumbered = after != nullptr && after->getId() == getpid();
    // The next thread counts on from the new process id.
    Probe probe;
    ProbeThread next(&probe);
    bool nextId = next.getId() == getpid() + 1;
    _exit(wasParentId && renumbered && nextId && Thread::liveCount() == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(Thread::currentThread()->getId(), getpid());
}

}  // namespace
}  // namespace vz
