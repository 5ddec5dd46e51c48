// Base class of every thread the daemon starts. A derived class overrides run(); start() runs it on
// a new detached thread, which deletes the object when run() returns. Every thread has a number
// that the log prints in each line; the thread that runs main has the process id.
#pragma once

#include <pthread.h>

namespace vz {

class Thread {
 public:
  Thread();
  virtual ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  // REQUIRES: the object was allocated with new. After start() returns true the creator must not
  // touch it again. Returns false when no thread could be created; the object is then still owned
  // by the caller.
  bool start();
  virtual void run() {}

  // The Thread object of the calling thread; safe to call from a signal handler.
  static Thread* currentThread();
  int getId() const { return id_; }
  // Called in the child after the daemon forks itself away from the terminal.
  static void forked(int newPid);
  static int liveCount();

 private:
  static void* startRoutine(void* self);

  pthread_t handle_;
  int id_;
};

}  // namespace vz
