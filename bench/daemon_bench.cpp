// Measures the daemon against a bare baseline in the same run and prints the ratios:
//
//   memory:  resident memory the daemon gains per idle client connection (200 clients that got
//            their greeting and stay connected). Goal: at most 64 KiB per connection.
//   latency: time from connect to the end of the greeting ("OK connected") over 200 sequential
//            connections, against a bare loop in this process that accepts and writes the same
//            greeting bytes. Goal: at most 3 times the bare loop.
//
// Runs the built daemon binary in a temporary tree (the test fixture). Not a test: it prints
// figures and exits 0 unless something could not be measured.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "Loopback.h"
#include "Resident.h"
#include "support/DaemonFixture.h"

using vz::test::DaemonFixture;
using vz::test::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kConnections = 200;

// Connects, sends the client's first line, and reads until the greeting's final line.
// Returns the microseconds that took, or -1 on failure.
double greetingMicros(int port, const std::string& finalLine) {
  auto start = Clock::now();
  LineClient client(port, std::chrono::seconds(10));
  if (!client.connected()) return -1;
  client.send("VynP");
  for (;;) {
    auto line = client.readLine();
    if (!line) return -1;
    if (*line == finalLine) break;
  }
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

struct Stats {
  double median;
  double mean;
};

Stats statsOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  double mean = std::accumulate(samples.begin(), samples.end(), 0.0) / samples.size();
  return {samples[samples.size() / 2], mean};
}

// The baseline: accept, write the greeting bytes in one write, close.
void sendGreeting(int connection, const std::string& greeting) {
  ssize_t ignored = ::write(connection, greeting.data(), greeting.size());
  (void)ignored;
}

}  // namespace

int main() {
  DaemonFixture daemon;
  daemon.setLogLevel(1);
  daemon.addConfig("maxOpenConnections = " + std::to_string(kConnections + 10));
  // All the idle clients come from the one loopback address.
  daemon.addConfig("maxConnectionsPerPeer = " + std::to_string(kConnections + 10));
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }

  // Warm up, and record the greeting the bare loop is to send.
  std::string greeting;
  {
    LineClient client = daemon.connectClient();
    if (daemon.greeting().empty() || daemon.greeting().back() != "OK connected") {
      std::fprintf(stderr, "no greeting from the daemon:");
      for (const std::string& line : daemon.greeting()) std::fprintf(stderr, " [%s]", line.c_str());
      std::fprintf(stderr, "\n");
      return 1;
    }
    for (const std::string& line : daemon.greeting()) greeting += line + "\n";
  }

  // Latency: daemon and bare loop, interleaved in rounds so both see the same machine load.
  BareLoop bare([&greeting](int c, const std::atomic<bool>&) { sendGreeting(c, greeting); });
  std::vector<double> daemonSamples, bareSamples;
  for (int i = 0; i < kConnections; i++) {
    double d = greetingMicros(daemon.port(), "OK connected");
    double b = greetingMicros(bare.port(), "OK connected");
    if (d < 0 || b < 0) {
      std::fprintf(stderr, "a connection failed in round %d\n", i);
      return 1;
    }
    daemonSamples.push_back(d);
    bareSamples.push_back(b);
  }
  Stats d = statsOf(daemonSamples), b = statsOf(bareSamples);
  // Each daemon connection is paired with the bare one measured right after it, so a change of
  // machine load during the run moves both sides of a ratio alike.
  std::vector<double> pairRatios;
  for (int i = 0; i < kConnections; i++) pairRatios.push_back(daemonSamples[i] / bareSamples[i]);
  double pairedRatio = statsOf(pairRatios).median;

  // Memory: 200 idle client sessions.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long before = residentKiB(daemon.pid());
  std::vector<LineClient> idle;
  for (int i = 0; i < kConnections; i++) {
    idle.push_back(daemon.connectClient());
    if (daemon.greeting().empty() || daemon.greeting().back() != "OK connected") {
      std::fprintf(stderr, "idle connection %d was not greeted\n", i);
      return 1;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  long after = residentKiB(daemon.pid());
  double perConnection = static_cast<double>(after - before) / kConnections;

  std::printf("greeting latency over %d sequential connections (microseconds)\n", kConnections);
  std::printf("  daemon:    median %8.1f  mean %8.1f\n", d.median, d.mean);
  std::printf("  bare loop: median %8.1f  mean %8.1f\n", b.median, b.mean);
  std::printf("  ratio of the medians: %.2f\n", d.median / b.median);
  std::printf("  median of the paired ratios: %.2f  (goal: at most 3.00)\n", pairedRatio);
  std::printf("resident memory with %d idle client connections\n", kConnections);
  std::printf("  before %ld KiB, after %ld KiB\n", before, after);
  std::printf("  per connection: %.1f KiB  (goal: at most 64 KiB)\n", perConnection);
  return 0;
}
