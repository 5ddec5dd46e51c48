// The web side of the daemon against bare loops measured in the same run:
//  1. a 100 MiB static file over HTTP on loopback, against a plain read-and-send loop of the same
//     file (goal: a ratio of at least 0.8);
//  2. requests per second for a small page with 32 concurrent clients, against a bare server that
//     answers every connection with the same bytes and closes it.
//
//   web_bench [file MiB (100)] [seconds per rate run (5)] [clients (32)]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "HttpLoad.h"
#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vz::test::DaemonFixture;

int connectTo(int port) { return vz::test::connectLoopback(port); }

// A listening socket on a free loopback port.
int listenSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(fd, 128);
  socklen_t size = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  port = ntohs(address.sin_port);
  return fd;
}

// The baseline server: every connection gets answer() written to it, then it is closed. Each
// connection runs on its own thread, as the daemon's do.
class BareServer {
 public:
  explicit BareServer(std::function<void(int)> answer) : answer_(std::move(answer)) {
    listen_ = listenSocket(port_);
    thread_ = std::thread([this] {
      for (;;) {
        int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        if (stop_) {
          ::close(fd);
          return;
        }
        std::thread([this, fd] {
          char request[4096];
          ssize_t ignored = ::read(fd, request, sizeof request);
          (void)ignored;
          answer_(fd);
          ::shutdown(fd, SHUT_WR);
          ::close(fd);
        }).detach();
      }
    });
  }
  ~BareServer() {
    stop_ = true;
    int fd = connectTo(port_);
    if (fd >= 0) ::close(fd);
    thread_.join();
    ::close(listen_);
  }
  int port() const { return port_; }

 private:
  std::function<void(int)> answer_;
  int listen_;
  int port_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// MiB per second for one fetch of request from port; 0 when the answer came short.
double throughput(int port, const std::string& request, size_t expected) {
  auto start = Clock::now();
  size_t got = fetch(port, request);
  double s = seconds(Clock::now() - start);
  if (got < expected) {
    std::fprintf(stderr, "short answer: %zu of %zu bytes\n", got, expected);
    return 0;
  }
  return static_cast<double>(got) / (1024.0 * 1024.0) / s;
}

}  // namespace

int main(int argc, char** argv) {
  long fileMiB = argc > 1 ? std::atol(argv[1]) : 100;
  double rateSeconds = argc > 2 ? std::atof(argv[2]) : 5;
  int clients = argc > 3 ? std::atoi(argv[3]) : 32;

  DaemonFixture daemon;
  std::string web = daemon.root() + "/bench-web";
  fs::create_directories(web);
  std::string big = web + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131);
    for (long i = 0; i < fileMiB; i++) out.write(block.data(), block.size());
  }
  std::ofstream(web + "/small.txt") << std::string(1000, 'x');
  std::ofstream(web + "/small.html") << "<html><head><title>small</title></head><body>"
                                     << std::string(1000, 'x') << "</body></html>\n";
  daemon.setEnv("HTTPDIR", web);
  daemon.setLogLevel(1);
  daemon.addConfig("maxOpenConnections = 100");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }
  size_t fileBytes = static_cast<size_t>(fileMiB) << 20;

  // 1. Static file.
  BareServer bareFile([&big](int fd) {
    int file = ::open(big.c_str(), O_RDONLY | O_CLOEXEC);
    std::vector<char> chunk(64 * 1024);
    ssize_t n;
    while ((n = ::read(file, chunk.data(), chunk.size())) > 0) {
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::send(fd, chunk.data() + off, n - off, MSG_NOSIGNAL);
        if (w <= 0) break;
        off += w;
      }
    }
    ::close(file);
  });
  std::string getBig = "GET /big.bin HTTP/1.0\r\n\r\n";
  // Rounds alternate between the two so that a change of the machine's load hits both alike.
  std::vector<double> bareRounds, servedRounds;
  for (int round = 0; round < 7; round++) {
    bareRounds.push_back(throughput(bareFile.port(), getBig, fileBytes));
    servedRounds.push_back(throughput(daemon.port(), getBig, fileBytes));
  }
  double bare = median(bareRounds);
  double served = median(servedRounds);
  std::printf(
      "static file %ld MiB, medians of 7: bare loop %.0f MiB/s, daemon %.0f MiB/s, ratio %.2f\n",
      fileMiB, bare, served, bare > 0 ? served / bare : 0);

  // 2. Small page.
  const char* smallPath = std::getenv("WEB_BENCH_SMALL");
  std::string getSmall =
      std::string("GET ") + (smallPath ? smallPath : "/small.html") + " HTTP/1.0\r\n\r\n";
  std::string canned;
  {
    int fd = connectTo(daemon.port());
    ::send(fd, getSmall.data(), getSmall.size(), MSG_NOSIGNAL);
    char buf[65536];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) canned.append(buf, n);
    ::close(fd);
  }
  BareServer barePage(
      [&canned](int fd) { ::send(fd, canned.data(), canned.size(), MSG_NOSIGNAL); });
  std::vector<double> bareRates, rates;
  for (int round = 0; round < 3; round++) {
    bareRates.push_back(requestRate(barePage.port(), getSmall, clients, rateSeconds / 3));
    rates.push_back(requestRate(daemon.port(), getSmall, clients, rateSeconds / 3));
  }
  double bareRate = median(bareRates);
  double rate = median(rates);
  std::printf(
      "small page, %d clients, medians of 3: bare server %.0f requests/s, daemon %.0f requests/s, "
      "ratio %.2f\n",
      clients, bareRate, rate, bareRate > 0 ? rate / bareRate : 0);
  daemon.stop();
  return 0;
}
