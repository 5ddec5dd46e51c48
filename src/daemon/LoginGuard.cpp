#include "daemon/LoginGuard.h"

#include <algorithm>

namespace vz {

namespace {

using std::chrono::duration_cast;
using std::chrono::milliseconds;

template <typename Map, typename Old>
void eraseIf(Map& map, Old old) {
  // erase() returns the following entry, so the loop never steps from an erased one.
  for (auto it = map.begin(); it != map.end();) {
    it = old(it->second) ? map.erase(it) : std::next(it);
  }
}

}  // namespace

LoginGuard& LoginGuard::instance() {
  static LoginGuard& guard = *new LoginGuard;  // outlives every connection thread
  return guard;
}

void LoginGuard::setTiming(Timing timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  timing_ = timing;
}

milliseconds LoginGuard::delayFor(int failures) const {
  milliseconds delay = timing_.baseDelay;
  // By default failures 1 to 5 give 1, 2, 4, 8 and 16 seconds, and the sixth is cut from 32 to 30.
  // Stopping at maxDelay keeps a large count from overflowing.
  for (int i = 1; i < failures && delay < timing_.maxDelay; i++) delay *= 2;
  return std::min(delay, timing_.maxDelay);
}

void LoginGuard::forgetOld(Clock::time_point now) {
  auto stale = [&](const Failures& f) { return now - f.last > timing_.memory; };
  eraseIf(peers_, stale);
  eraseIf(users_, stale);
  eraseIf(accounts_,
          [&](const Accounts& a) { return now - a.windowStart > timing_.accountWindow; });
}

milliseconds LoginGuard::waitBeforeLogin(const String& peer, const String& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  forgetOld(now);
  Clock::time_point until = now;
  auto peerFailures = peers_.find(peer);
  if (peerFailures != peers_.end()) until = std::max(until, peerFailures->second.nextAllowed);
  if (auto it = users_.find(user); it != users_.end())
    until = std::max(until, it->second.nextAllowed);
  // The logins of a peer with failures take turns: this one keeps the peer's next one a delay
  // behind it, so that parallel connections of one address do not all try at the same moment.
  if (peerFailures != peers_.end()) {
    peerFailures->second.nextAllowed = until + delayFor(peerFailures->second.count);
  }
  return duration_cast<milliseconds>(until - now);
}

milliseconds LoginGuard::failed(const String& peer, const String& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  forgetOld(now);
  milliseconds delay{0};
  for (Failures* f : {&peers_[peer], &users_[user]}) {
    f->count++;
    f->last = now;
    // Never earlier than a turn another waiting login of the peer has already taken.
    f->nextAllowed = std::max(f->nextAllowed, now + delayFor(f->count));
    delay = std::max(delay, delayFor(f->count));
  }
  return delay;
}

void LoginGuard::succeeded(const String& peer, const String& user) {
  // The peer's failures stay: a guesser who also owns an account must not wipe them with it.
  (void)peer;
  std::lock_guard<std::mutex> lock(mutex_);
  users_.erase(user);
}

bool LoginGuard::mayCreateAccount(const String& peer) {
  std::lock_guard<std::mutex> lock(mutex_);
  Clock::time_point now = Clock::now();
  forgetOld(now);
  Accounts& a = accounts_[peer];
  // The window runs from the first account and does not slide; once it is over, forgetOld() drops
  // the entry and counting restarts. Refused attempts are not counted.
  if (a.count == 0) a.windowStart = now;
  if (a.count >= timing_.accountsPerPeer) return false;
  a.count++;
  return true;
}

}  // namespace vz
