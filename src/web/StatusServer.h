// The status port: a thread that listens on statusPortNo and sends every browser that connects
// there on to the status page of the main port with a 301 answer. The redirect names the host the
// browser asked for only when that is a plain host name (letters, digits, "-" and ".", with an
// optional ":port"); any other Host header, or none, gives the server's own name, so no header
// can steer the Location to another site. Requests are served one after the other; a peer that
// does not finish its request head within the head time-out is dropped. A server given a
// StatusServerStop ends when that is stopped, so a reload can move the port or close it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "core/ServerSocket.h"
#include "core/String.h"
#include "core/Thread.h"
#include "web/HTTPRequest.h"

namespace vz {

class Socket;

// Ends a status server from another thread: stop() shuts its listening socket, which wakes the
// accept, and the thread ends. Stopping before the socket is bound or after the thread ended is
// harmless; a stopped server never serves again.
class StatusServerStop {
 public:
  void stop();
  bool stopped() const;

  // For the server thread: the socket it listens on (-1 when it lets go of it). False when the
  // server was stopped already and must end.
  bool listening(int fd);

 private:
  mutable std::mutex mutex_;  // guards both, so stop() never shuts a descriptor already closed
  bool stopped_ = false;
  int fd_ = -1;
};

struct StatusServerOptions {
  int port = 0;
  // Nothing: the server runs until the process ends.
  std::shared_ptr<StatusServerStop> stop;
  // The main port at the moment of a request (a reload may change it).
  std::function<int()> mainPort;
  HeadLimits head{8 * 1024, 10 * 1000};
  BindRetry binding;
};

class StatusServer : public Thread {
 public:
  using Options = StatusServerOptions;

  explicit StatusServer(Options options);

  // Listens and serves until the process ends or options.stop is stopped. A port that cannot be
  // bound is logged at level 1.
  void run() override;

  // Answers one connection; number counts the requests in the debug lines.
  void serve(Socket& socket, int number);

  // The Location of the redirect for a request's Host header.
  static String redirectUrl(const String& host, int mainPort, const String& ownName);
  // Letters, digits, "-" and "." (not empty, no ".."), optionally followed by ":" and digits.
  static bool isPlainHost(const String& host);
  // The machine's host name when it is plain, else the numeric address the peer connected to.
  static String ownName(Socket& socket);

 private:
  Options options_;
};

}  // namespace vz
