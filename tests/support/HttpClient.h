// Raw TCP helpers for the HTTP side in tests and benchmarks: connect to a local port, send bytes,
// read what comes back until the peer closes. Every read has a time-out.
#pragma once

#include <chrono>
#include <string>

namespace vz::test {

// A connected descriptor to 127.0.0.1:port, or -1.
int connectLoopback(int port);
// Everything the peer sends until it closes, or until the time-out.
std::string readAll(int fd, std::chrono::milliseconds timeout = std::chrono::seconds(15));
// Connects, sends bytes, returns the whole answer ("no connection" when connecting failed).
std::string httpExchange(int port, const std::string& bytes);

}  // namespace vz::test
