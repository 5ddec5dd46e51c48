// Measures how fast a reply of many lines reaches a plain client: a client that reads with an
// ordinary socket and leaves the acknowledgements to the kernel (delayed), as scripts and the
// browser-side programs do. The command is "list" of an export directory of 30 files: 30 "HINT"
// lines and the final "OK list done", asked for again and again on one connection, in clear and
// through TLS.
//
// Baselines in the same run, bare loops in this process that answer each command line with the
// same reply bytes:
//   one write:     the whole reply in one write (the floor);
//   line by line:  one write per line on a socket that holds back small segments until the one
//                  before is acknowledged (how the daemon used to send).
// The daemon also reads the directory and looks at each file, which the bare loops do not; what
// counts is that no line waits for the client's acknowledgement of the line before, so the reply
// costs microseconds, not the 40 ms or so per line that line by line costs.
//
//   reply_bench [rounds]     (default 100 replies per figure)

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Measure.h"
#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

using vz::test::connectLoopback;
using vz::test::DaemonFixture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kFiles = 30;
const char* const kCommand = "list listing";

bool isFinal(const std::string& line) {
  return line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0;
}

// One connection of a plain client, in clear or (after "VynPS") through TLS.
class PlainClient {
 public:
  PlainClient(int port, bool tls) : fd_(connectLoopback(port)) {
    if (fd_ < 0) return;
    if (!tls) {
      send("VynP");
      ok_ = lastOfReply() == "OK connected";
      return;
    }
    send("VynPS");
    std::string clear;
    for (char c; ::recv(fd_, &c, 1, 0) == 1 && c != '\n';) clear += c;
    context_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    ssl_ = SSL_new(context_);
    SSL_set_fd(ssl_, fd_);
    ok_ = clear == "SSL: internal" && SSL_connect(ssl_) == 1 && lastOfReply() == "OK connected";
  }
  // A client of a bare loop: no greeting.
  explicit PlainClient(int port) : fd_(connectLoopback(port)), ok_(fd_ >= 0) {}
  ~PlainClient() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (context_ != nullptr) SSL_CTX_free(context_);
    if (fd_ >= 0) ::close(fd_);
  }
  PlainClient(const PlainClient&) = delete;
  PlainClient& operator=(const PlainClient&) = delete;

  bool ok() const { return ok_; }

  void send(const std::string& line) {
    std::string bytes = line + "\n";
    if (ssl_ != nullptr) {
      SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size()));
    } else {
      ssize_t ignored = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      (void)ignored;
    }
  }

  // The lines up to and including the next final line (without line feeds); fewer, without a
  // final line, when the connection ends first.
  std::vector<std::string> reply() {
    std::vector<std::string> lines;
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end == std::string::npos) {
        if (!fill()) return lines;
        continue;
      }
      lines.push_back(buffer_.substr(0, end));
      buffer_.erase(0, end + 1);
      if (isFinal(lines.back())) return lines;
    }
  }

  std::string lastOfReply() {
    std::vector<std::string> lines = reply();
    return lines.empty() ? std::string() : lines.back();
  }

 private:
  bool fill() {
    char chunk[16384];
    int n = ssl_ != nullptr ? SSL_read(ssl_, chunk, sizeof chunk)
                            : static_cast<int>(::recv(fd_, chunk, sizeof chunk, 0));
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  int fd_;
  SSL_CTX* context_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::string buffer_;
};

// A bare loop's connection: every line read is answered with the reply, either in one write or
// one write per line.
void answerEachLine(int connection, const std::atomic<bool>& stopping,
                    const std::vector<std::string>& lines, bool lineByLine) {
  std::string whole;
  for (const std::string& line : lines) whole += line + "\n";
  auto sendAll = [connection](const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(connection, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  };
  char in[4096];
  ssize_t n;
  while (!stopping && (n = ::recv(connection, in, sizeof in, 0)) > 0) {
    for (ssize_t i = 0; i < n; i++) {
      if (in[i] != '\n') continue;
      if (!lineByLine) {
        sendAll(whole);
        continue;
      }
      for (const std::string& line : lines) sendAll(line + "\n");
    }
  }
}

// Microseconds of each of rounds replies on the client's connection; empty when a reply was not
// the expected one.
std::vector<double> replyTimes(PlainClient& client, const std::vector<std::string>& expected,
                               int rounds) {
  std::vector<double> times;
  for (int i = 0; i < rounds; i++) {
    auto start = Clock::now();
    client.send(kCommand);
    if (client.reply() != expected) return {};
    times.push_back(secondsSince(start) * 1e6);
  }
  return times;
}

void print(const char* what, const std::vector<double>& times) {
  std::printf("  %-28s median %9.1f  best %9.1f\n", what, median(times), best(times));
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  if (rounds <= 0) rounds = 100;
  DaemonFixture daemon;
  daemon.setLogLevel(1);
  daemon.addConfig("SSL = on");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }
  std::filesystem::create_directories(daemon.exportDir() + "/listing");
  for (int i = 0; i < kFiles; i++) {
    std::ofstream(daemon.exportDir() + "/listing/file-" + std::to_string(100 + i) + ".txt")
        << "text";
  }

  PlainClient clear(daemon.port(), false);
  PlainClient tls(daemon.port(), true);
  if (!clear.ok() || !tls.ok()) {
    std::fprintf(stderr, "no connection (clear %d, TLS %d): %s\n", clear.ok(), tls.ok(),
                 daemon.output().c_str());
    return 1;
  }
  clear.send(kCommand);
  std::vector<std::string> expected = clear.reply();
  if (expected.size() != kFiles + 1 || expected.back() != "OK list done") {
    std::fprintf(stderr, "unexpected reply to \"%s\":", kCommand);
    for (const std::string& line : expected) std::fprintf(stderr, " [%s]", line.c_str());
    std::fprintf(stderr, "\n");
    return 1;
  }

  BareLoop whole([&expected](int c, const std::atomic<bool>& stopping) {
    answerEachLine(c, stopping, expected, false);
  });
  BareLoop byLine([&expected](int c, const std::atomic<bool>& stopping) {
    answerEachLine(c, stopping, expected, true);
  });
  PlainClient wholeClient(whole.port()), byLineClient(byLine.port());
  if (!wholeClient.ok() || !byLineClient.ok()) {
    std::fprintf(stderr, "no connection to the bare loops\n");
    return 1;
  }

  std::printf("load average before: %s\n", loadAverage().c_str());
  std::vector<double> daemonClear = replyTimes(clear, expected, rounds);
  std::vector<double> daemonTls = replyTimes(tls, expected, rounds);
  std::vector<double> bareWhole = replyTimes(wholeClient, expected, rounds);
  std::vector<double> bareByLine = replyTimes(byLineClient, expected, rounds);
  std::printf("load average after:  %s\n", loadAverage().c_str());
  if (daemonClear.empty() || daemonTls.empty() || bareWhole.empty() || bareByLine.empty()) {
    std::fprintf(stderr, "a reply was not the one expected\n");
    return 1;
  }

  std::printf(
      "\"%s\": %d lines per reply, %d replies each, delayed acknowledgements "
      "(microseconds per reply)\n",
      kCommand, kFiles + 1, rounds);
  print("daemon, clear:", daemonClear);
  print("daemon, TLS:", daemonTls);
  print("bare loop, one write:", bareWhole);
  print("bare loop, line by line:", bareByLine);
  double floor = median(bareWhole);
  std::printf("  daemon clear / one write:    %.1f\n", median(daemonClear) / floor);
  std::printf("  daemon TLS / one write:      %.1f\n", median(daemonTls) / floor);
  std::printf("  line by line / daemon clear: %.1f\n", median(bareByLine) / median(daemonClear));
  std::printf("  line by line / daemon TLS:   %.1f\n", median(bareByLine) / median(daemonTls));
  return 0;
}
