// SIGTERM while connections are busy: the daemon ends with exit status 0 and the process-wide
// objects the connection threads use (store, configuration, log) outlive every one of them, so no
// sanitizer reports a use after free during exit.

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kClients = 6;
constexpr int kRounds = 3;

// Opens sessions, uploads into them and closes them again until the daemon goes away. Counts the
// commands answered, so the test knows the connections are busy before it signals. A slow answer
// is waited for: the end of the connection, when the daemon goes, is what stops the loop.
void keepBusy(int port, int index, std::atomic<int>& answered) {
  LineClient c(port);
  if (!c.connected()) return;
  c.send("VynP");
  if (c.readReply().empty()) return;
  if (!LineClient::isFinal(lastLine(c.command("setProtocol 3")))) return;
  const std::string bytes(512, 'x');
  for (int i = 0;; ++i) {
    std::vector<std::string> reply;
    switch (i % 5) {
      case 0:
        reply = c.command("newSession busy" + std::to_string(index));
        break;
      case 1:
        c.sendRaw("putFile f" + std::to_string(i) + " 512 644 0\n" + bytes);
        reply = c.readReply();
        break;
      case 2:
        reply = c.command("listSessions");
        break;
      case 3:
        reply = c.command("closeSession");
        break;
      default:
        reply = c.command("noop");
        break;
    }
    if (reply.empty() || !LineClient::isFinal(reply.back())) return;
    answered.fetch_add(1);
  }
}

TEST(Shutdown, TermDuringBusyConnectionsExitsCleanly) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DaemonFixture daemon;
    daemon.setLogLevel(9);  // every command logs, so the log is in use up to the end
    daemon.addConfig("maxOpenSessions = " + std::to_string(kClients));
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(keepBusy, daemon.port(), i, std::ref(answered));
    }
    // Generous: the loop ends as soon as the clients are busy, and a loaded machine may take long
    // to answer the first commands.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answered.load() < kClients * 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    const int beforeTerm = answered.load();
    int status = daemon.stop(SIGTERM);
    for (auto& t : clients) t.join();

    EXPECT_GE(beforeTerm, kClients * 20) << "the clients never got busy";

    EXPECT_EQ(status, 0) << daemon.errors();
    EXPECT_EQ(daemon.errors().find("Sanitizer"), std::string::npos) << daemon.errors();
    EXPECT_EQ(daemon.errors().find("runtime error"), std::string::npos) << daemon.errors();
  }
}

// Switches connections to TLS and back out again until stop is set: some finish the handshake and
// read the greeting, some stop after "VynPS" so that the daemon's thread waits inside the
// handshake. Counts the finished handshakes.
void keepHandshaking(int port, bool stall, std::atomic<bool>& stop, std::atomic<int>& done) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  while (!stop.load()) {
    int fd = connectLoopback(port);
    if (fd < 0) break;
    ::send(fd, "VynPS\n", 6, MSG_NOSIGNAL);
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    if (stall) {
      std::this_thread::sleep_for(milliseconds(50));
    } else {
      SSL* ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_connect(ssl) == 1) {
        char buf[256];
        if (SSL_read(ssl, buf, sizeof buf) > 0) done.fetch_add(1);
      }
      SSL_free(ssl);
    }
    ::close(fd);
  }
  SSL_CTX_free(ctx);
}

// SIGTERM while threads are inside the TLS library (handshakes, reads) and uploads run: every one
// of many stops ends with status 0, none with a crash in a library torn down under its threads.
TEST(Shutdown, TermDuringTlsHandshakesAndUploadsAlwaysExitsWithZero) {
  constexpr int kStops = 20;
  // The daemon going away under a handshake must not end the test through a broken pipe.
  signal(SIGPIPE, SIG_IGN);
  for (int round = 0; round < kStops; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DaemonFixture daemon;
    daemon.setLogLevel(9);
    daemon.addConfig("maxOpenSessions = 4");
    ASSERT_TRUE(daemon.start()) << daemon.failure();
    ASSERT_TRUE(fs::exists(daemon.pidFile()));

    std::atomic<bool> stop{false};
    std::atomic<int> handshakes{0};
    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < 4; ++i) {
      clients.emplace_back(keepHandshaking, daemon.port(), i == 3, std::ref(stop),
                           std::ref(handshakes));
    }
    for (int i = 0; i < 2; ++i) {
      clients.emplace_back(keepBusy, daemon.port(), i, std::ref(answered));
    }
    // Generous, as above: the loop ends once the clients are going, and TLS handshakes on a
    // loaded machine take long.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((handshakes.load() < 6 || answered.load() < 10) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_GE(handshakes.load(), 6) << "the TLS clients never got going";
    int status = daemon.stop(SIGTERM);
    stop.store(true);
    for (auto& t : clients) t.join();

    ASSERT_EQ(status, 0) << daemon.errors();
    EXPECT_TRUE(daemon.waitForOutput("sigTermHandler: preparing for termination"));
    EXPECT_FALSE(fs::exists(daemon.pidFile())) << "the pid file outlived the daemon";
  }
}

}  // namespace
}  // namespace vz::test
