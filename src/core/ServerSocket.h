// The daemon's listening TCP socket on all local IPv4 addresses. Binding is retried for a while, so
// a restart right after a stop waits for the old connections to let go of the port.
#pragma once

#include <chrono>
#include <memory>

#include "core/Socket.h"
#include "core/UniqueFd.h"

namespace vz {

// How often and how far apart binding the port is tried.
struct BindRetry {
  int attempts = 600;
  std::chrono::milliseconds pause = std::chrono::seconds(1);
};

class ServerSocket {
 public:
  using Binding = BindRetry;

  // Throws "socket() failed", "cannot bind socket to port <port>" after the last failed attempt,
  // or "listen() failed". Port 0 takes any free port (see getLocalPort).
  explicit ServerSocket(int port, Binding binding = Binding());
  ServerSocket(const ServerSocket&) = delete;
  ServerSocket& operator=(const ServerSocket&) = delete;

  // Waits for the next connection. Throws "accept() failed on port <port>"; the caller logs that
  // and pauses before it accepts again.
  std::unique_ptr<Socket> accept(Socket::Closing closing = Socket::Closing());

  int getPort() const { return port_; }
  // The port actually bound, which differs from getPort() only for port 0.
  int getLocalPort() const;
  int getFd() const { return fd_.get(); }

 private:
  int port_;
  UniqueFd fd_;
};

}  // namespace vz
