/*
 * The constructor sets up an IPv4 listening socket in the order option, bind, listen, and accept
 * then wraps each new descriptor in a Socket that owns it.
 */
#include "core/ServerSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <thread>

#include "core/Exception.h"
#include "core/Log.h"

namespace vz {

ServerSocket::ServerSocket(int port, Binding binding)
    : port_(port), fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  if (!fd_) throw Exception("socket() failed");

  int on = 1;
  // Has to precede bind to affect it. A failure is only logged, and binding goes ahead.
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) {
    log(kLogAlways, "SO_REUSEADDR activated");
  } else {
    // Saved first, because building the text or logging may change errno.
    int e = errno;
    log(kLogAlways, String::seed + "set SO_REUSEADDR: errno = " + e + " <" + strerror(e) + ">");
  }

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  address.sin_port = htons(static_cast<uint16_t>(port));
  for (int attempt = 1;; ++attempt) {
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) break;
    // Any bind error is retried. With 3 attempts there are two pauses, and the third failure
    // throws at once; a value of 0 still tries once.
    if (attempt >= binding.attempts) {
      throw Exception(String::seed + "cannot bind socket to port " + port);
    }
    std::this_thread::sleep_for(binding.pause);
  }

  // The kernel caps the backlog at its own maximum (net.core.somaxconn), which is what a burst of
  // connections should get: a short queue drops SYNs, and each costs its client a retry second.
  if (::listen(fd_.get(), std::numeric_limits<int>::max()) != 0) throw Exception("listen() failed");
}

std::unique_ptr<Socket> ServerSocket::accept(Socket::Closing closing) {
  int fd;
  do {
    fd = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) throw Exception(String::seed + "accept() failed on port " + port_);
  return std::make_unique<Socket>(UniqueFd(fd), closing);
}

// Asks the kernel, because port_ stays 0 when a free port was requested. Returns -1 on failure.
int ServerSocket::getLocalPort() const {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) return -1;
  return ntohs(address.sin_port);
}

}  // namespace vz
