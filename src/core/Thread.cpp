#include "core/Thread.h"

#include <unistd.h>

#include <mutex>

namespace vz {

namespace {

// The class-wide state. It is built on first use, so a Thread made during static initialisation of
// another file still gets a sound number, and it is never destroyed, so threads still running while
// the process exits find it intact.
struct ThreadState {
  std::mutex mutex;
  int liveCount = 0;
  int nextId = 0;
  Thread* mainRecord = nullptr;
};

ThreadState& state() {
  static ThreadState* const s = [] {
    auto* created = new ThreadState;
    created->nextId = static_cast<int>(getpid());
    return created;
  }();
  return *s;
}

// One slot per thread. initial-exec TLS is a plain load from the thread pointer, so reading it is
// safe inside a signal handler.
thread_local Thread* current __attribute__((tls_model("initial-exec"))) = nullptr;

void makeMainRecord() {
  ThreadState& s = state();
  s.mainRecord = new Thread;
  current = s.mainRecord;
}

// The thread that runs main has a record from before main on.
const bool mainRecordMade = (makeMainRecord(), true);

}  // namespace

Thread::Thread() : handle_(pthread_self()) {
  ThreadState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  ++s.liveCount;
  id_ = s.nextId++;
}

Thread::~Thread() {
  ThreadState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  --s.liveCount;
}

bool Thread::start() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // The new thread writes handle_ itself; the creator must not touch the object once it runs.
  pthread_t handle;
  int rc = pthread_create(&handle, &attr, &Thread::startRoutine, this);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void* Thread::startRoutine(void* self) {
  auto* thread = static_cast<Thread*>(self);
  current = thread;
  thread->handle_ = pthread_self();
  // Thread libraries that give every thread its own process id show that id in the log instead.
  int pid = static_cast<int>(getpid());
  Thread* mainRecord = state().mainRecord;
  if (mainRecord != nullptr && pid != mainRecord->getId()) thread->id_ = pid;
  thread->run();
  // The destructor still runs as this thread: what it logs carries the thread's number.
  delete thread;
  current = nullptr;
  return nullptr;
}

Thread* Thread::currentThread() { return current; }

void Thread::forked(int newPid) {
  ThreadState& s = state();
  Thread* old = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.liveCount != 1 || s.mainRecord == nullptr || s.mainRecord->getId() == newPid) return;
    old = s.mainRecord;
    s.mainRecord = nullptr;
  }
  delete old;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.nextId = newPid;
  }
  makeMainRecord();
}

int Thread::liveCount() {
  ThreadState& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.liveCount;
}

}  // namespace vz
