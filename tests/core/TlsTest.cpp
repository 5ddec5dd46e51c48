#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "core/Exception.h"
#include "core/SSLSocket.h"
#include "core/ServerSocket.h"
#include "core/Tls.h"
#include "core/UniqueFd.h"

namespace vz {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const Socket::Closing kQuick{milliseconds(100), milliseconds(500)};

long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

std::string slurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::string commonNameOf(X509* certificate) {
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, cn, sizeof cn);
  return cn;
}

std::string hostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// A TLS client built on the library directly, limited to the given protocol versions.
class TlsClient {
 public:
  TlsClient(int port, int minVersion, int maxVersion) {
    fd_.reset(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, minVersion);
    SSL_CTX_set_max_proto_version(context_, maxVersion);
    if (maxVersion < TLS1_2_VERSION) {
      // Old protocol versions are only offered at the lowest security level.
      SSL_CTX_set_security_level(context_, 0);
      SSL_CTX_set_cipher_list(context_, "DEFAULT:@SECLEVEL=0");
    }
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_.get());
  }
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(context_);
  }

  bool handshake() {
    ERR_clear_error();
    bool ok = connected_ && SSL_connect(ssl_) == 1;
    reason_ = ERR_GET_REASON(ERR_peek_error());
    ERR_clear_error();
    return ok;
  }
  // Why the handshake failed, as the library's reason code.
  int failureReason() const { return reason_; }
  int version() const { return SSL_version(ssl_); }
  std::string peerCommonName() const {
    X509* certificate = SSL_get1_peer_certificate(ssl_);
    std::string cn = certificate ? commonNameOf(certificate) : "(none)";
    X509_free(certificate);
    return cn;
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
  }
  // Reads up to a line feed; "(end)" when TLS ended orderly, "(error)" otherwise.
  std::string readLine() {
    std::string line;
    char c;
    for (;;) {
      int n = SSL_read(ssl_, &c, 1);
      if (n <= 0) {
        return SSL_get_error(ssl_, n) == SSL_ERROR_ZERO_RETURN && line.empty() ? "(end)"
                                                                               : "(error)";
      }
      if (c == '\n') return line;
      line += c;
    }
  }
  // Reads until size bytes came or TLS ended.
  std::string readBytes(size_t size) {
    std::string bytes(size, '\0');
    size_t got = 0;
    while (got < size) {
      int n = SSL_read(ssl_, bytes.data() + got, static_cast<int>(size - got));
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
    return bytes;
  }
  // The bytes of one TLS record carrying bytes, made as send would make it but not sent.
  std::string sealed(const std::string& bytes) {
    BIO* socket = SSL_get_wbio(ssl_);
    BIO_up_ref(socket);
    SSL_set0_wbio(ssl_, BIO_new(BIO_s_mem()));
    EXPECT_EQ(SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())),
              static_cast<int>(bytes.size()));
    char* data = nullptr;
    long size = BIO_get_mem_data(SSL_get_wbio(ssl_), &data);
    std::string record(data, static_cast<size_t>(std::max(size, 0L)));
    SSL_set0_wbio(ssl_, socket);
    return record;
  }
  // Sends bytes on the connection as they are.
  void sendRaw(const std::string& bytes) {
    ASSERT_EQ(::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  void notifyClose() { SSL_shutdown(ssl_); }
  int fd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  bool connected_ = false;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  int reason_ = 0;
};

// Serves one connection of the listening socket on its own thread: TLS handshake, then what the
// test's body does with the TLS socket. Any exception's message is kept for the test to look at.
class OneConnection {
 public:
  OneConnection(ServerSocket& server, String certificateFile, milliseconds handshakeTimeout,
                std::function<void(SSLSocket&)> body = {})
      : thread_([this, &server, certificateFile, handshakeTimeout, body] {
          std::unique_ptr<Socket> plain = server.accept(kQuick);
          auto start = Clock::now();
          try {
            auto tls = std::make_unique<SSLSocket>(*plain, certificateFile, handshakeTimeout);
            handshakeMs_ = elapsedMs(start);
            hadReader_ = tls->getReader() != nullptr;
            if (body) body(*tls);
          } catch (const Exception& e) {
            handshakeMs_ = elapsedMs(start);
            error_ = e.getMessage().str();
          }
        }) {}
  // Returns the error text ("" when none).
  std::string join() {
    thread_.join();
    return error_;
  }
  long handshakeMs() const { return handshakeMs_; }
  bool hadReader() const { return hadReader_; }

 private:
  std::string error_;
  long handshakeMs_ = -1;
  bool hadReader_ = false;
  std::thread thread_;
};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-tls-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    setInternalCertificateFile(String(internalPath()));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string internalPath() const { return dir_ + "/" + kInternalCertificateName; }

  // A line echoed back, then the end of the client's input.
  static void echo(SSLSocket& tls) {
    char line[1024];
    char* got = tls.getInputStream()->readLine(line, sizeof line);
    tls.write(std::string("echo ") + (got ? got : "(end)") + "\n");
    got = tls.getInputStream()->readLine(line, sizeof line);
    tls.write(got ? "more\n" : "end seen\n");
  }

  std::string dir_;
  ServerSocket server_{0};
};

TEST_F(TlsTest, InternalModeCreatesItsCertificateOnce) {
  ASSERT_FALSE(std::filesystem::exists(internalPath()));
  test::CapturedLog log;
  // Two connections asking at the same moment must end up with one context and one file.
  std::vector<std::thread> threads;
  std::vector<SSL_CTX*> contexts(4);
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] { contexts[i] = tlsServerContext(String()); });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(std::set<SSL_CTX*>(contexts.begin(), contexts.end()).size(), 1u);
  ASSERT_NE(contexts[0], nullptr);

  struct stat st;
  ASSERT_EQ(stat(internalPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string pem = slurp(internalPath());
  EXPECT_NE(pem.find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
  EXPECT_NE(pem.find("-----BEGIN CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_),
                          std::filesystem::directory_iterator()),
            1)
      << "no temporary file left behind";

  FILE* f = fopen(internalPath().c_str(), "r");
  X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr);
  fclose(f);
  ASSERT_NE(certificate, nullptr);
  EXPECT_EQ(commonNameOf(certificate), hostName());
  // Valid for years, not days.
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(certificate), nullptr), 0);
  time_t inFiveYears = time(nullptr) + 5L * 365 * 24 * 3600;
  EXPECT_GT(X509_cmp_time(X509_get0_notAfter(certificate), &inFiveYears), 0);
  X509_free(certificate);

  EXPECT_NE(log.text().find(" L1 created a self-signed TLS certificate and key for " + hostName() +
                            " in " + internalPath() + "\n"),
            std::string::npos)
      << log.text();

  // An existing file is never replaced.
  EXPECT_FALSE(ensureSelfSignedCertificate(String(internalPath()), "other"));
  EXPECT_EQ(slurp(internalPath()), pem);
}

TEST_F(TlsTest, ModernClientsTalkLines) {
  struct Case {
    const char* name;
    int minVersion;
    int maxVersion;
    int expected;
  };
  const Case cases[] = {
      {"TLS 1.2 only", TLS1_2_VERSION, TLS1_2_VERSION, TLS1_2_VERSION},
      {"TLS 1.3", TLS1_2_VERSION, TLS1_3_VERSION, TLS1_3_VERSION},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OneConnection connection(server_, String(), milliseconds(5000), echo);
    TlsClient client(server_.getLocalPort(), c.minVersion, c.maxVersion);
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.version(), c.expected);
    EXPECT_EQ(client.peerCommonName(), hostName());
    client.send("hello \xE9\xFF\r\n");
    EXPECT_EQ(client.readLine(), "echo hello \xE9\xFF\r");
    // An orderly end of TLS is the end of the server's input.
    client.notifyClose();
    EXPECT_EQ(client.readLine(), "end seen");
    EXPECT_EQ(connection.join(), "");
    EXPECT_FALSE(connection.hadReader());
  }
}

TEST_F(TlsTest, OldProtocolsAreRefusedAndTheServerGoesOn) {
  for (int old : {TLS1_VERSION, TLS1_1_VERSION}) {
    SCOPED_TRACE(old);
    OneConnection refused(server_, String(), milliseconds(5000), echo);
    TlsClient oldClient(server_.getLocalPort(), old, old);
    EXPECT_FALSE(oldClient.handshake());
    // Refused by the server for its version, not given up by the client itself.
    EXPECT_EQ(oldClient.failureReason(), SSL_R_TLSV1_ALERT_PROTOCOL_VERSION);
    std::string error = refused.join();
    EXPECT_EQ(error.rfind("SSL_accept failed (", 0), 0u) << error;
    EXPECT_EQ(error.back(), ')');
  }
  OneConnection accepted(server_, String(), milliseconds(5000), echo);
  TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.handshake());
  client.send("still here\n");
  EXPECT_EQ(client.readLine(), "echo still here");
  ::shutdown(client.fd(), SHUT_WR);  // a plain close without close_notify ends the input too
  EXPECT_EQ(client.readLine(), "end seen");
  EXPECT_EQ(accepted.join(), "");
}

TEST_F(TlsTest, HandshakeFailures) {
  // The key is made beforehand: the time measured below is the handshake's alone.
  tlsServerContext(String());
  {
    // A client that connects and says nothing holds the thread only for the time-out.
    OneConnection silent(server_, String(), milliseconds(300));
    TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
    EXPECT_EQ(silent.join(), "SSL_accept failed (-1, 2)");
    EXPECT_GE(silent.handshakeMs(), 250);
    EXPECT_LT(silent.handshakeMs(), 5000);
  }
  {
    OneConnection plainText(server_, String(), milliseconds(5000));
    TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_EQ(::send(client.fd(), "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL), 18);
    EXPECT_EQ(plainText.join(), "SSL_accept failed (-1, 1)");
  }
}

TEST_F(TlsTest, ConfiguredCertificateFile) {
  std::string configured = dir_ + "/ssl.pem";
  EXPECT_TRUE(ensureSelfSignedCertificate(String(configured), "configured.example"));
  EXPECT_FALSE(ensureSelfSignedCertificate(String(configured), "configured.example"));

  // The configured file and the internal one live side by side with contexts of their own.
  for (const std::string& path : {configured, std::string()}) {
    OneConnection connection(server_, String(path), milliseconds(5000), echo);
    TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_TRUE(client.handshake());
    EXPECT_EQ(client.peerCommonName(), path.empty() ? hostName() : "configured.example");
    ::shutdown(client.fd(), SHUT_WR);
    EXPECT_EQ(client.readLine(), "echo (end)");
    EXPECT_EQ(connection.join(), "");
  }

  std::string missing = dir_ + "/missing.pem";
  OneConnection failing(server_, String(missing), milliseconds(5000));
  TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
  std::string error = failing.join();
  EXPECT_EQ(error.rfind("cannot load TLS certificate from " + missing, 0), 0u) << error;
  EXPECT_FALSE(std::filesystem::exists(missing)) << "only the internal file is ever made";
}

TEST_F(TlsTest, BulkDataAndTheEndOfTls) {
  std::string data(200000, 'd');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 256);
  std::string received;
  OneConnection connection(server_, String(), milliseconds(5000), [&](SSLSocket& tls) {
    unsigned char block[5000];
    while (received.size() < data.size()) {
      int n = tls.getInputStream()->read(block, sizeof block);
      if (n <= 0) break;
      received.append(reinterpret_cast<char*>(block), n);
    }
    EXPECT_EQ(tls.write(received.data(), static_cast<int>(received.size())),
              static_cast<int>(received.size()));
  });
  TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.handshake());
  // One TLS connection must not be read and written from two threads at once, and the server
  // reads everything before it answers, so the client sends first and then reads.
  client.send(data);
  std::string back = client.readBytes(data.size());
  EXPECT_EQ(connection.join(), "");
  EXPECT_EQ(received.size(), data.size());
  EXPECT_TRUE(received == data);
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);
  // The TLS socket said goodbye before the plain socket closed the connection.
  EXPECT_EQ(client.readLine(), "(end)");
}

// A gathered write through TLS: many small parts, parts larger than a record and empty ones come
// out as the one stream they make, and a plain write after it still goes straight out.
TEST_F(TlsTest, GatheredWriteThroughTls) {
  std::vector<std::string> parts;
  for (size_t size : {17, 2048, 0, 16384, 100000, 1, 16383, 2049}) {
    for (int copy = 0; copy < 40; ++copy) {
      std::string part(size, '\0');
      for (size_t k = 0; k < size; ++k) part[k] = static_cast<char>(size + copy * 7 + k);
      parts.push_back(part);
    }
  }
  std::string whole;
  std::vector<iovec> v;
  for (std::string& p : parts) {
    whole += p;
    v.push_back({p.data(), p.size()});
  }
  size_t written = 0;
  OneConnection connection(server_, String(), milliseconds(5000), [&](SSLSocket& tls) {
    written = tls.writeGathered(v.data(), static_cast<int>(v.size()));
    tls.write("after\n");
  });
  TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
  ASSERT_TRUE(client.handshake());
  std::string got = client.readBytes(whole.size());
  EXPECT_EQ(client.readLine(), "after");
  EXPECT_EQ(connection.join(), "");
  EXPECT_EQ(written, whole.size());
  EXPECT_EQ(got.size(), whole.size());
  EXPECT_TRUE(got == whole);
}

// Part of a TLS record is no input: a wait for input takes it in and goes on to its time-out, so a
// read after the wait never waits for the rest of a record. Once the record is whole its bytes are
// input, and a line decrypted with another one counts as input as soon as that one was read.
TEST_F(TlsTest, PartOfARecordIsNoInput) {
  const std::string lines = "first\ncancel\n";
  const struct {
    const char* name;
    size_t first;  // bytes of the record sent before the wait; 0 counts from the record's end
  } cases[] = {
      {"part of the header", 3},
      {"the header and part of the data", 9},
      {"all but the last byte", 0},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    bool waitedForPart = true;
    long waitedMs = -1;
    bool waitedForWhole = false;
    std::string got[2];
    bool secondWaiting = false;
    OneConnection connection(server_, String(), milliseconds(5000), [&](SSLSocket& tls) {
      InputStream& in = *tls.getInputStream();
      auto start = Clock::now();
      waitedForPart = in.waitForInput(300);
      waitedMs = elapsedMs(start);
      tls.write("waited\n");
      waitedForWhole = in.waitForInput(10000);
      char line[64];
      got[0] = in.readLine(line, sizeof line) ? line : "(end)";
      secondWaiting = in.waitForInput(0);
      got[1] = in.readLine(line, sizeof line) ? line : "(end)";
    });
    TlsClient client(server_.getLocalPort(), TLS1_2_VERSION, TLS1_3_VERSION);
    ASSERT_TRUE(client.handshake());
    std::string record = client.sealed(lines);
    ASSERT_GT(record.size(), lines.size());
    size_t first = t.first > 0 ? t.first : record.size() - 1;
    client.sendRaw(record.substr(0, first));
    EXPECT_EQ(client.readLine(), "waited");
    client.sendRaw(record.substr(first));
    EXPECT_EQ(connection.join(), "");
    EXPECT_FALSE(waitedForPart);
    EXPECT_GE(waitedMs, 250);
    EXPECT_TRUE(waitedForWhole);
    EXPECT_EQ(got[0], "first");
    EXPECT_TRUE(secondWaiting);
    EXPECT_EQ(got[1], "cancel");
  }
}

}  // namespace
}  // namespace vz
