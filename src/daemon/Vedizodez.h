// The thread of one accepted connection. It owns the socket, waits a while for the first input and
// then gives the connection to the front door (a first line arrived) or straight to the client
// command interpreter (the client stayed silent). Every error of the connection ends here, logged.
#pragma once

#include <atomic>
#include <memory>

#include "core/Socket.h"
#include "core/Thread.h"

namespace vz {

class Vedizodez : public Thread {
 public:
  // How long a new connection may stay silent before it is served as a client session.
  static std::atomic<int> firstInputWaitMs;

  explicit Vedizodez(std::unique_ptr<Socket> socket);
  ~Vedizodez() override;

  void run() override;

  // Connection threads alive right now; the accept loop refuses connections above its bound.
  static int liveConnections();
  // Connection threads alive right now for one peer address, for the bound per peer.
  static int connectionsFrom(const String& peer);

 private:
  std::unique_ptr<Socket> socket_;
  String peer_;
};

// Runs the client command interpreter on socket until the client session ends.
void runClientProtocol(Socket& socket);

// The front door: decides from the first input whether the connection is a web request or a client
// session, and serves it. Defined with the HTTP server.
void serveFirstInput(Socket& socket);

}  // namespace vz
