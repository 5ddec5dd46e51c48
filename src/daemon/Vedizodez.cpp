#include "daemon/Vedizodez.h"

#include <exception>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/ServerPro.h"

namespace vz {

namespace {
std::atomic<int> connectionCount{0};
}

std::atomic<int> Vedizodez::firstInputWaitMs{10000};

Vedizodez::Vedizodez(std::unique_ptr<Socket> socket) : socket_(std::move(socket)) {
  connectionCount++;
}

Vedizodez::~Vedizodez() {
  socket_.reset();
  connectionCount--;
}

int Vedizodez::liveConnections() { return connectionCount.load(); }

void Vedizodez::run() {
  try {
    if (socket_->getReader()->waitForInput(firstInputWaitMs.load())) {
      serveFirstInput(*socket_);
    } else {
      runClientProtocol(*socket_);
    }
  } catch (const Exception& e) {
    log(1, "Exception: " + e.getMessage());
  } catch (const std::exception& e) {
    log(1, String::seed + "Catched: " + e.what());
  }
  Log::instance().debug("threads", "terminated");
}

void runClientProtocol(Socket& socket) {
  ServerPro server(socket);
  server.run();
  log(5, "~ServerPro()");
}

}  // namespace vz
