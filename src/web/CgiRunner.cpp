/*
 * One deadline, taken at construction, covers both the exchange in run and the wait in finish. A
 * single poll loop feeds the body and reads the output side by side, because doing one after the
 * other could leave both processes blocked on full pipes. Bytes are added to a counter shared by
 * all runs before they are kept, and to the run's own tally, which the destructor gives back.
 */
#include "web/CgiRunner.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "core/Log.h"

namespace vz {

namespace {

using Clock = std::chrono::steady_clock;

// Bytes of CGI output held by all runs; each run takes its bytes before it keeps them and gives
// them back when its answer is gone.
std::atomic<int64_t> cgiBytesHeld{0};

}  // namespace

CgiRun::CgiRun(const String& program, std::vector<std::string> environment, const String& name,
               const CgiLimits& limits)
    : process_(program), name_(name), limits_(limits), deadline_(Clock::now() + limits.timeout) {
  process_.setEnvironment(std::move(environment));
  process_.discardStderr();
  process_.start();
}

CgiRun::~CgiRun() {
  process_.kill();
  cgiBytesHeld.fetch_sub(taken_);
}

int64_t CgiRun::bytesHeld() { return cgiBytesHeld.load(); }

bool CgiRun::take(int64_t n) {
  int64_t held = cgiBytesHeld.load();
  // A failed exchange reloads held, so the limit is tested again against the fresh total and two
  // runs cannot both take the last free bytes.
  do {
    if (held + n > limits_.maxTotalBytes) return false;
  } while (!cgiBytesHeld.compare_exchange_weak(held, held + n));
  taken_ += n;
  return true;
}

bool CgiRun::run(const std::string& body) {
  answer_ = "HTTP/1.0 200 OK\n";
  bool refused = !take(static_cast<int64_t>(answer_.size()));
  size_t fed = 0;
  if (body.empty()) process_.closeStdin();
  char chunk[16384];
  while (!refused) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left.count() <= 0) {
      log(1, "POST2 " + name_ + ": program timed out");
      process_.kill();
      break;
    }
    bool feeding = process_.getStdinFd() >= 0;
    pollfd fds[2] = {{process_.getStdoutFd(), POLLIN, 0}, {process_.getStdinFd(), POLLOUT, 0}};
    int count = feeding ? 2 : 1;
    int ready = poll(fds, count, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (feeding && (fds[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = process_.writeStdin(body.data() + fed, body.size() - fed);
      if (n > 0) fed += static_cast<size_t>(n);
      // A write error ends the feeding but not the run: a program that no longer reads its input
      // may still deliver an answer.
      if (n < 0 && errno != EAGAIN && errno != EINTR) fed = body.size();
      if (fed >= body.size()) process_.closeStdin();
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(process_.getStdoutFd(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      // The status line counts as output: with a limit of 100 its 16 bytes leave room for 84, so a
      // chunk of 90 keeps 84 and stops the program, while exactly 84 is not cut.
      int64_t room = limits_.maxOutputBytes - static_cast<int64_t>(answer_.size());
      int64_t keep = std::min<int64_t>(n, std::max<int64_t>(room, 0));
      if (!take(keep)) {
        refused = true;
        break;
      }
      answer_.append(chunk, static_cast<size_t>(keep));
      if (n > room) {
        log(1, String::seed + "POST2 " + name_ + ": output cut at " +
                   static_cast<long long>(limits_.maxOutputBytes) + " bytes");
        process_.kill();
        break;
      }
    }
  }
  if (!refused) return true;
  log(1, String::seed + "POST2 " + name_ + ": refused, CGI answers hold " +
             static_cast<long long>(limits_.maxTotalBytes) + " bytes");
  process_.kill();
  // Swapping releases the buffer itself, and zeroing taken_ below keeps the destructor from
  // subtracting the same bytes twice.
  std::string().swap(answer_);
  cgiBytesHeld.fetch_sub(taken_);
  taken_ = 0;
  return false;
}

void CgiRun::finish() {
  while (!process_.hasEnded() && Clock::now() < deadline_) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  process_.kill();
  process_.getResult();
}

}  // namespace vz
