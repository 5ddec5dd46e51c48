/*
 * Binds the status port and answers connections with a redirect, one at a time on the thread that
 * executes run(). run() binds, hands the descriptor to the stop handle, then loops over accept and
 * serve(), which builds the Location from the Host header or the machine's own name. The stop flag
 * and descriptor share one mutex, because stop() may come before the bind, during an accept or
 * after the loop.
 */
#include "web/StatusServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "web/HTTPResponse.h"

namespace vz {

void StatusServerStop::stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Flag and shutdown share one lock, so the accept this wakes finds stopped() true and the loop
  // ends instead of retrying. Before the bind there is no descriptor, and the flag alone makes
  // listening() return false.
  stopped_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

bool StatusServerStop::stopped() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return stopped_;
}

bool StatusServerStop::listening(int fd) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Storing and testing under one lock leaves no gap: an earlier stop() is reported here, a later
  // one finds the descriptor.
  fd_ = fd;
  return !stopped_;
}

StatusServer::StatusServer(Options options) : options_(std::move(options)) {}

bool StatusServer::isPlainHost(const String& host) {
  std::string_view h = host.view();
  size_t colon = h.find(':');
  std::string_view name = h.substr(0, colon);
  if (name.empty() || name.find("..") != std::string_view::npos) return false;
  for (char c : name) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  if (colon == std::string_view::npos) return true;
  std::string_view port = h.substr(colon + 1);
  // Only the form counts: "burner:" fails, while "burner:99999" passes, as redirectUrl cuts the
  // port off anyway.
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

String StatusServer::redirectUrl(const String& host, int mainPort, const String& ownName) {
  String name = isPlainHost(host) ? host : ownName;
  int colon = name.indexOf(':');
  if (colon >= 0) name = name.substring(0, colon);
  return String::seed + "http://" + name + ":" + mainPort + "/status.html";
}

String StatusServer::ownName(Socket& socket) {
  char name[256];
  if (gethostname(name, sizeof name) == 0) {
    // gethostname need not terminate a name it had to cut.
    name[sizeof name - 1] = '\0';
    if (isPlainHost(name) && String(name).indexOf(':') < 0) return name;
  }
  sockaddr_in address{};
  socklen_t size = sizeof address;
  char text[INET_ADDRSTRLEN];
  if (getsockname(socket.getFd(), reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      address.sin_family == AF_INET && inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) {
    return text;
  }
  return "localhost";
}

void StatusServer::serve(Socket& socket, int number) {
  Log::instance().debug("StatusServer", "Status-Request %d accepted", number);
  MarkableReader* reader = socket.getReader();
  if (!reader) throw Exception("StatusServer: connection has no reader");
  HTTPRequest request(*reader, options_.head);
  auto response = HTTPResponse::movedPermanently(
      redirectUrl(request.getHost(), options_.mainPort(), ownName(socket)));
  PrintWriter writer(socket.getFd());
  response->write(writer);
  writer.close();
  Log::instance().debug("StatusServer", "Status-Request %d terminated", number);
}

void StatusServer::run() {
  Log::instance().debug("StatusServer", "started");
  std::unique_ptr<ServerSocket> server;
  try {
    server = std::make_unique<ServerSocket>(options_.port, options_.binding);
  } catch (const Exception& e) {
    log(1, "StatusServer: " + e.getMessage());
    return;
  }
  StatusServerStop* stop = options_.stop.get();
  if (stop && !stop->listening(server->getFd())) return;
  for (int number = 1;; number++) {
    std::unique_ptr<Socket> socket;
    try {
      socket = server->accept();
    } catch (const Exception& e) {
      // A shutdown makes accept fail too; the flag tells it from an error worth retrying.
      if (stop && stop->stopped()) break;
      // Out of descriptors, most likely: try again when some may be free.
      Log::instance().debug("StatusServer", "Exception: %s", e.getMessage().bytes());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    // A connection accepted just as stop() came is dropped unanswered.
    if (stop && stop->stopped()) break;
    try {
      serve(*socket, number);
    } catch (const Exception& e) {
      // A failed request costs only its own connection; the loop goes on.
      Log::instance().debug("StatusServer", "Exception: %s", e.getMessage().bytes());
    }
  }
  // The descriptor is closed with the server socket; stop() must not shut it after that.
  if (stop) stop->listening(-1);
  Log::instance().debug("StatusServer", "stopped");
}

}  // namespace vz
