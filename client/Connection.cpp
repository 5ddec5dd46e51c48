/*
 * Opens the client's connection to the daemon, in clear or over TLS, and moves lines and raw bytes
 * across it. The constructor connects, sends the opening word, switches to TLS when asked and
 * reads the greeting up to its final line, so a constructed object is ready for commands. Reads go
 * through input_, which points at the socket's stream until the handshake and certificate check
 * have passed and at the TLS stream afterwards; writes choose their path by ssl_. Failures surface
 * as ConnectionError, with stream exceptions folded into it.
 */
#include "client/Connection.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "client/SystemError.h"
#include "core/Exception.h"
#include "core/format.h"

namespace vz::client {

namespace {

// A connection that ended between two lines.
const char* const kClosed = "the server closed the connection";

// Handed to the TLS stream as its size argument; readLine gives up on a line at four times this,
// past 65536 bytes.
constexpr int kMaxLine = 16384;

// Also the key under which a fingerprint is remembered, so the same machine on another port, or
// under another name, is a separate entry.
std::string hostPortOf(const std::string& host, int port) {
  return host + ":" + std::to_string(port);
}

}  // namespace

// Bytes 0A FF would give "SHA256:0A:FF". The text is compared as a whole with the remembered one,
// so a change of format would make every stored fingerprint look changed.
std::string fingerprintOf(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (X509_digest(certificate, EVP_sha256(), digest, &length) != 1) return "SHA256:?";
  std::string out = "SHA256:";
  for (unsigned int i = 0; i < length; i++) {
    if (i > 0) out += ':';
    out += format("%02X", digest[i]).str();
  }
  return out;
}

Connection::Connection(const std::string& host, int port, bool tls, const TlsTrust& trust) {
  try {
    // The client waits for nothing when it closes: what the server still sends is of no use.
    Socket::Closing closing;
    closing.chunkTimeout = std::chrono::milliseconds(0);
    closing.totalLimit = std::chrono::milliseconds(0);
    socket_ = std::make_unique<Socket>(String(host), port, closing);
  } catch (const Exception& e) {
    // Saved before anything else, because building the message may overwrite errno.
    int error = errno;
    // A failed name lookup is recognised by the exception's text and tested first; the other
    // reasons come from errno.
    std::string reason =
        e.getMessage().indexOf("hostinfo") >= 0 ? "unknown host"
        : error == ECONNREFUSED
            ? systemError(error) + " (no server listens there: is it running, and on that port?)"
            : systemError(error);
    throw ConnectionError{"cannot connect to " + hostPortOf(host, port) + ": " + reason};
  }
  input_ = socket_->getInputStream();
  if (tls) {
    // This request and the server's one-line answer travel in clear; the greeting then comes
    // through TLS.
    sendLine("VynPS");
    switchToTls(host, port, trust);
  } else {
    sendLine("VynP");
  }
  // A daemon greets with INFO, HINT and a final line (or at once with ERR); anything else at that
  // port is another kind of server.
  std::string server = hostPortOf(host, port);
  // An ERR line ends the loop as well and does not throw, so the caller has to look at the last
  // greeting line to learn whether the server accepted.
  for (;;) {
    try {
      greeting_.push_back(readLine());
    } catch (ConnectionError& e) {
      // Depends on readLine throwing exactly kClosed when the input ends between lines. Once a
      // greeting line has arrived, the plain message stands.
      if (greeting_.empty() && e.message == kClosed) {
        e.message = server +
                    " closed the connection before it greeted (a server that is busy, or no "
                    "Vedizodez server at that port)";
      }
      throw;
    }
    const std::string& line = greeting_.back();
    // Just the first line is tested; later ones are taken as they come until a final one.
    if (greeting_.size() == 1 && line.rfind("INFO ", 0) != 0 && line.rfind("HINT ", 0) != 0 &&
        !isFinal(line)) {
      std::string shown;
      for (char c : line.substr(0, 60)) {
        // The cast keeps bytes from 0x80 up from turning negative where char is signed, which
        // would make them "?" too.
        if (c != '\r') shown += static_cast<unsigned char>(c) < 32 ? '?' : c;
      }
      throw ConnectionError{server + " answered \"" + shown +
                            "\", which is no greeting of a Vedizodez server; is the port right?"};
    }
    if (isFinal(line)) break;
  }
}

Connection::~Connection() {
  // The stream works on ssl_, so it goes first. The shutdown notice still finds an open socket,
  // since members are destroyed after this body, ssl_ before context_ and socket_ last.
  tlsInput_.reset();
  if (ssl_) SSL_shutdown(ssl_.get());
}

void Connection::FreeContext::operator()(SSL_CTX* context) const { SSL_CTX_free(context); }
void Connection::FreeSsl::operator()(SSL* ssl) const { SSL_free(ssl); }

// Reads the answer through the clear stream, shakes hands on the same descriptor, judges the
// certificate and only then redirects input_. A throw on the way leaves the constructor, so no
// command is sent to a server that was refused.
void Connection::switchToTls(const std::string& host, int port, const TlsTrust& trust) {
  tlsMode_ = readLine();
  if (tlsMode_ == "SSL: not available") {
    throw ConnectionError{"the server at " + hostPortOf(host, port) +
                          " does not offer TLS; leave out --tls to talk in clear"};
  }
  if (tlsMode_ != "SSL: internal" && tlsMode_ != "SSL: JRE") {
    throw ConnectionError{"the server did not answer the TLS request: " + tlsMode_};
  }
  context_.reset(SSL_CTX_new(TLS_client_method()));
  if (!context_) throw ConnectionError{"cannot set up TLS"};
  SSL_CTX_set_min_proto_version(context_.get(), TLS1_2_VERSION);
  // Loads the system's authorities; without them no chain could verify and each server would fall
  // back to the fingerprint.
  SSL_CTX_set_default_verify_paths(context_.get());
  // The chain is checked below, after the handshake, so a self-signed certificate can still be
  // compared with the remembered one.
  SSL_CTX_set_verify(context_.get(), SSL_VERIFY_NONE, nullptr);
  ssl_.reset(SSL_new(context_.get()));
  if (!ssl_ || SSL_set_fd(ssl_.get(), socket_->getFd()) != 1) {
    throw ConnectionError{"cannot set up TLS"};
  }
  SSL_set_tlsext_host_name(ssl_.get(), host.c_str());
  // Makes the host name part of the verify result read below; otherwise a valid certificate for
  // another host would pass.
  SSL_set1_host(ssl_.get(), host.c_str());
  // Empties the error queue so that the code fetched after a failure belongs to this handshake.
  ERR_clear_error();
  if (SSL_connect(ssl_.get()) != 1) {
    unsigned long code = ERR_get_error();
    // Stands when the queue is empty, as when the peer simply hangs up.
    char text[256] = "handshake failed";
    if (code) ERR_error_string_n(code, text, sizeof text);
    throw ConnectionError{"TLS with " + hostPortOf(host, port) + " failed: " + std::string(text)};
  }
  X509* certificate = SSL_get1_peer_certificate(ssl_.get());
  if (!certificate) throw ConnectionError{"the server showed no certificate"};
  std::string fingerprint = fingerprintOf(certificate);
  X509_free(certificate);

  // A certificate that a known authority signed for this host name is good as it is; any other
  // (the daemon's own self-signed one above all) is held to the remembered fingerprint.
  bool signedForHost = tlsMode_ == "SSL: JRE" && SSL_get_verify_result(ssl_.get()) == X509_V_OK;
  // With "SSL: internal" the fingerprint decides even if the chain verifies. A matching
  // fingerprint passes silently.
  if (!signedForHost) {
    KnownServers known(trust.knownServersFile);
    std::string server = hostPortOf(host, port);
    std::optional<std::string> remembered = known.find(server);
    auto notify = [&](const std::string& text) {
      if (trust.notify) trust.notify(text);
    };
    // Turns a runtime_error from the store into a ConnectionError. The ConnectionErrors thrown
    // inside pass through, as that type does not derive from runtime_error.
    try {
      if (!remembered) {
        std::string question =
            "first contact with " + server + "; its certificate fingerprint is " + fingerprint;
        // A refusal throws before remember, so nothing is stored and the next contact asks again.
        if (trust.confirm && !trust.confirm(question + "\nTrust this server?")) {
          throw ConnectionError{"certificate of " + server + " not trusted"};
        }
        known.remember(server, fingerprint);
        notify(question + " (remembered in " + known.path() + ")");
      } else if (*remembered != fingerprint) {
        if (!trust.acceptChanged) {
          throw ConnectionError{"the certificate of " + server + " has changed: remembered " +
                                *remembered + ", now " + fingerprint +
                                ". If the server really has a new certificate, connect once with "
                                "--accept-changed-certificate"};
        }
        known.remember(server, fingerprint);
        notify("the certificate of " + server + " changed to " + fingerprint + " (remembered)");
      }
    } catch (const std::runtime_error& e) {
      throw ConnectionError{e.what()};
    }
  }
  tlsInput_ = std::make_unique<SSLInputStream>(ssl_.get(), sslLock_, kMaxLine);
  input_ = tlsInput_.get();
}

void Connection::sendBytes(const char* bytes, size_t length) {
  size_t done = 0;
  while (done < length) {
    // Caps each write so that the size fits an int: 3 GiB goes out as three chunks of 1 GiB.
    int chunk = static_cast<int>(std::min<size_t>(length - done, 1 << 30));
    int n;
    if (ssl_) {
      ERR_clear_error();
      n = SSL_write(ssl_.get(), bytes + done, chunk);
    } else {
      n = socket_->write(bytes + done, chunk);
    }
    if (n <= 0) throw ConnectionError{"the connection to the server broke"};
    done += static_cast<size_t>(n);
    // In clear, a short write counts as a broken connection and is not continued.
    if (!ssl_ && n < chunk) throw ConnectionError{"the connection to the server broke"};
  }
}

void Connection::sendLine(std::string_view line) {
  // Joined first so that line and line feed leave in one sendBytes call.
  std::string text(line);
  text += '\n';
  sendBytes(text.data(), text.size());
}

void Connection::acknowledgeAtOnce() {
  // A server that writes the lines of one reply one by one without TCP_NODELAY (older daemons
  // did) has each small line held back until the one before is acknowledged; a delayed
  // acknowledgement here would then stall every reply of several lines by some 40 ms. The kernel
  // drops this flag again by itself, so it is set before every wait for input.
  int on = 1;
  ::setsockopt(socket_->getFd(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

std::string Connection::readLine() {
  std::string line;
  if (input_->available() == 0) acknowledgeAtOnce();
  for (;;) {
    int c;
    try {
      c = input_->read();
    } catch (const Exception& e) {
      c = -1;
    }
    if (c < 0) {
      // Nothing read yet means a clean end between lines; a partial line is dropped and reported
      // differently.
      if (line.empty()) throw ConnectionError{kClosed};
      throw ConnectionError{"the server closed the connection in the middle of a line"};
    }
    if (c == '\n') return line;
    // A carriage return is kept as part of the line.
    line += static_cast<char>(c);
    if (line.size() > kMaxLine * 4) throw ConnectionError{"the server sent an overlong line"};
  }
}

void Connection::readBytes(char* dest, size_t length) {
  size_t done = 0;
  while (done < length) {
    int n;
    try {
      // Asks for at most 1 MiB at a time and loops, since a read may return less. On failure dest
      // holds whatever came before.
      n = input_->read(reinterpret_cast<unsigned char*>(dest + done),
                       static_cast<int>(std::min<size_t>(length - done, 1 << 20)));
    } catch (const Exception&) {
      n = 0;
    }
    if (n <= 0) throw ConnectionError{"the server closed the connection in the middle of data"};
    done += static_cast<size_t>(n);
  }
}

bool Connection::waitForInput(int timeoutMs) {
  // Bytes already taken off the socket, in the stream or inside OpenSSL, are invisible to poll,
  // which could then wait the full timeout beside them.
  if (input_->available() > 0 || (ssl_ && SSL_pending(ssl_.get()) > 0)) return true;
  acknowledgeAtOnce();
  pollfd p{socket_->getFd(), POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  // A hang-up also gives true, and the next read reports it; a signal that interrupts poll gives
  // false before the time is up.
  return r > 0;
}

bool Connection::isFinal(const std::string& line) {
  // The blank matters: "OKAY" is not final, while a bare "OK" is.
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0 || line == "OK" || line == "ERR";
}

}  // namespace vz::client
