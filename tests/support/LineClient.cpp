/*
 * Speaks a line-based protocol over a TCP connection to the local machine, in clear or, after
 * startTls, through OpenSSL. Whether ssl_ is set decides which way bytes go out and come in.
 * Received bytes collect in buffer_, from which the reading methods cut lines or counted bytes.
 * Lines that arrive while waitForClose waits move to unread_, which readLine and readFor hand out
 * before anything in buffer_. A failed connect leaves fd_ at -1; sending then does nothing and
 * reading finds no data.
 */
#include "support/LineClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

namespace vz::test {

using Clock = std::chrono::steady_clock;

LineClient::LineClient(int port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

LineClient::~LineClient() { close(); }

// The source is left with -1 and null pointers, so its destructor cannot close the connection that
// moved here.
LineClient::LineClient(LineClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      context_(std::exchange(other.context_, nullptr)),
      ssl_(std::exchange(other.ssl_, nullptr)),
      timeout_(other.timeout_),
      buffer_(std::move(other.buffer_)),
      unread_(std::move(other.unread_)) {}

LineClient& LineClient::operator=(LineClient&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    context_ = std::exchange(other.context_, nullptr);
    ssl_ = std::exchange(other.ssl_, nullptr);
    timeout_ = other.timeout_;
    buffer_ = std::move(other.buffer_);
    unread_ = std::move(other.unread_);
  }
  return *this;
}

// Resetting each member makes a second call harmless. buffer_ and unread_ stay, so lines already
// received can still be read.
void LineClient::close() {
  SSL_free(std::exchange(ssl_, nullptr));
  SSL_CTX_free(std::exchange(context_, nullptr));
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool LineClient::startTls() {
  send("VynPS");
  // The answer comes in clear, read byte by byte so that nothing of the handshake is taken.
  std::string clear;
  char c;
  while (fd_ >= 0 && ::read(fd_, &c, 1) == 1 && c != '\n') clear += c;
  // Both refusals return before ssl_ is set, so the connection goes on in clear.
  if (clear.rfind("SSL: ", 0) != 0 || clear == "SSL: not available") return false;
  context_ = SSL_CTX_new(TLS_client_method());
  ssl_ = SSL_new(context_);
  SSL_set_fd(ssl_, fd_);
  return SSL_connect(ssl_) == 1;
}

// Returns the encrypted record for bytes without sending it, by letting the session write into
// memory for one call. Empty without TLS.
std::string LineClient::sealed(std::string_view bytes) {
  if (ssl_ == nullptr) return std::string();
  // SSL_set0_wbio frees the write BIO it replaces; the extra reference keeps the socket's BIO
  // alive until it is put back.
  BIO* socket = SSL_get_wbio(ssl_);
  BIO_up_ref(socket);
  SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
  SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  char* data = nullptr;
  long size = BIO_get_mem_data(SSL_get_wbio(ssl_), &data);
  // Copied now, because putting the socket's BIO back frees the memory that data points into.
  std::string record(data, static_cast<size_t>(size > 0 ? size : 0));
  SSL_set0_wbio(ssl_, socket);
  return record;
}

void LineClient::sendOnSocket(std::string_view bytes) {
  size_t done = 0;
  while (fd_ >= 0 && done < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process.
    ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

ssize_t LineClient::receive(char* bytes, size_t size) {
  if (ssl_ == nullptr) return ::read(fd_, bytes, size);
  int n = SSL_read(ssl_, bytes, static_cast<int>(size));
  // Callers retry when errno is EINTR; a value left from an earlier call must not make them repeat
  // a failed TLS read.
  if (n <= 0) errno = 0;
  return n;
}

// Bytes already decrypted inside the session no longer show on the socket, so poll alone would
// wait for them in vain.
bool LineClient::tlsHoldsBytes() const { return ssl_ != nullptr && SSL_pending(ssl_) > 0; }

void LineClient::shutdownWrite() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void LineClient::send(std::string_view line) {
  std::string text(line);
  text += '\n';
  sendRaw(text);
}

void LineClient::sendRaw(std::string_view bytes) {
  if (ssl_ == nullptr) {
    sendOnSocket(bytes);
  } else if (fd_ >= 0 && !bytes.empty()) {
    SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
  }
}

// Appends one chunk of at most 4096 bytes to buffer_; false on time-out, close or error.
bool LineClient::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  for (;;) {
    // Worked out anew on each pass, so interrupted calls do not extend the deadline.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = tlsHoldsBytes() ? 1 : ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char chunk[4096];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }
}

// With "OK \nab" in buffer_ it returns "OK " and leaves "ab" for the next call. A time-out also
// leaves a partial line there.
std::optional<std::string> LineClient::readLine() {
  if (!unread_.empty()) {
    std::string line = std::move(unread_.front());
    unread_.erase(unread_.begin());
    return line;
  }
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return line;
    }
    if (!fill(deadline)) return std::nullopt;
  }
}

// Takes from buffer_ only, all or nothing: on failure the bytes received so far stay.
std::optional<std::string> LineClient::readBytes(size_t count) {
  auto deadline = Clock::now() + timeout_;
  while (buffer_.size() < count) {
    if (!fill(deadline)) return std::nullopt;
  }
  std::string bytes = buffer_.substr(0, count);
  buffer_.erase(0, count);
  return bytes;
}

bool LineClient::isFinal(const std::string& line) {
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

// Ends at a final line, or without one when readLine fails, so callers may get a partial or empty
// reply.
std::vector<std::string> LineClient::readReply() {
  std::vector<std::string> lines;
  while (auto line = readLine()) {
    lines.push_back(*line);
    if (isFinal(*line)) break;
  }
  return lines;
}

std::vector<std::string> LineClient::command(std::string_view line) {
  send(line);
  return readReply();
}

bool LineClient::waitForClose() {
  auto deadline = Clock::now() + timeout_;
  for (;;) {
    size_t end;
    // Complete lines are set aside first, so they survive even when the wait ends in a time-out.
    while ((end = buffer_.find('\n')) != std::string::npos) {
      unread_.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
    }
    if (Clock::now() >= deadline) return false;
    if (fd_ < 0) return true;
    pollfd p{fd_, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    int r = tlsHoldsBytes() ? 1 : ::poll(&p, 1, static_cast<int>(std::max<long>(left.count(), 0)));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) return false;
    char chunk[4096];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A last line without a newline is kept too.
      if (!buffer_.empty()) unread_.push_back(std::exchange(buffer_, std::string()));
      return true;
    }
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::vector<std::string> LineClient::takeUnread() { return std::exchange(unread_, {}); }

// Collects for the whole duration unless the connection ends sooner; the last element may be an
// unfinished line.
std::vector<std::string> LineClient::readFor(std::chrono::milliseconds duration) {
  auto deadline = Clock::now() + duration;
  while (fill(deadline)) {
  }
  std::vector<std::string> lines = takeUnread();
  size_t end;
  while ((end = buffer_.find('\n')) != std::string::npos) {
    lines.push_back(buffer_.substr(0, end));
    buffer_.erase(0, end + 1);
  }
  if (!buffer_.empty()) lines.push_back(std::exchange(buffer_, std::string()));
  return lines;
}

std::vector<std::string> putFile(LineClient& client, const std::string& path,
                                 const std::string& bytes, int mode, long long time) {
  char line[64];
  // The mode goes out in octal: path "a", 5 bytes, mode 0644 and time 0 give "putFile a 5 644 0".
  std::snprintf(line, sizeof line, " %zu %o %lld\n", bytes.size(), static_cast<unsigned>(mode),
                time);
  client.sendRaw("putFile " + path + line);
  client.sendRaw(bytes);
  return client.readReply();
}

}  // namespace vz::test
