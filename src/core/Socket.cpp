/*
 * Both public constructors end in the one that takes over a descriptor and puts the two readers on
 * it. All traffic uses fd_, while owned_ decides whether the destructor drains and closes; a
 * Borrowed socket leaves owned_ empty. Both writers loop over partial sends and report an error as
 * a short count. MSG_NOSIGNAL turns a vanished peer into such an error instead of a SIGPIPE.
 */
#include "core/Socket.h"

#include <arpa/inet.h>
#include <limits.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"

namespace vz {

namespace {

constexpr int kReaderSize = 4096;
constexpr int kStreamSize = 16384;

UniqueFd connectTo(const String& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.bytes(), nullptr, &hints, &found) != 0 || !found) {
    throw Exception("Socket: hostinfo == NULL");
  }
  // Only the first address found is used, copied because freeaddrinfo releases the list.
  sockaddr_in address = *reinterpret_cast<sockaddr_in*>(found->ai_addr);
  freeaddrinfo(found);
  address.sin_port = htons(static_cast<uint16_t>(port));

  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) throw Exception("Socket: fd < 0");
  int r;
  do {
    r = ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  } while (r < 0 && errno == EINTR);
  if (r < 0) throw Exception("Socket: cannot connect");
  return fd;
}

}  // namespace

// fd_ is read from owned_, which works because owned_ is declared before it; members are
// initialised in declaration order.
Socket::Socket(UniqueFd fd, Closing closing)
    : owned_(std::move(fd)), fd_(owned_.get()), closing_(closing) {
  reader_ = std::make_unique<MarkableReader>(fd_, kReaderSize);
  input_ = std::make_unique<InputStream>(fd_, kStreamSize);
}

Socket::Socket(const String& host, int port, Closing closing)
    : Socket(connectTo(host, port), closing) {}

Socket::Socket(Borrowed, int fd) : fd_(fd) {}

Socket::~Socket() {
  // The readers work on the descriptor, so they go before it is closed.
  input_.reset();
  reader_.reset();
  if (owned_) drainAndClose();
}

void Socket::drainAndClose() {
  using Clock = std::chrono::steady_clock;
  ::shutdown(owned_.get(), SHUT_WR);
  auto end = Clock::now() + closing_.totalLimit;
  char discard[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
    // A totalLimit of 0 ends the loop here, before any poll, and the socket is closed without
    // draining.
    if (left.count() <= 0) break;
    pollfd p{owned_.get(), POLLIN, 0};
    // The wait is the shorter of the two limits: by default 2 s, but only 0.5 s once 4.5 s of the
    // 5 s have passed.
    int r = ::poll(&p, 1, static_cast<int>(std::min(left, closing_.chunkTimeout).count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(owned_.get(), discard, sizeof discard);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  owned_.reset();
}

int Socket::write(const char* bytes, int length) {
  int written = 0;
  while (written < length) {
    ssize_t n = ::send(fd_, bytes + written, length - written, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<int>(n);
  }
  return written;
}

size_t Socket::writeGathered(const iovec* parts, int count) {
  size_t written = 0;
  int next = 0;     // the first part not yet written in full
  size_t done = 0;  // bytes of that part already written
  while (next < count) {
    // The kernel rejects more than IOV_MAX entries per call, so longer lists go out window by
    // window.
    iovec window[IOV_MAX];
    int used = 0;
    for (int i = next; i < count && used < IOV_MAX; ++i) {
      size_t skip = i == next ? done : 0;
      if (parts[i].iov_len == skip) continue;
      window[used++] = {static_cast<char*>(parts[i].iov_base) + skip, parts[i].iov_len - skip};
    }
    if (used == 0) break;
    msghdr message{};
    message.msg_iov = window;
    message.msg_iovlen = static_cast<size_t>(used);
    ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    written += static_cast<size_t>(n);
    // Moves next and done past what was sent. For parts of 10, 0 and 5 bytes with 12 sent, it ends
    // with next = 2 and done = 2, and the following window starts with the last 3 bytes.
    for (size_t left = static_cast<size_t>(n); left > 0;) {
      size_t rest = parts[next].iov_len - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      ++next;
      done = 0;
    }
    // Steps over empty parts, so that trailing ones end the outer loop without building another
    // window.
    while (next < count && parts[next].iov_len == done) {
      ++next;
      done = 0;
    }
  }
  return written;
}

// Asks again on each call and keeps the last good answer, so a name read earlier is still returned
// after the connection is gone.
String Socket::getPeerName() {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&address), &size) == 0 &&
      address.sin_family == AF_INET) {
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &address.sin_addr, text, sizeof text)) peerName_ = text;
  }
  return peerName_;
}

void Socket::setLinger(bool on, int seconds) {
  linger value{on ? 1 : 0, seconds};
  if (::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &value, sizeof value) != 0) {
    throw Exception(String::seed + "setsockopt SO_LINGER: " + strerror(errno));
  }
}

}  // namespace vz
