/*
 * Sends text to a connection in chunks, each preceded by a timed wait, so the time-out limits each
 * wait and not the whole text. The print overloads all end in write, which loops until everything
 * is sent, the time-out strikes or the connection fails. A failed connection ends the loop without
 * an exception, so the caller is not told that text was cut off.
 */
#include "core/PrintWriter.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/format.h"

namespace vz {

namespace {

constexpr const char* kTopic = "PrintWriter::write";

int duplicate(int fd) {
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    // Saved at once, because later calls may change errno before the message is built.
    int e = errno;
    throw Exception(format("PrintWriter::PrintWriter: dup %d %s", e, strerror(e)));
  }
  return copy;
}

// Writes what fits without blocking, so that a full send buffer brings us back to the timed wait
// instead of blocking the thread for as long as the peer cares to hold it.
ssize_t writeSome(int fd, const char* bytes, size_t length) {
  ssize_t n = ::send(fd, bytes, length, MSG_DONTWAIT | MSG_NOSIGNAL);
  // send works on sockets only; for a pipe or a file the bytes go through write.
  if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes, length);
  return n;
}

}  // namespace

PrintWriter::PrintWriter(int fd, std::chrono::milliseconds timeout)
    : fd_(duplicate(fd)), timeout_(timeout) {}

PrintWriter::PrintWriter(std::unique_ptr<PrintWriter> other)
    : fd_(std::move(other->fd_)), timeout_(other->timeout_) {}

void PrintWriter::print(const char* text) {
  if (text) print(std::string_view(text));
}

void PrintWriter::print(std::string_view text) {
  write(text.data(), 0, static_cast<int>(text.size()));
}

void PrintWriter::write(const char* bytes, int offset, int length) {
  const char* next = bytes + offset;
  // A negative length counts as 0. After close() the loop does not run and the text is silently
  // dropped.
  size_t left = length > 0 ? static_cast<size_t>(length) : 0;
  while (left > 0 && fd_) {
    pollfd p{fd_.get(), POLLOUT, 0};
    int r;
    do {
      r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    } while (r < 0 && errno == EINTR);
    if (r == 0) throw Exception(ErrorKind::Timeout, "timeout");
    // A failed poll is only logged; the write below is still tried and its own error decides.
    if (r < 0) {
      int e = errno;
      Log::instance().debug(kTopic, "select: errno = %d <%s>", e, strerror(e));
    }
    ssize_t n;
    do {
      n = writeSome(fd_.get(), next, left);
    } while (n < 0 && errno == EINTR);
    // The buffer filled up after poll reported room, so the loop waits again with a fresh
    // time-out.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n < 0) {
      int e = errno;
      Log::instance().debug(kTopic, "write: errno = %d <%s>", e, strerror(e));
      return;
    }
    if (n == 0) return;
    next += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vz
