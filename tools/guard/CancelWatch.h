// The cancel file of our helpers. The daemon stops a child with SIGTERM; when the child runs
// with other rights and the signal cannot reach it, the daemon leaves the empty file
// "Vyncancel-" + the child's pid in its cancel directory instead and names that directory in the
// child's environment (CANCELDIR). A helper that may run like that watches for the file and
// stops as the signal would have stopped it.
//
//   std::string file = vz::guard::cancelFileOf(getpid());   // before sanitizeProcess()
//   vz::guard::CancelWatch watch(file);                      // ends the process on a cancel
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vz::guard {

// CANCELDIR + "/Vyncancel-" + pid; empty when CANCELDIR is not set or not an absolute path.
std::string cancelFileOf(pid_t pid);

// Whether the cancel file at path is there, as far as the user who started the program can see.
bool cancelFilePresent(const std::string& path);

// Ends the process as SIGTERM does, even when SIGTERM is ignored or blocked.
[[noreturn]] void endAsTerminated();

class CancelWatch {
 public:
  // Looks for path every poll interval on a thread of its own and calls onCancel there once,
  // when the file appears. An empty path watches nothing.
  explicit CancelWatch(std::string path, std::function<void()> onCancel = endAsTerminated,
                       std::chrono::milliseconds poll = std::chrono::milliseconds(100));
  ~CancelWatch();
  CancelWatch(const CancelWatch&) = delete;
  CancelWatch& operator=(const CancelWatch&) = delete;

 private:
  void watch();

  const std::string path_;
  const std::function<void()> onCancel_;
  const std::chrono::milliseconds poll_;
  std::mutex mutex_;
  std::condition_variable stop_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace vz::guard
