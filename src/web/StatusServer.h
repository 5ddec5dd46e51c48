// The status port: a thread that listens on statusPortNo and sends every browser that connects
// there on to the status page of the main port with a 301 answer. The redirect names the host the
// browser asked for only when that is a plain host name (letters, digits, "-" and ".", with an
// optional ":port"); any other Host header, or none, gives the server's own name, so no header
// can steer the Location to another site. Requests are served one after the other; a peer that
// does not finish its request head within the head time-out is dropped.
#pragma once

#include <functional>

#include "core/ServerSocket.h"
#include "core/String.h"
#include "core/Thread.h"
#include "web/HTTPRequest.h"

namespace vz {

class Socket;

struct StatusServerOptions {
  int port = 0;
  // The main port at the moment of a request (a reload may change it).
  std::function<int()> mainPort;
  HeadLimits head{8 * 1024, 10 * 1000};
  BindRetry binding;
};

class StatusServer : public Thread {
 public:
  using Options = StatusServerOptions;

  explicit StatusServer(Options options);

  // Listens and serves until the process ends. A port that cannot be bound is logged at level 1.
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
