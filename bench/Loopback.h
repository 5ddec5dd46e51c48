// The bare loops the benchmarks measure against: a TCP server on 127.0.0.1, on a port the kernel
// chose, that accepts one connection after the other on its own thread and hands each to a
// function of the benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

class BareLoop {
 public:
  // serve gets each accepted connection and whether the loop is stopping; the loop closes the
  // connection when serve returns.
  using Serve = std::function<void(int connection, const std::atomic<bool>& stopping)>;

  explicit BareLoop(Serve serve) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd_, 5) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    address_ = address;
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~BareLoop() {
    stopping_ = true;
    if (thread_.joinable()) {
      int wake = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);  // unblocks accept
      ::connect(wake, reinterpret_cast<const sockaddr*>(&address_), sizeof address_);
      thread_.join();
      ::close(wake);
    }
    ::close(fd_);
  }
  BareLoop(const BareLoop&) = delete;
  BareLoop& operator=(const BareLoop&) = delete;

  // -1 when the loop could not listen.
  int port() const { return port_; }

 private:
  void run() {
    while (!stopping_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      if (!stopping_) serve_(c, stopping_);
      ::close(c);
    }
  }

  Serve serve_;
  int fd_ = -1;
  int port_ = -1;
  sockaddr_in address_{};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};
