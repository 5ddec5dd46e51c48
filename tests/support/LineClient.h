// A small client of the daemon's line protocol for tests: connect over TCP, send command lines, and
// read the server's lines up to the one final "OK " or "ERR " line of a command. Every read has a
// time-out, so a daemon that answers too little fails the test instead of hanging it.
//
//   LineClient client(daemon.port());
//   client.send("VynP");
//   auto greeting = client.readReply();       // "INFO ...", "HINT ...", "OK connected"
//   auto reply = client.command("noop");      // {"OK "}
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vz::test {

class LineClient {
 public:
  // Connects to 127.0.0.1:port; connected() tells whether that worked.
  explicit LineClient(int port, std::chrono::milliseconds timeout = std::chrono::seconds(60));
  ~LineClient();
  LineClient(LineClient&& other) noexcept;
  LineClient& operator=(LineClient&& other) noexcept;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  void setTimeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }

  // Asks for TLS ("VynPS") and runs the handshake; from then on lines go through TLS. False when
  // the server offers no TLS or the handshake fails.
  bool startTls();
  // The bytes of the one TLS record that would carry bytes, made but not sent; sendOnSocket sends
  // bytes (a record or part of one) on the connection as they are, past TLS.
  std::string sealed(std::string_view bytes);
  void sendOnSocket(std::string_view bytes);

  // Sends line followed by a line feed.
  void send(std::string_view line);
  // Sends the bytes as they are.
  void sendRaw(std::string_view bytes);

  // The next line without its line feed; nullopt at end of input or after the time-out.
  std::optional<std::string> readLine();
  // The next count bytes as they are (binary data after a line); nullopt when the input ends or
  // times out first.
  std::optional<std::string> readBytes(size_t count);
  // All lines up to and including the next final line ("OK ..." or "ERR ..."). When the input ends
  // or times out first, the lines read so far, without a final line.
  std::vector<std::string> readReply();
  // send(line), then readReply().
  std::vector<std::string> command(std::string_view line);
  // True when the server closes the connection within the time-out; lines still sent are kept
  // and can be read with takeUnread().
  bool waitForClose();
  std::vector<std::string> takeUnread();
  // Whatever arrives within the given time, split into lines (a last partial line included).
  std::vector<std::string> readFor(std::chrono::milliseconds duration);

  // Closes the sending side only.
  void shutdownWrite();
  void close();

  static bool isFinal(const std::string& line);

 private:
  // Reads more bytes into buffer_; false at end of input, error or when deadline passed.
  bool fill(std::chrono::steady_clock::time_point deadline);
  // One read of the connection, through TLS once it started; bytes TLS holds need no poll.
  ssize_t receive(char* bytes, size_t size);
  bool tlsHoldsBytes() const;

  int fd_ = -1;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  std::chrono::milliseconds timeout_;
  std::string buffer_;
  std::vector<std::string> unread_;
};

// Uploads bytes as the file at path of the open session with "putFile" (mode written in octal,
// time in seconds since 1970) and returns the reply.
std::vector<std::string> putFile(LineClient& client, const std::string& path,
                                 const std::string& bytes, int mode = 0644, long long time = 0);

// The last of lines (the final line of a reply), or "" when there are none; safe on an empty reply.
inline std::string lastLine(const std::vector<std::string>& lines) {
  return lines.empty() ? std::string() : lines.back();
}

}  // namespace vz::test
