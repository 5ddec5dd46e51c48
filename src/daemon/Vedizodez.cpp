/*
 * Runs one accepted connection as a thread and keeps count of live connections, in total and per
 * peer. The constructor counts the connection in and the destructor counts it out, so the numbers
 * cover the object's whole life and not just run(). The total is atomic, while the per-peer map is
 * reached only under peersMutex.
 */
#include "daemon/Vedizodez.h"

#include <exception>
#include <map>
#include <mutex>

#include "core/Exception.h"
#include "core/Log.h"
#include "daemon/ServerPro.h"

namespace vz {

namespace {

std::atomic<int> connectionCount{0};
std::mutex peersMutex;
// Never destroyed: connection threads may still end after main returns, while the static
// destructors run.
std::map<String, int>& peerCounts = *new std::map<String, int>;

}  // namespace

std::atomic<int> Vedizodez::firstInputWaitMs{10000};

Vedizodez::Vedizodez(std::unique_ptr<Socket> socket)
    : socket_(std::move(socket)), peer_(socket_->getPeerName()) {
  connectionCount++;
  std::lock_guard<std::mutex> lock(peersMutex);
  peerCounts[peer_]++;
}

Vedizodez::~Vedizodez() {
  // The socket is closed before the counts fall, so a connection no longer counted holds no
  // socket.
  socket_.reset();
  connectionCount--;
  std::lock_guard<std::mutex> lock(peersMutex);
  // Erasing at zero keeps the map from growing with each address that ever connected.
  if (--peerCounts[peer_] <= 0) peerCounts.erase(peer_);
}

int Vedizodez::liveConnections() { return connectionCount.load(); }

int Vedizodez::connectionsFrom(const String& peer) {
  std::lock_guard<std::mutex> lock(peersMutex);
  auto it = peerCounts.find(peer);
  return it == peerCounts.end() ? 0 : it->second;
}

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
