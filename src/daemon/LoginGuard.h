// Slows down password guessing and account floods. Every failed login makes the next attempt of
// the same peer address and of the same user name wait: the first time for the base delay, then
// twice as long each further time, up to the longest delay; a success forgets the user's failures
// (not the peer's, which one's own account must not wipe), and failures older than the memory time
// are forgotten by themselves. While a peer has failures, its logins take turns a delay apart, also
// across parallel connections. New accounts (each of which sends a mail) are counted per peer
// within a window.
//
// One object serves the whole daemon; its methods lock one mutex and never sleep under it, so a
// waiting connection holds up no other.
#pragma once

#include <chrono>
#include <map>
#include <mutex>

#include "core/String.h"

namespace vz {

struct LoginGuardTiming {
  std::chrono::milliseconds baseDelay = std::chrono::seconds(1);
  std::chrono::milliseconds maxDelay = std::chrono::seconds(30);
  // A peer or user without a failure for this long starts again at the base delay.
  std::chrono::milliseconds memory = std::chrono::minutes(15);
  // New accounts one peer may make within accountWindow.
  int accountsPerPeer = 5;
  std::chrono::milliseconds accountWindow = std::chrono::hours(1);
};

class LoginGuard {
 public:
  using Clock = std::chrono::steady_clock;
  using Timing = LoginGuardTiming;

  explicit LoginGuard(Timing timing = Timing()) : timing_(timing) {}
  LoginGuard(const LoginGuard&) = delete;
  LoginGuard& operator=(const LoginGuard&) = delete;

  // The daemon's guard; its timing comes from the test hooks at start.
  static LoginGuard& instance();
  void setTiming(Timing timing);

  // How long a login of user from peer must wait before it is checked (zero when it may go now).
  std::chrono::milliseconds waitBeforeLogin(const String& peer, const String& user);
  // Records a failed login and returns how long its answer waits.
  std::chrono::milliseconds failed(const String& peer, const String& user);
  void succeeded(const String& peer, const String& user);

  // True, and counted, when peer may make another account now.
  bool mayCreateAccount(const String& peer);

 private:
  struct Failures {
    int count = 0;
    Clock::time_point last;
    Clock::time_point nextAllowed;
  };
  struct Accounts {
    int count = 0;
    Clock::time_point windowStart;
  };

  // REQUIRES: mutex_ held. Drops entries that are past memory, so the tables stay small.
  void forgetOld(Clock::time_point now);
  std::chrono::milliseconds delayFor(int failures) const;

  std::mutex mutex_;
  Timing timing_;
  std::map<String, Failures> peers_;
  std::map<String, Failures> users_;
  std::map<String, Accounts> accounts_;
};

}  // namespace vz
