#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "core/Exception.h"
#include "core/ServerSocket.h"
#include "core/Socket.h"
#include "core/UniqueFd.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using std::chrono::milliseconds;
using test::thrownBy;
using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

std::string readLine(Socket& socket) {
  char line[1024];
  char* got = socket.getInputStream()->readLine(line, sizeof line);
  return got ? std::string(got) : std::string("(end)");
}

// A port nobody listens on: bound once and released again.
int closedPort() {
  ServerSocket probe(0);
  return probe.getLocalPort();
}

// Both ends of a test connection live in one thread, so each end's drain on close would wait for
// the other; a short drain keeps the tests quick.
const Socket::Closing kQuick{milliseconds(100), milliseconds(500)};

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }
};

TEST_F(SocketTest, ConnectAcceptAndTalk) {
  ServerSocket server(0);
  int port = server.getLocalPort();
  ASSERT_GT(port, 0);
  Socket client("localhost", port, kQuick);
  std::unique_ptr<Socket> accepted = server.accept(kQuick);
  ASSERT_NE(accepted, nullptr);

  EXPECT_EQ(client.write("VynP\r\nsecond line\n"), 18);
  // The front door peeks through the reader ...
  MarkableReader* reader = accepted->getReader();
  ASSERT_NE(reader, nullptr);
  EXPECT_TRUE(reader->waitForInput(5000));
  std::string word;
  for (int c; (c = reader->read()) != '\r';) word += static_cast<char>(c);
  EXPECT_EQ(word, "VynP");

  EXPECT_EQ(accepted->write("ready\n"), 6);
  EXPECT_EQ(readLine(client), "ready");
  // ... while command lines come through the input stream, whose buffer is its own.
  client.write("login x\n");
  EXPECT_EQ(readLine(*accepted), "login x");
  EXPECT_EQ(accepted->getPeerName().str(), "127.0.0.1");
  EXPECT_EQ(client.getPeerName().str(), "127.0.0.1");
}

TEST_F(SocketTest, ListeningLogsAddressReuse) {
  test::CapturedLog log;
  ServerSocket server(0);
  EXPECT_NE(log.text().find(" L1 SO_REUSEADDR activated\n"), std::string::npos) << log.text();
}

TEST_F(SocketTest, ConnectFailures) {
  EXPECT_EQ(thrownBy([] { Socket s("no-such-host.invalid", 80); }), "Socket: hostinfo == NULL");
  int port = closedPort();
  EXPECT_EQ(thrownBy([&] { Socket s("127.0.0.1", port); }), "Socket: cannot connect");
}

TEST_F(SocketTest, PeerNameStaysUnknownWithoutAnAddress) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  UniqueFd other(fds[1]);
  Socket socket(UniqueFd(fds[0]), Socket::Closing{milliseconds(10), milliseconds(50)});
  EXPECT_EQ(socket.getPeerName().str(), "unknown");
}

TEST_F(SocketTest, SetLinger) {
  ServerSocket server(0);
  Socket client("127.0.0.1", server.getLocalPort(), kQuick);
  client.setLinger(true, 3);
  linger value{};
  socklen_t size = sizeof value;
  ASSERT_EQ(getsockopt(client.getFd(), SOL_SOCKET, SO_LINGER, &value, &size), 0);
  EXPECT_EQ(value.l_onoff, 1);
  EXPECT_EQ(value.l_linger, 3);

  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd writeEnd(fds[1]);
  Socket notASocket(UniqueFd(fds[0]), Socket::Closing{milliseconds(10), milliseconds(50)});
  EXPECT_EQ(thrownBy([&] { notASocket.setLinger(true, 1); }),
            "setsockopt SO_LINGER: Socket operation on non-socket");
}

TEST_F(SocketTest, WriteToAPeerThatHasGoneReturnsTheCountWritten) {
  ServerSocket server(0);
  auto client = std::make_unique<Socket>("127.0.0.1", server.getLocalPort(), kQuick);
  std::unique_ptr<Socket> accepted = server.accept(kQuick);
  // A reset instead of an orderly close makes the next writes fail at once.
  client->setLinger(true, 0);
  client.reset();
  std::this_thread::sleep_for(milliseconds(50));
  std::string big(4 * 1024 * 1024, 'b');
  int written = accepted->write(big.data(), static_cast<int>(big.size()));
  EXPECT_GE(written, 0);
  EXPECT_LT(written, static_cast<int>(big.size()));
}

// A gathered write over a socket pair: parts for more than one system call takes (IOV_MAX), empty
// ones among them, and sizes from one byte to more than a socket buffer; the bytes tell their part
// and position.
struct GatheredWrite {
  GatheredWrite() {
    for (int i = 0; i < 3000; ++i) {
      size_t size = i % 7 == 0 ? 0 : i % 500 == 1 ? 300000 : static_cast<size_t>(i % 97) * 23 + 1;
      std::string part(size, '\0');
      for (size_t k = 0; k < size; ++k) part[k] = static_cast<char>(i * 31 + k);
      whole += part;
      parts.push_back(std::move(part));
    }
    for (std::string& p : parts) pointers.push_back({p.data(), p.size()});
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return;
    socket = std::make_unique<Socket>(UniqueFd(fds[0]),
                                      Socket::Closing{milliseconds(10), milliseconds(50)});
    peer.reset(fds[1]);
  }
  size_t write() {
    return socket->writeGathered(pointers.data(), static_cast<int>(pointers.size()));
  }
  // Everything the peer gets up to the end of the stream.
  std::string readAll() {
    std::string got;
    char block[65536];
    ssize_t n;
    while ((n = ::read(peer.get(), block, sizeof block)) > 0) {
      got.append(block, static_cast<size_t>(n));
    }
    return got;
  }

  std::vector<std::string> parts;
  std::string whole;
  std::vector<iovec> pointers;
  std::unique_ptr<Socket> socket;
  UniqueFd peer;
};

TEST_F(SocketTest, GatheredWriteSendsEveryPartInOrder) {
  GatheredWrite g;
  ASSERT_NE(g.socket, nullptr);
  std::string received;
  std::thread reader([&] { received = g.readAll(); });
  EXPECT_EQ(g.write(), g.whole.size());
  EXPECT_EQ(g.socket->writeGathered(g.pointers.data(), 0), 0u);
  g.socket.reset();
  reader.join();
  EXPECT_EQ(received.size(), g.whole.size());
  EXPECT_TRUE(received == g.whole) << "the parts arrived out of order or changed";
}

// A send that makes no progress within the socket's send time-out returns what it sent so far,
// which can end inside a part: the write goes on from there while the peer reads again, or stops
// when it does not. Either way the count returned is exactly what the peer gets.
TEST_F(SocketTest, GatheredWriteCutByTheSendTimeOutCountsWhatWentOut) {
  GatheredWrite g;
  ASSERT_NE(g.socket, nullptr);
  timeval limit{0, 100000};
  ASSERT_EQ(setsockopt(g.socket->getFd(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit), 0);
  std::string received;
  std::thread reader([&] {
    // Late enough for the first send to be cut by the time-out, mostly early enough for the next.
    std::this_thread::sleep_for(milliseconds(150));
    received = g.readAll();
  });
  size_t written = g.write();
  ::shutdown(g.socket->getFd(), SHUT_WR);
  reader.join();
  ASSERT_GT(written, 0u);
  EXPECT_EQ(received.size(), written);
  EXPECT_TRUE(received == g.whole.substr(0, written))
      << "bytes lost or repeated where a send was cut";
}

TEST_F(SocketTest, BindIsRetriedUntilThePortIsFree) {
  auto holder = std::make_unique<ServerSocket>(0);
  int port = holder->getLocalPort();

  auto start = Clock::now();
  EXPECT_EQ(thrownBy([&] {
              ServerSocket busy(port, ServerSocket::Binding{3, milliseconds(50)});
            }),
            "cannot bind socket to port " + std::to_string(port));
  // Three attempts, a pause between each two of them.
  EXPECT_GE(elapsedMs(start), 95);

  std::thread release([&] {
    std::this_thread::sleep_for(milliseconds(300));
    holder.reset();
  });
  start = Clock::now();
  std::unique_ptr<ServerSocket> second;
  EXPECT_EQ(
      thrownBy([&] {
        second = std::make_unique<ServerSocket>(port, ServerSocket::Binding{200, milliseconds(20)});
      }),
      "(nothing thrown)");
  release.join();
  EXPECT_GE(elapsedMs(start), 250);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(second->getPort(), port);
  Socket client("127.0.0.1", port, kQuick);
  EXPECT_NE(second->accept(kQuick), nullptr);
}

TEST_F(SocketTest, FailedAcceptNamesThePort) {
  ServerSocket fixed(closedPort(), ServerSocket::Binding{1, milliseconds(0)});
  // A listening socket shut down for reading refuses further accepts.
  ASSERT_EQ(::shutdown(fixed.getFd(), SHUT_RD), 0);
  EXPECT_EQ(thrownBy([&] { fixed.accept(); }),
            "accept() failed on port " + std::to_string(fixed.getPort()));
}

// Closing drains the peer's input: it ends once the peer closes, once nothing came for a chunk
// time-out, or at the overall limit however eagerly the peer keeps sending.
TEST_F(SocketTest, ClosingDrainsThePeer) {
  struct Case {
    const char* name;
    int sendEveryMs;        // 0: the peer sends nothing
    int peerClosesAfterMs;  // 0: the peer never closes
    long atLeastMs;
    long atMostMs;
  };
  // The chunk time-out is long beside the peer's pauses between sends, so that a peer held up on a
  // busy machine is not taken for one that went silent.
  const Case cases[] = {
      {"peer closes after a while", 20, 1500, 1450, 2900},
      {"silent peer: one chunk time-out", 0, 0, 950, 2900},
      {"peer keeps sending: bounded by the limit", 20, 0, 2950, 5000},
  };
  const Socket::Closing closing{milliseconds(1000), milliseconds(3000)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ServerSocket server(0);
    auto peer = std::make_unique<Socket>("127.0.0.1", server.getLocalPort(), kQuick);
    std::unique_ptr<Socket> accepted = server.accept(closing);
    accepted->write("bye\n");

    std::atomic<bool> stop{false};
    std::string peerGot;
    std::thread sender([&] {
      auto begin = Clock::now();
      while (!stop) {
        if (c.peerClosesAfterMs && elapsedMs(begin) >= c.peerClosesAfterMs) break;
        // Well past every bound below, so that a drain without its limit fails instead of hanging.
        if (elapsedMs(begin) >= 8000) break;
        if (c.sendEveryMs) ::send(peer->getFd(), "noise", 5, MSG_NOSIGNAL);
        std::this_thread::sleep_for(milliseconds(c.sendEveryMs ? c.sendEveryMs : 10));
      }
      char line[64];
      if (char* got = peer->getInputStream()->readLine(line, sizeof line)) peerGot = got;
      if (c.peerClosesAfterMs) ::shutdown(peer->getFd(), SHUT_RDWR);
    });

    auto start = Clock::now();
    accepted.reset();
    long took = elapsedMs(start);
    stop = true;
    sender.join();
    EXPECT_GE(took, c.atLeastMs);
    EXPECT_LE(took, c.atMostMs);
    EXPECT_EQ(peerGot, "bye");
  }
}

// A burst of connections that arrives while the daemon has not accepted yet: every one completes
// at once instead of waiting for SYN retries behind a short backlog.
TEST(ServerSocketTest, BurstOfConnectionsWaitsInTheBacklog) {
  ServerSocket server(0);
  constexpr int kBurst = 64;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.getLocalPort()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::vector<UniqueFd> clients;
  for (int i = 0; i < kBurst; i++) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd);
    ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
    clients.push_back(std::move(fd));
  }
  // A refused SYN is retried after a second at the earliest; half of that is ample for the rest.
  auto deadline = Clock::now() + milliseconds(500);
  int connected = 0;
  for (UniqueFd& fd : clients) {
    pollfd p{fd.get(), POLLOUT, 0};
    int left = static_cast<int>(std::max<long>(0, 500 - elapsedMs(deadline - milliseconds(500))));
    int error = -1;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, left) == 1 &&
        getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0) {
      connected++;
    }
  }
  EXPECT_EQ(connected, kBurst);
}

}  // namespace
}  // namespace vz
