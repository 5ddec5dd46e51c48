// A connection switched to TLS. It runs on the descriptor of the plain Socket it was made from; the
// plain socket keeps owning that descriptor and must outlive this object, and it is the plain
// socket that finally drains and closes the connection. A TLS socket has no MarkableReader.
// The connection's thread reads while other threads of its job write: every use of the TLS state
// after the handshake (reads, writes, the pending count, the shutdown) takes one lock of the
// connection. Writes may block under it; reads wait for the peer without it.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "core/Socket.h"
#include "core/String.h"

namespace vz {

class SSLSocket : public Socket {
 public:
  static constexpr std::chrono::milliseconds kDefaultHandshakeTimeout = std::chrono::seconds(30);

  // Runs the server handshake with the context of certificateFile (empty: the internal mode, see
  // Tls.h). Throws "SSL_new failed", "SSL_set_fd failed", or "SSL_accept failed (<result>, <error
  // code>)" when the handshake fails or does not finish within handshakeTimeout.
  // pending holds bytes of the connection that were read before the switch (a ClientHello sent
  // together with the switch line); the handshake reads them first.
  SSLSocket(Socket& plain, const String& certificateFile,
            std::chrono::milliseconds handshakeTimeout = kDefaultHandshakeTimeout,
            std::string pending = std::string());
  ~SSLSocket() override;

  // Writes through TLS until all bytes are written or TLS reports a failure; returns the count.
  int write(const char* bytes, int length) override;
  using Socket::write;
  // TLS takes one buffer at a time: the parts are encrypted in pieces of the largest record, and
  // the records of all parts go out together instead of one system call each. Returns 0 when the
  // records could not all be sent.
  size_t writeGathered(const iovec* parts, int count) override;

 private:
  struct FreeSsl {
    void operator()(SSL* ssl) const;
  };

  void handshake(std::chrono::milliseconds timeout);

  // REQUIRES: sslLock_ held.
  int writeHeld(const char* bytes, int length);

  std::mutex sslLock_;
  std::unique_ptr<SSL, FreeSsl> ssl_;
  std::string records_;  // what writeGathered collects, kept for the next call; guarded by sslLock_
};

}  // namespace vz
