#include "core/SSLSocket.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Tls.h"

namespace vz {

namespace {

// The handshake runs non-blocking so that its time-out covers the whole exchange, not each read.
class NonBlocking {
 public:
  // A failed F_GETFL leaves flags_ negative, and then neither this constructor nor the destructor
  // changes the descriptor.
  explicit NonBlocking(int fd) : fd_(fd), flags_(::fcntl(fd, F_GETFL)) {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_ | O_NONBLOCK);
  }
  // Also runs when handshake throws, so the plain socket gets its descriptor back in the mode it
  // had.
  ~NonBlocking() {
    if (flags_ >= 0) ::fcntl(fd_, F_SETFL, flags_);
  }
  NonBlocking(const NonBlocking&) = delete;
  NonBlocking& operator=(const NonBlocking&) = delete;

 private:
  int fd_;
  int flags_;
};

// A socket BIO that first hands out bytes read before TLS took over the descriptor, and that can
// collect what TLS writes instead of sending each record on its own. BIO_set_nbio makes its reads
// take only what has come (each receive is told not to wait); the descriptor stays blocking, so the
// writes of other threads on the same connection are not affected.
struct PrefixedSocket {
  int fd;
  std::string pending;
  size_t used = 0;
  std::string* collecting = nullptr;
  bool readsWait = true;
};

int prefixedRead(BIO* bio, char* out, int length) {
  auto* p = static_cast<PrefixedSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  if (length <= 0) return 0;
  if (p->used < p->pending.size()) {
    size_t n = std::min(p->pending.size() - p->used, static_cast<size_t>(length));
    std::memcpy(out, p->pending.data() + p->used, n);
    p->used += n;
    return static_cast<int>(n);
  }
  ssize_t n = ::recv(p->fd, out, static_cast<size_t>(length), p->readsWait ? 0 : MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

int prefixedWrite(BIO* bio, const char* in, int length) {
  auto* p = static_cast<PrefixedSocket*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  // Claiming the full length lets OpenSSL carry on as if the record had left; a send error shows
  // up only when writeGathered sends the collection.
  if (p->collecting != nullptr) {
    p->collecting->append(in, static_cast<size_t>(std::max(length, 0)));
    return length;
  }
  ssize_t n = ::send(p->fd, in, static_cast<size_t>(std::max(length, 0)), MSG_NOSIGNAL);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

long prefixedControl(BIO* bio, int command, long number, void* pointer) {
  auto* p = static_cast<PrefixedSocket*>(BIO_get_data(bio));
  switch (command) {
    case BIO_C_SET_NBIO:
      p->readsWait = number == 0;
      return 1;
    case BIO_C_GET_FD:
      if (pointer != nullptr) *static_cast<int*>(pointer) = p->fd;
      return p->fd;
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_PENDING:
      return static_cast<long>(p->pending.size() - p->used);
    default:
      return 0;
  }
}

// Runs when SSL_free drops the BIO. It frees the state but leaves the descriptor open, since the
// plain socket owns it.
int prefixedDestroy(BIO* bio) {
  delete static_cast<PrefixedSocket*>(BIO_get_data(bio));
  BIO_set_data(bio, nullptr);
  return 1;
}

BIO* prefixedSocket(int fd, std::string pending) {
  static BIO_METHOD* method = [] {
    // The descriptor type bit is what lets SSL_get_fd find this BIO, which then answers
    // BIO_C_GET_FD.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR,
                                 "prefixed socket");
    BIO_meth_set_read(m, prefixedRead);
    BIO_meth_set_write(m, prefixedWrite);
    BIO_meth_set_ctrl(m, prefixedControl);
    BIO_meth_set_destroy(m, prefixedDestroy);
    return m;
  }();
  BIO* bio = BIO_new(method);
  if (bio == nullptr) return nullptr;
  BIO_set_data(bio, new PrefixedSocket{fd, std::move(pending)});
  // OpenSSL refuses to read from or write to a BIO that is not marked initialised.
  BIO_set_init(bio, 1);
  return bio;
}

}  // namespace

void SSLSocket::FreeSsl::operator()(SSL* ssl) const { SSL_free(ssl); }

SSLSocket::SSLSocket(Socket& plain, const String& certificateFile,
                     std::chrono::milliseconds handshakeTimeout, std::string pending)
    : Socket(Borrowed(), plain.getFd()) {
  SSL_CTX* context = tlsServerContext(certificateFile);
  ssl_.reset(SSL_new(context));
  if (!ssl_) throw Exception("SSL_new failed");
  BIO* bio = prefixedSocket(getFd(), std::move(pending));
  if (bio == nullptr) throw Exception("SSL_set_fd failed");
  SSL_set_bio(ssl_.get(), bio, bio);
  // No other thread knows the connection before the handshake ends: it runs without the lock.
  handshake(handshakeTimeout);
  input_ = std::make_unique<SSLInputStream>(ssl_.get(), sslLock_);
}

void SSLSocket::handshake(std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + timeout;
  NonBlocking nonBlocking(getFd());
  for (;;) {
    // SSL_get_error looks at the thread's error queue, so an entry left by an earlier call could
    // turn a plain "want read" into a failure.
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
      // Recomputed on each pass, so interrupted polls cannot stretch the deadline. The cast
      // truncates: 0.6 ms left counts as 0 and fails.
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
    std::lock_guard<std::mutex> lock(sslLock_);
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }
}

int SSLSocket::write(const char* bytes, int length) {
  std::lock_guard<std::mutex> lock(sslLock_);
  return writeHeld(bytes, length);
}

int SSLSocket::writeHeld(const char* bytes, int length) {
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

size_t SSLSocket::writeGathered(const iovec* parts, int count) {
  constexpr size_t kRecord = 16384;  // the largest TLS record
  char piece[kRecord];
  size_t collected = 0;
  size_t written = 0;
  bool failed = false;
  std::lock_guard<std::mutex> lock(sslLock_);
  auto put = [&](const char* bytes, size_t length) {
    int n = writeHeld(bytes, static_cast<int>(length));
    if (n > 0) written += static_cast<size_t>(n);
    failed = static_cast<size_t>(n) != length;
  };
  auto* socket = static_cast<PrefixedSocket*>(BIO_get_data(SSL_get_wbio(ssl_.get())));
  records_.clear();
  socket->collecting = &records_;
  for (int i = 0; i < count && !failed; ++i) {
    const char* bytes = static_cast<const char*>(parts[i].iov_base);
    size_t length = parts[i].iov_len;
    if (collected == 0 && length >= kRecord) {
      put(bytes, length);
      continue;
    }
    while (length > 0 && !failed) {
      size_t take = std::min(length, kRecord - collected);
      std::memcpy(piece + collected, bytes, take);
      collected += take;
      bytes += take;
      length -= take;
      if (collected == kRecord) {
        put(piece, collected);
        collected = 0;
      }
    }
  }
  if (collected > 0 && !failed) put(piece, collected);
  socket->collecting = nullptr;
  int length = static_cast<int>(records_.size());
  bool sent = Socket::write(records_.data(), length) == length;
  records_.clear();
  return sent && !failed ? written : 0;
}

}  // namespace vz
