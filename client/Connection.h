// One command connection of the client to the daemon: TCP, optionally switched to TLS with the
// daemon's "VynPS" greeting, then the line protocol. Lines go out whole; replies come back one
// line at a time, and raw bytes (image sectors) can be read after a line. Every failure of the
// connection itself throws ConnectionError, so callers can tell it from an error the server
// reported.
#pragma once

#include <openssl/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/KnownServers.h"
#include "core/InputStream.h"
#include "core/Socket.h"

namespace vz::client {

// The connection could not be made, or it broke: exit status 3.
struct ConnectionError {
  std::string message;
};

// How a certificate that is not known yet, or has changed, is handled.
struct TlsTrust {
  std::string knownServersFile;
  // Replace a remembered fingerprint that no longer matches instead of refusing the server.
  bool acceptChanged = false;
  // Asked on first contact when set (on a terminal); without it a new server is remembered.
  std::function<bool(const std::string& question)> confirm;
  // Where notices about fingerprints go.
  std::function<void(const std::string& notice)> notify;
};

class Connection {
 public:
  // Connects to host:port. With tls, asks for the switch and checks the server's certificate
  // against trust. Throws ConnectionError.
  Connection(const std::string& host, int port, bool tls, const TlsTrust& trust);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The greeting lines up to and including its final line.
  const std::vector<std::string>& greeting() const { return greeting_; }
  // "SSL: internal", "SSL: JRE", or empty for a clear connection.
  const std::string& tlsMode() const { return tlsMode_; }

  // Sends line and a line feed.
  void sendLine(std::string_view line);
  // Sends the bytes as they are.
  void sendBytes(const char* bytes, size_t length);

  // The next line without its line feed; throws ConnectionError at end of input.
  std::string readLine();
  // Exactly length bytes; throws ConnectionError when the input ends first.
  void readBytes(char* dest, size_t length);
  // Waits up to timeoutMs for input (buffered bytes count); false when none came.
  bool waitForInput(int timeoutMs);

  // Whether a line is final: "OK ..." or "ERR ...".
  static bool isFinal(const std::string& line);

 private:
  void switchToTls(const std::string& host, int port, const TlsTrust& trust);
  void acknowledgeAtOnce();

  struct FreeContext {
    void operator()(SSL_CTX* context) const;
  };
  struct FreeSsl {
    void operator()(SSL* ssl) const;
  };

  std::unique_ptr<Socket> socket_;
  std::unique_ptr<SSL_CTX, FreeContext> context_;
  // The client has one thread; the stream takes the lock all the same.
  std::mutex sslLock_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  std::unique_ptr<InputStream> tlsInput_;
  InputStream* input_ = nullptr;
  std::vector<std::string> greeting_;
  std::string tlsMode_;
};

// The SHA-256 fingerprint of a DER certificate as "SHA256:" and upper-case hexadecimal pairs
// separated by colons.
std::string fingerprintOf(X509* certificate);

}  // namespace vz::client
