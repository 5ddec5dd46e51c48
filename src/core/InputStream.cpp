/*
 * Hands out bytes singly, in blocks or as lines from the part of a buffer between position_ and
 * count_. The read methods call the virtual fill() once that part is used up, so they work
 * unchanged over a socket, a TLS connection or an owner's block. For TLS, fill() and
 * waitForInput() both go through readWithoutWaiting(), which holds the shared lock for a single
 * read, and the waiting happens outside it. The buffer fields have no lock of their own, so one
 * thread at a time may read a stream.
 */
#include "core/InputStream.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/Exception.h"
#include "core/Files.h"

namespace vz {

InputStream::InputStream(int fd, int capacity)
    : fd_(fd), buffer_(std::make_unique<unsigned char[]>(capacity)), capacity_(capacity) {}

InputStream::~InputStream() = default;

int InputStream::fill() {
  // Without this reset a consumed full buffer would leave no room, and a read of zero bytes would
  // look like end of input.
  if (position_ == count_) position_ = count_ = 0;
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.get() + count_, capacity_ - count_);
  } while (n < 0 && errno == EINTR);
  if (n > 0) count_ += static_cast<int>(n);
  return static_cast<int>(n);
}

int InputStream::read() {
  if (position_ == count_) {
    try {
      if (fill() <= 0) return -1;
    } catch (const Exception& e) {
      if (e.is(ErrorKind::EndOfInput)) return -1;
      throw;
    }
    if (position_ == count_) return -1;
  }
  return buffer_[position_++];
}

int InputStream::read(unsigned char* dest, int length) {
  if (length <= 0) return 0;
  if (position_ == count_) {
    // One byte through read() keeps the end-of-input rules in one place.
    int first = read();
    if (first < 0) return 0;
    // Gives back the byte read() has just taken, so that the copy below starts with it.
    --position_;
  }
  int n = std::min(length, count_ - position_);
  std::memcpy(dest, buffer_.get() + position_, n);
  position_ += n;
  return n;
}

char* InputStream::readLine(char* buffer, int size) {
  if (size <= 0) return nullptr;
  int stored = 0;
  bool first = true;
  // A longer line is split, not cut: with size 5, "abcdef" comes as "abcd" and then "ef". A line
  // of exactly "abcd" is followed by an empty one, as its line feed is still unread.
  while (stored < size - 1) {
    int c = read();
    if (c < 0) {
      if (first) return nullptr;
      break;
    }
    first = false;
    if (c == '\n') break;
    buffer[stored++] = static_cast<char>(c);
  }
  buffer[stored] = '\0';
  return buffer;
}

void InputStream::pushBack(std::string_view bytes) {
  if (bytes.empty()) return;
  int unread = count_ - position_;
  int needed = static_cast<int>(bytes.size()) + unread;
  // A new buffer is made even when the old one has room, so pointers into the old one become
  // invalid. With capacity 6, pushing 3 bytes before 5 unread ones raises the capacity to 8.
  auto buffer = std::make_unique<unsigned char[]>(std::max(capacity_, needed));
  std::memcpy(buffer.get(), bytes.data(), bytes.size());
  std::memcpy(buffer.get() + bytes.size(), buffer_.get() + position_, unread);
  buffer_ = std::move(buffer);
  capacity_ = std::max(capacity_, needed);
  position_ = 0;
  count_ = needed;
}

bool InputStream::waitForInput(int milliseconds) {
  return available() > 0 || waitReadable(fd_, milliseconds);
}

BufferInputStream::BufferInputStream(int capacity) : InputStream(-1, capacity) {}

// With a capacity above 0, reading past the last byte starts over at the first instead of ending,
// so the reader must count its bytes.
int BufferInputStream::fill() {
  if (position_ == count_) position_ = 0;
  count_ = capacity_;
  return capacity_;
}

SSLInputStream::SSLInputStream(SSL* ssl, std::mutex& sslLock, int capacity,
                               std::chrono::milliseconds retryPause)
    : InputStream(SSL_get_fd(ssl), capacity),
      ssl_(ssl),
      sslLock_(sslLock),
      retryPause_(retryPause) {}

bool SSLInputStream::waitForInput(int milliseconds) {
  using Clock = std::chrono::steady_clock;
  auto deadline = Clock::now() + std::chrono::milliseconds(milliseconds);
  // The library reads only once the socket has bytes, and the socket is watched without the lock,
  // so that the other threads' replies go out meanwhile.
  for (;;) {
    if (available() > 0) return true;
    {
      std::lock_guard<std::mutex> lock(sslLock_);
      // Bytes the library already holds have left the socket, so waiting on the descriptor would
      // miss them.
      if (SSL_pending(ssl_) > 0) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped to 0, so an expired deadline still gets one last look at the socket.
    if (!waitReadable(fd_, static_cast<int>(std::max<int64_t>(left.count(), 0)))) return false;
    if (readArrived()) return true;
    if (left.count() <= 0) return false;
  }
}

int SSLInputStream::readWithoutWaiting(int& code) {
  if (position_ == count_) position_ = count_ = 0;
  std::lock_guard<std::mutex> lock(sslLock_);
  BIO* bio = SSL_get_rbio(ssl_);
  BIO_set_nbio(bio, 1);
  // SSL_get_error also consults the thread's error queue, where a stale entry would distort the
  // code.
  ERR_clear_error();
  int n = SSL_read(ssl_, buffer_.get() + count_, capacity_ - count_);
  code = n > 0 ? SSL_ERROR_NONE : SSL_get_error(ssl_, n);
  ERR_clear_error();
  BIO_set_nbio(bio, 0);
  if (n > 0) count_ += n;
  return n;
}

bool SSLInputStream::readArrived() {
  int code = SSL_ERROR_NONE;
  readWithoutWaiting(code);
  return code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE;
}

int SSLInputStream::fill() {
  for (;;) {
    int code = SSL_ERROR_NONE;
    int n = readWithoutWaiting(code);
    if (n > 0) return n;
    // Tested before the system-call case below, so a result of 0 with that code counts as end of
    // input too.
    if (n == 0 && code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
      throw Exception(ErrorKind::EndOfInput, String::seed + "SSL connection error " + code);
    if (code == SSL_ERROR_WANT_READ) {
      // Without the lock: the peer may take as long as it likes. A signal just reads again.
      pollfd p{fd_, POLLIN, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    if (code == SSL_ERROR_WANT_WRITE) {
      std::this_thread::sleep_for(retryPause_);
      continue;
    }
    if (code == SSL_ERROR_SYSCALL) return n;
    throw Exception(String::seed + "SSL_read error " + code);
  }
}

}  // namespace vz
