// The daemon's port as browsers and clients see it: the routing table, the page server over TCP,
// the configuration form, a CGI program, the client protocol in clear and after the TLS switch,
// and heads that must end the connection without harming the daemon.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int connectTo(int port) { return connectLoopback(port); }
std::string exchange(int port, const std::string& bytes) { return httpExchange(port, bytes); }

void writeFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

// Reads lines from fd (plain or through ssl) up to and including a line starting with "OK ".
std::vector<std::string> readGreeting(int fd, SSL* ssl = nullptr) {
  std::vector<std::string> lines;
  std::string pending;
  auto deadline = Clock::now() + std::chrono::seconds(15);
  char buf[4096];
  while (Clock::now() < deadline) {
    size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      lines.push_back(pending.substr(0, nl));
      pending.erase(0, nl + 1);
      if (lines.back().rfind("OK ", 0) == 0 || lines.back().rfind("ERR ", 0) == 0) return lines;
    }
    int n;
    if (ssl) {
      n = SSL_read(ssl, buf, sizeof buf);
    } else {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      n = static_cast<int>(::read(fd, buf, sizeof buf));
    }
    if (n <= 0) break;
    pending.append(buf, n);
  }
  return lines;
}

// Reads one line in clear, byte by byte, so nothing of a following TLS handshake is consumed.
std::string readClearLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

class HTTPFrontDoor : public ::testing::Test {
 protected:
  void SetUp() override {
    web_ = daemon_.root() + "/web";
    cgi_ = daemon_.root() + "/cgi";
    writeFile(web_ + "/index.html", "<html><body>home @PRODUCT@</body></html>");
    writeFile(web_ + "/status.html", "<html><body>status</body></html>");
    writeFile(web_ + "/sub/file.txt", "plain text");
    writeFile(web_ + "/config/form.html", "<html>form page</html>");
    writeFile(web_ + "/burner.example/index.html", "<html>burner's own page</html>");
    writeFile(web_ + "/Pelmora/4pluginRSA/info.html", "<html>install the client</html>");
    writeFile(web_ + "/Pelmora/4pluginRSA.html", "<html>plug-in page</html>");
    daemon_.setEnv("HTTPDIR", web_);
    daemon_.setEnv("VZ_TEST_CGI_DIR", cgi_);
  }
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }

  DaemonFixture daemon_;
  std::string web_;
  std::string cgi_;
};

TEST_F(HTTPFrontDoor, RoutingTable) {
  startDaemon();
  int port = daemon_.port();
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"get /index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"GET /sub HTTP/1.0\r\n\r\n", "HTTP/1.0 301 Moved Permanently"},
      {"GET /sub/../index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET /a..b HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET index.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      // Paths are never decoded: escapes and backslashes name files of those names.
      {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET /sub\\..\\..\\etc\\passwd HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET /sub/file.txt%00.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"GET /missing.html HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"POST /a/../b HTTP/1.0\r\n\r\n", "HTTP/1.0 404 Not Found"},
      {"PUT / HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"POST /other HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
      {"POST /cgi-bin/none.sh HTTP/1.0\r\n\r\n", "HTTP/1.0 501 Not Implemented"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(statusLine(exchange(port, c.request)), c.status) << c.request;

  std::string home = exchange(port, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(bodyOf(home), "<html><body>home Vedizodez</body></html>");
  EXPECT_NE(home.find("\r\nContent-Type: text/html\r\n"), std::string::npos);
  std::string head = exchange(port, "HEAD / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(head, home.substr(0, home.find("\r\n\r\n") + 4));
  EXPECT_EQ(bodyOf(exchange(port, "GET /sub/file.txt HTTP/1.0\r\n\r\n")), "plain text");
  EXPECT_EQ(bodyOf(exchange(port, "GET / HTTP/1.0\r\nHost: burner.example:1\r\n\r\n")),
            "<html>burner's own page</html>");
  EXPECT_EQ(bodyOf(exchange(port, "GET / HTTP/1.0\r\nHost: ../etc\r\n\r\n")),
            "<html><body>home Vedizodez</body></html>");
  // No client archive: the plug-in page becomes the installation page.
  EXPECT_EQ(bodyOf(exchange(port, "GET /Pelmora/4pluginRSA.html HTTP/1.0\r\n\r\n")),
            "<html>install the client</html>");

  ASSERT_TRUE(daemon_.waitForOutput("\"HEAD / HTTP/1.0\" 200 0"));
  EXPECT_TRUE(daemon_.waitForOutput("127.0.0.1 - - ["));
}

// The default web directory through the real daemon and its configuration: every page is served,
// fully translated, with its parts and without a variable left over.
TEST(HTTPDefaultContent, PagesAreServedWhole) {
  DaemonFixture daemon;
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  std::string root = DaemonFixture::sourceDir() + "/share/http";
  std::vector<std::string> pages;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string path = entry.path().string().substr(root.size());
    if (entry.path().extension() == ".html") pages.push_back(path);
  }
  ASSERT_FALSE(pages.empty());
  for (const std::string& page : pages) {
    for (const char* languages : {"en", "de-de, de;q=0.8"}) {
      std::string answer =
          exchange(daemon.port(), "GET " + page + " HTTP/1.0\r\nHost: localhost\r\n" +
                                      "Accept-Language: " + languages + "\r\n\r\n");
      EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK") << page;
      std::string body = bodyOf(answer);
      EXPECT_EQ(body.find("<i18n>"), std::string::npos) << page;
      EXPECT_EQ(body.find("@PRODUCT@"), std::string::npos) << page;
      EXPECT_EQ(body.find("@SERVER@"), std::string::npos) << page;
      // config.html is only the marker that the configuration writer's page replaces: its head
      // is all of it that is a page.
      if (page == "/config.html") {
        EXPECT_EQ(body.rfind("<!DOCTYPE html>", 0), 0u) << page;
      } else {
        EXPECT_NE(body.find("</html>"), std::string::npos) << page;
      }
    }
  }
}

// Files outside the built-in types take theirs from "mime.types"; its comment words are no
// extensions.
TEST_F(HTTPFrontDoor, FileTypesFromTheMimeTable) {
  writeFile(daemon_.configDir() + "/mime.types",
            "#  The format of this file is a media type on the left\n"
            "image/png\t\tpng\n");
  writeFile(web_ + "/logo.png", "PNG");
  writeFile(web_ + "/notes.file", "notes");
  startDaemon();
  struct {
    const char* path;
    const char* type;
  } cases[] = {{"/logo.png", "image/png"},
               {"/notes.file", "application/octet-stream"},
               {"/sub/file.txt", "application/octet-stream"}};
  for (auto& c : cases) {
    std::string answer =
        exchange(daemon_.port(), std::string("GET ") + c.path + " HTTP/1.0\r\n\r\n");
    EXPECT_NE(answer.find(std::string("\r\nContent-Type: ") + c.type + "\r\n"), std::string::npos)
        << c.path << "\n"
        << answer;
  }
}

TEST_F(HTTPFrontDoor, ClientPagesWithArchiveAndVersionMarker) {
  writeFile(web_ + "/Pelmora/4pluginRSA/Pelmora.jar", "jar");
  writeFile(web_ + "/Pelmora/4pluginRSA/version-2.6.8c", "");
  startDaemon();
  EXPECT_EQ(bodyOf(exchange(daemon_.port(), "GET /Pelmora/4pluginRSA.html HTTP/1.0\r\n\r\n")),
            "<html>plug-in page</html>");
}

TEST_F(HTTPFrontDoor, ConfigurationFormAnswersWithThePageAndRefusesHugeBodies) {
  startDaemon();
  std::string body = "a=1&b=x+y%41";
  std::string answer =
      exchange(daemon_.port(), "POST /config/form.html HTTP/1.0\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_EQ(bodyOf(answer), "<html>form page</html>");
  EXPECT_TRUE(daemon_.waitForOutput("POST /config/form.html"));

  // A peer that sends its form slowly does not keep the editor from answering others.
  int slow = connectTo(daemon_.port());
  std::string partial = "POST /config/form.html HTTP/1.0\r\nContent-Length: 10\r\n\r\na=";
  ::send(slow, partial.data(), partial.size(), MSG_NOSIGNAL);
  // Its head is read (the daemon logs the form's path a second time, before it reads the body)
  // and it waits for its body.
  auto postsLogged = [&] {
    const std::string line = " L2 POST /config/form.html\n";
    std::string out = daemon_.output();
    int n = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) n++;
    return n;
  };
  for (auto end = Clock::now() + std::chrono::seconds(30);
       postsLogged() < 2 && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(postsLogged(), 2) << daemon_.output();
  auto start = Clock::now();
  answer = exchange(daemon_.port(), "POST /config/form.html HTTP/1.0\r\nContent-Length: " +
                                        std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
  ::close(slow);

  std::string huge(70 * 1024, 'x');
  answer = exchange(daemon_.port(), "POST /config/form.html HTTP/1.0\r\nContent-Length: " +
                                        std::to_string(huge.size()) + "\r\n\r\n" + huge);
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 501 Not Implemented");
}

TEST_F(HTTPFrontDoor, CgiProgramGetsItsBodyAndACgiEnvironment) {
  writeFile(cgi_ + "/cgi-bin/echo.sh",
            "#!/bin/sh\n"
            "printf 'Content-Type: text/plain\\n\\n'\n"
            "echo \"$REQUEST_METHOD|$CONTENT_LENGTH|$CONTENT_TYPE|$REMOTE_ADDR|$SCRIPT_NAME|"
            "$SERVER_SOFTWARE|$CONFIGDIR|$HTTPDIR\"\n"
            "cat\n",
            0755);
  startDaemon();
  std::string body = "name=value";
  std::string answer = exchange(daemon_.port(),
                                "POST /cgi-bin/echo.sh HTTP/1.0\r\nContent-Type: text/x-test\r\n"
                                "Content-Length: " +
                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(answer,
            "HTTP/1.0 200 OK\nContent-Type: text/plain\n\n"
            "POST|10|text/x-test|127.0.0.1|/cgi-bin/echo.sh|Vedizodez/2.6.94b||\nname=value");
  EXPECT_TRUE(daemon_.waitForOutput("POST2 end"));
}

TEST_F(HTTPFrontDoor, CgiProgramStartsWithNoSignalBlocked) {
  // Not a shell script: shells clear the mask themselves.
  writeFile(
      cgi_ + "/cgi-bin/mask.awk",
      "#!/usr/bin/awk -f\n"
      "BEGIN { while ((getline l < \"/proc/self/status\") > 0) if (l ~ /^SigBlk/) print l }\n",
      0755);
  startDaemon();
  EXPECT_EQ(exchange(daemon_.port(), "POST /cgi-bin/mask.awk HTTP/1.0\r\n\r\n"),
            "HTTP/1.0 200 OK\nSigBlk:\t0000000000000000\n");
}

TEST_F(HTTPFrontDoor, CgiOutputIsBounded) {
  writeFile(cgi_ + "/cgi-bin/flood.sh", "#!/bin/sh\nexec head -c 20000000 /dev/zero\n", 0755);
  startDaemon();
  std::string answer = exchange(daemon_.port(), "POST /cgi-bin/flood.sh HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.size(), 16u * 1024 * 1024);
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u);
  EXPECT_TRUE(daemon_.waitForOutput("POST2 /cgi-bin/flood.sh: output cut at 16777216 bytes"));
  EXPECT_TRUE(daemon_.waitForOutput("POST2 end"));
}

// Parallel programs together may hold no more output than the total bound: the one that would go
// beyond it is answered 503, the others in full, and the bytes are free again afterwards.
TEST_F(HTTPFrontDoor, CgiOutputOfAllRequestsTogetherIsBounded) {
  // The program notes when its output is out: all of it but what the pipe still holds (64 KiB
  // at most) is then held by the daemon, so the next one is the one to go beyond the bound.
  const std::string written = daemon_.root() + "/output-written";
  writeFile(cgi_ + "/cgi-bin/hold.sh",
            "#!/bin/sh\nhead -c 600000 /dev/zero\n: > '" + written + "'\nsleep 1\n", 0755);
  daemon_.setEnv("VZ_TEST_CGI_TOTAL_BYTES", std::to_string(1024 * 1024));
  startDaemon();
  const std::string request = "POST /cgi-bin/hold.sh HTTP/1.0\r\n\r\n";
  int first = connectTo(daemon_.port());
  ASSERT_GE(first, 0);
  ::send(first, request.data(), request.size(), MSG_NOSIGNAL);
  ASSERT_TRUE(daemon_.waitForOutput("POST2 /cgi-bin/hold.sh"));
  for (auto end = Clock::now() + std::chrono::seconds(30);
       !fs::exists(written) && Clock::now() < end;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(fs::exists(written)) << "the first program never wrote its output";
  std::string second = exchange(daemon_.port(), request);
  EXPECT_EQ(statusLine(second), "HTTP/1.0 503 Service Unavailable");
  EXPECT_TRUE(daemon_.waitForOutput("POST2 /cgi-bin/hold.sh: refused, CGI answers hold 1048576"));
  std::string answer = readAll(first);
  ::close(first);
  EXPECT_EQ(answer.size(), 600000u + std::string("HTTP/1.0 200 OK\n").size());
  EXPECT_EQ(answer.rfind("HTTP/1.0 200 OK\n", 0), 0u);
  EXPECT_EQ(exchange(daemon_.port(), request).size(), answer.size());
}

TEST_F(HTTPFrontDoor, ClientProtocolInClearAndAfterTheTlsSwitch) {
  daemon_.addConfig("SSL = off");
  startDaemon();
  // Method words compare without regard to case.
  for (std::string method : {"VynP", "vynp"}) {
    int fd = connectTo(daemon_.port());
    ASSERT_GE(fd, 0);
    std::string line = method + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    auto greeting = readGreeting(fd);
    ASSERT_FALSE(greeting.empty()) << method;
    EXPECT_EQ(greeting.back(), "OK connected") << method;
    ::close(fd);
  }
  for (std::string method : {"VynPS", "VYNPS"}) {
    int fd = connectTo(daemon_.port());
    std::string line = method + "\n";
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    EXPECT_EQ(readClearLine(fd), "SSL: not available") << method;
    auto greeting = readGreeting(fd);
    ASSERT_FALSE(greeting.empty()) << method;
    EXPECT_EQ(greeting.back(), "OK connected") << method;
    ::close(fd);
  }
}

// A TLS client limited to the given protocol versions; returns the greeting, or nothing when the
// handshake failed.
std::vector<std::string> tlsGreeting(int port, int minVersion, int maxVersion,
                                     std::string& clearLine) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  ::send(fd, "VynPS\n", 6, MSG_NOSIGNAL);
  clearLine = readClearLine(fd);
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, minVersion);
  SSL_CTX_set_max_proto_version(ctx, maxVersion);
  SSL_CTX_set_security_level(ctx, 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  std::vector<std::string> greeting;
  if (SSL_connect(ssl) == 1) greeting = readGreeting(fd, ssl);
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return greeting;
}

TEST_F(HTTPFrontDoor, TlsSwitchRefusesOldProtocolsAndGoesOnServing) {
  daemon_.addConfig("SSL = on");
  startDaemon();
  std::string clear;
  auto old = tlsGreeting(daemon_.port(), TLS1_VERSION, TLS1_1_VERSION, clear);
  EXPECT_EQ(clear, "SSL: internal");
  EXPECT_TRUE(old.empty());

  auto greeting = tlsGreeting(daemon_.port(), TLS1_2_VERSION, 0, clear);
  EXPECT_EQ(clear, "SSL: internal");
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(), "OK connected");
  EXPECT_TRUE(daemon_.waitForOutput("SSL_accept OK"));
  EXPECT_EQ(statusLine(exchange(daemon_.port(), "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");
}

// A client may send its first commands, or the start of its handshake, in the same segment as the
// switch line; none of those bytes may be lost.
TEST_F(HTTPFrontDoor, BytesSentWithTheSwitchLineAreKept) {
  daemon_.addConfig("SSL = on");
  startDaemon();
  for (std::string first : {"VynP\n", "VynP\r\n", "vynp\n"}) {
    SCOPED_TRACE(first);
    int fd = connectTo(daemon_.port());
    ASSERT_GE(fd, 0);
    std::string bytes = first + "setProtocol 3\nnoop\nquit\n";
    ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    std::string all = readAll(fd);
    ::close(fd);
    EXPECT_NE(all.find("OK connected\nOK \nOK \nOK \n"), std::string::npos) << all;
  }

  // The ClientHello comes before the daemon said "SSL: internal".
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL* ssl = SSL_new(ctx);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  ASSERT_EQ(SSL_connect(ssl), -1);
  char* hello = nullptr;
  long helloSize = BIO_get_mem_data(out, &hello);
  ASSERT_GT(helloSize, 0);
  int fd = connectTo(daemon_.port());
  ASSERT_GE(fd, 0);
  std::string bytes = "VynPS\n" + std::string(hello, static_cast<size_t>(helloSize));
  ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  EXPECT_EQ(readClearLine(fd), "SSL: internal");
  SSL_set_fd(ssl, fd);  // the rest of the handshake goes over the connection
  ASSERT_EQ(SSL_connect(ssl), 1);
  auto greeting = readGreeting(fd, ssl);
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(), "OK connected");
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
}

// Replies much longer than one segment or one TLS record, which the daemon collects and writes in
// one piece, reach the client whole and in the order sent, in clear as through TLS.
TEST_F(HTTPFrontDoor, LongRepliesArriveWholeAndInOrderInClearAndThroughTls) {
  daemon_.addConfig("SSL = on");
  std::vector<std::string> welcome;
  std::string greetingFile;
  for (int i = 0; i < 400; i++) {
    welcome.push_back("INFO welcome " + std::to_string(1000 + i) + " " +
                      std::string(50, static_cast<char>('a' + i % 26)));
    greetingFile += welcome.back().substr(5) + "\n";
  }
  writeFile(daemon_.configDir() + "/greeting", greetingFile);
  std::vector<std::string> listing;
  for (int i = 0; i < 400; i++) {
    std::string name = "file-" + std::to_string(1000 + i) + "-" + std::string(40, 'x') + ".txt";
    writeFile(daemon_.exportDir() + "/listing/" + name, "text");
    listing.push_back("HINT f 4 " + name);
  }
  startDaemon();

  std::vector<std::string> replies[2];  // the greeting and the listing, in clear and through TLS
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "TLS" : "clear");
    int fd = connectTo(daemon_.port());
    ASSERT_GE(fd, 0);
    SSL_CTX* ctx = nullptr;
    SSL* ssl = nullptr;
    auto send = [&](const std::string& line) {
      std::string bytes = line + "\n";
      if (ssl != nullptr) {
        SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      } else {
        ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      }
    };
    if (tls) {
      send("VynPS");
      ASSERT_EQ(readClearLine(fd), "SSL: internal");
      ctx = SSL_CTX_new(TLS_client_method());
      ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      ASSERT_EQ(SSL_connect(ssl), 1);
    } else {
      send("VynP");
    }
    std::vector<std::string> greeting = readGreeting(fd, ssl);
    send("list listing");
    std::vector<std::string> list = readGreeting(fd, ssl);
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);

    ASSERT_GT(greeting.size(), welcome.size());
    EXPECT_EQ(greeting.back(), "OK connected");
    auto first = std::find(greeting.begin(), greeting.end(), welcome.front());
    ASSERT_LE(std::distance(first, greeting.end()), static_cast<long>(welcome.size() + 1));
    EXPECT_EQ(std::vector<std::string>(first, greeting.end() - 1), welcome);
    ASSERT_FALSE(list.empty());
    EXPECT_EQ(list.back(), "OK list done");
    // The directory's own order is the order sent; it is the same on both connections.
    std::vector<std::string> sorted(list.begin(), list.end() - 1);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, listing);
    replies[tls] = greeting;
    replies[tls].insert(replies[tls].end(), list.begin(), list.end());
  }
  EXPECT_EQ(replies[0], replies[1]);
}

TEST_F(HTTPFrontDoor, BadHeadsEndOnlyTheirConnection) {
  startDaemon();
  int port = daemon_.port();
  std::string binary;
  for (int i = 0; i < 5000; i++) binary += static_cast<char>((i * 37) & 0xFF);
  std::string manyHeaders = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 20000; i++) manyHeaders += "X-" + std::to_string(i) + ": v\r\n";
  std::string endless = "GET /" + std::string(200000, 'a');
  std::string commas = "GET / HTTP/1.0\r\n" + std::string(100000, ',') + "\r\n\r\n";
  for (const std::string& bad :
       {binary, manyHeaders, endless, commas, std::string("GET / HTTP/1.0\r\nHost x\r\n\r\n"),
        std::string("\r\n\r\n\r\n")}) {
    auto start = Clock::now();
    std::string answer = exchange(port, bad);
    EXPECT_EQ(answer.find("HTTP/1.0 200"), std::string::npos);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(12));
  }
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(statusLine(exchange(port, "GET / HTTP/1.0\r\n\r\n")), "HTTP/1.0 200 OK");

  daemon_.stop();
  EXPECT_EQ(daemon_.errors().find("Sanitizer"), std::string::npos) << daemon_.errors();
  EXPECT_EQ(daemon_.errors().find("runtime error"), std::string::npos) << daemon_.errors();
}

// A client that sends nothing is served by the command loop after the first-input wait. The wait
// is short here, which is safe only because no client of this daemon sends a first line.
TEST_F(HTTPFrontDoor, ASilentClientIsServedByTheCommandLoop) {
  daemon_.setFirstInputWait(std::chrono::milliseconds(300));
  startDaemon();
  int fd = connectTo(daemon_.port());
  ASSERT_GE(fd, 0);
  auto greeting = readGreeting(fd);
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.back(), "OK connected");
  ::close(fd);
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

// A connection to the daemon from a chosen loopback address (the whole 127/8 range is local).
int connectFrom(const char* address, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in local{};
  local.sin_family = AF_INET;
  inet_pton(AF_INET, address, &local.sin_addr);
  sockaddr_in remote{};
  remote.sin_family = AF_INET;
  remote.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &remote.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// True when the daemon closed fd within timeout (whatever it sent before).
bool closedWithin(int fd, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return true;
  }
  return false;
}

// Slow peers: one address that opens many connections and drips its heads byte by byte gets its
// share only, each of its heads is cut off after the head time, and another address is served
// all the while.
TEST(HTTPSlowPeers, OneAddressIsCappedAndItsDrippingHeadsEnd) {
  DaemonFixture daemon;
  daemon.addConfig("maxConnectionsPerPeer = 4");
  daemon.setFirstInputWait(std::chrono::milliseconds(800));
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  const std::string head = "GET / HTTP/1.0\r\nX-Slow: 1\r\n\r\n";

  std::vector<int> drips;
  for (int i = 0; i < 4; i++) {
    int fd = connectFrom("127.0.0.1", daemon.port());
    ASSERT_GE(fd, 0);
    ::send(fd, "G", 1, MSG_NOSIGNAL);
    drips.push_back(fd);
  }
  ASSERT_TRUE(daemon.waitForOutput("Connection 4 accepted"));
  // A fifth from the same address is closed at once.
  int fifth = connectFrom("127.0.0.1", daemon.port());
  ASSERT_GE(fifth, 0);
  EXPECT_TRUE(closedWithin(fifth, std::chrono::milliseconds(2000)));
  ::close(fifth);
  EXPECT_TRUE(daemon.waitForOutput("Connection 5 closed: 4 connections from 127.0.0.1 are open"));

  // Another address is served while the four drip on.
  int other = connectFrom("127.0.0.2", daemon.port());
  ASSERT_GE(other, 0);
  ::send(other, "GET / HTTP/1.0\r\n\r\n", 18, MSG_NOSIGNAL);
  std::string answer = readAll(other, std::chrono::seconds(5));
  ::close(other);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 200 OK");

  // Dripping one byte every 150 ms, no head is complete before the 800 ms head time ends it.
  auto start = std::chrono::steady_clock::now();
  std::vector<bool> closed(drips.size(), false);
  for (size_t at = 1; at < head.size(); at++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    for (size_t i = 0; i < drips.size(); i++) {
      if (!closed[i] && ::send(drips[i], head.data() + at, 1, MSG_NOSIGNAL) != 1) closed[i] = true;
      if (!closed[i]) closed[i] = closedWithin(drips[i], std::chrono::milliseconds(1));
    }
    if (std::find(closed.begin(), closed.end(), false) == closed.end()) break;
  }
  for (size_t i = 0; i < drips.size(); i++) {
    if (!closed[i]) closed[i] = closedWithin(drips[i], std::chrono::milliseconds(3000));
    EXPECT_TRUE(closed[i]) << i;
    ::close(drips[i]);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  EXPECT_TRUE(daemon.waitForOutput("request head timeout"));
}

}  // namespace
}  // namespace vz::test
