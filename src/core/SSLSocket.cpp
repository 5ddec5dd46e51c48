#include "core/SSLSocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <cerrno>

#include "core/Exception.h"
#include "core/Tls.h"

namespace vz {

namespace {

// The handshake runs non-blocking so that its time-out covers the whole exchange, not each read.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

}  // namespace

void SSLSocket::FreeSsl::operator()(SSL* ssl) const { SSL_free(ssl); }

SSLSocket::SSLSocket(Socket& plain, const String& certificateFile,
                     std::chrono::milliseconds handshakeTimeout)
    : Socket(Borrowed(), plain.getFd()) {
  SSL_CTX* context = tlsServerContext(certificateFile);
  ssl_.reset(SSL_new(context));
  if (!ssl_) throw Exception("SSL_new failed");
  if (SSL_set_fd(ssl_.get(), getFd()) != 1) throw Exception("SSL_set_fd failed");
  handshake(handshakeTimeout);
  input_ = std::make_unique<SSLInputStream>(ssl_.get());
}

void SSLSocket::handshake(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  NonBlocking nonBlocking(getFd());
  for (;;) {
    ERR_clear_error();
    int result = SSL_accept(ssl_.get());
    if (result == 1) return;
    int code = SSL_get_error(ssl_.get(), result);
    ERR_clear_error();
    auto fail = [&] {
      return Exception(String::seed + "SSL_accept failed (" + result + ", " + code + ")");
    };
    short events;
    if (code == SSL_ERROR_WANT_READ) {
      events = POLLIN;
    } else if (code == SSL_ERROR_WANT_WRITE) {
      events = POLLOUT;
    } else {
      throw fail();
    }
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) throw fail();
      pollfd p{getFd(), events, 0};
      int r = ::poll(&p, 1, static_cast<int>(left.count()));
      if (r > 0) break;
      if (r == 0) throw fail();
      if (errno != EINTR) throw fail();
    }
  }
}

SSLSocket::~SSLSocket() {
  input_.reset();
  // Tell the peer that TLS ends here when that cannot block; the plain socket does the rest.
  pollfd p{getFd(), POLLOUT, 0};
  if (::poll(&p, 1, 0) == 1 && (p.revents & POLLOUT)) {
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

int SSLSocket::write(const char* bytes, int length) {
  int written = 0;
  while (written < length) {
    ERR_clear_error();
    int n = SSL_write(ssl_.get(), bytes + written, length - written);
    if (n <= 0) {
      ERR_clear_error();
      break;
    }
    written += n;
  }
  return written;
}

}  // namespace vz
