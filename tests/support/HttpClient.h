// Raw TCP helpers for the HTTP side in tests and benchmarks: connect to a local port, send bytes,
// read what comes back until the peer closes, and take the answer apart. Every read has a
// time-out.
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

// The parts of a whole answer: its status line, its head (up to and with the empty line; the
// whole answer when there is none) and its body (what follows the empty line).
inline std::string statusLine(const std::string& answer) {
  return answer.substr(0, answer.find("\r\n"));
}
inline std::string headOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? answer : answer.substr(0, at + 4);
}
inline std::string bodyOf(const std::string& answer) {
  size_t at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

}  // namespace vz::test
