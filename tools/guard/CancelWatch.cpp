#include "CancelWatch.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace vz::guard {

std::string cancelFileOf(pid_t pid) {
  const char* dir = std::getenv("CANCELDIR");
  if (dir == nullptr || dir[0] != '/') return "";
  std::string path(dir);
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path + "/Vyncancel-" + std::to_string(static_cast<long>(pid));
}

bool cancelFilePresent(const std::string& path) {
  // access() looks with the real user and group, not with the effective root of a set-user-id
  // helper: the caller names the directory, and must not learn from the helper ending which paths
  // exist in directories it may not search.
  return access(path.c_str(), F_OK) == 0;
}

void endAsTerminated() {
  // An ignored SIGTERM would be dropped and a blocked one left pending, so both are undone before
  // raise; 143 is the fallback exit status.
  signal(SIGTERM, SIG_DFL);
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_UNBLOCK, &term, nullptr);
  raise(SIGTERM);
  _exit(128 + SIGTERM);
}

CancelWatch::CancelWatch(std::string path, std::function<void()> onCancel,
                         std::chrono::milliseconds poll)
    : path_(std::move(path)), onCancel_(std::move(onCancel)), poll_(poll) {
  if (!path_.empty()) thread_ = std::thread([this] { watch(); });
}

CancelWatch::~CancelWatch() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  stop_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void CancelWatch::watch() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (cancelFilePresent(path_)) {
      lock.unlock();
      onCancel_();
      return;
    }
    stop_.wait_for(lock, poll_, [this] { return stopping_; });
  }
}

}  // namespace vz::guard
