// Measures uploads and the MD5 listing against baselines in the same run and prints the ratios:
//
//   upload:  1 GiB sent with "putFileStart", "putFileContinue" (64 MiB pieces) and "putFileEnd"
//            over loopback, against a bare TCP receiver in this process that writes the same
//            bytes, read in 64 KiB blocks, into a file on the same file system; three alternating
//            rounds, medians (and best against best). Ratio = bare time / daemon time. Goal: at
//            least 0.85.
//   memory:  the daemon's resident memory, sampled every 10 ms during that upload. Goal: below
//            32 MiB (uploads are never buffered whole).
//   md5:     "linkFile <file> <name> md5" of a 1 GiB file in the export directory against md5sum
//            of the same file, both from a warm page cache, best of three. Ratio = md5sum time /
//            daemon time. Goal: at least 0.9.
//
// An optional argument gives the size in MiB (default 1024). Runs the built daemon binary in a
// temporary tree (the test fixture). Not a test: it prints figures and exits 0 unless something
// could not be measured.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "BareReceiver.h"
#include "Measure.h"
#include "Resident.h"
#include "support/DaemonFixture.h"

using vz::test::DaemonFixture;
using vz::test::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kPiece = 64 * kMiB;
constexpr int kRounds = 5;

bool sendAll(int fd, const char* data, size_t length) {
  while (length > 0) {
    ssize_t n = ::send(fd, data, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The bare copy of the same bytes: one connection to a receiver that writes them into path.
double bareCopySeconds(const std::string& piece, size_t total, const std::string& path) {
  BareReceiver receiver(path);
  auto start = Clock::now();
  int client = receiver.connect();
  bool sent = client >= 0;
  for (size_t done = 0; sent && done < total; done += piece.size()) {
    sent = sendAll(client, piece.data(), std::min(piece.size(), total - done));
  }
  if (client >= 0) ::shutdown(client, SHUT_WR);
  size_t received = receiver.finish();
  double seconds = secondsSince(start);
  if (client >= 0) ::close(client);
  return sent && received == total ? seconds : -1;
}

double daemonUploadSeconds(DaemonFixture& daemon, const std::string& piece, size_t total,
                           long& peakKiB) {
  LineClient client = daemon.connectClient();
  client.setTimeout(std::chrono::seconds(120));
  std::vector<std::string> opened = client.command("newSession");
  if (opened != std::vector<std::string>{"OK "}) {
    std::fprintf(stderr, "newSession: %s\n", opened.empty() ? "(none)" : opened.back().c_str());
    return -1;
  }
  std::atomic<bool> running{true};
  peakKiB = 0;
  std::thread sampler([&] {
    while (running) {
      peakKiB = std::max(peakKiB, residentKiB(daemon.pid()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  auto start = Clock::now();
  bool ok = client.command("putFileStart big.bin").back() == "OK file created";
  for (size_t done = 0; ok && done < total; done += piece.size()) {
    size_t length = std::min(piece.size(), total - done);
    client.send("putFileContinue " + std::to_string(length));
    client.sendRaw(std::string_view(piece.data(), length));
    ok = client.readReply().back() == "OK file continued";
  }
  ok = ok && client.command("putFileEnd 644 0").back() == "OK file closed";
  double seconds = secondsSince(start);
  running = false;
  sampler.join();
  return ok ? seconds : -1;
}

double md5sumSeconds(const std::string& path) {
  auto start = Clock::now();
  std::string command = "md5sum '" + path + "' > /dev/null";
  if (std::system(command.c_str()) != 0) return -1;
  return secondsSince(start);
}

double daemonMd5Seconds(DaemonFixture& daemon, const std::string& name) {
  LineClient client = daemon.connectClient();
  client.setTimeout(std::chrono::seconds(120));
  if (client.command("newSession").back() != "OK ") return -1;
  auto start = Clock::now();
  std::vector<std::string> reply = client.command("linkFile " + name + " copy md5");
  double seconds = secondsSince(start);
  bool digest = std::any_of(reply.begin(), reply.end(),
                            [](const std::string& l) { return l.rfind("710 ", 0) == 0; });
  return !reply.empty() && reply.back() == "OK file linked" && digest ? seconds : -1;
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = (argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024) * kMiB;
  std::string piece(std::min(kPiece, total), '\0');
  std::mt19937 random(7);
  for (char& c : piece) c = static_cast<char>(random());

  DaemonFixture daemon;
  daemon.setLogLevel(1);
  daemon.addConfig("maxMBytesPerSession = " + std::to_string(total / kMiB + 10));
  daemon.addConfig("maxMBytesInSpoolDir = " + std::to_string(3 * total / kMiB + 100));
  daemon.addConfig("reservedMBytes = 10");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }

  // Alternating rounds, each file removed before the next round, so that neither side pays for
  // the other's write-back.
  std::vector<double> bares, uploads;
  long peakKiB = 0;
  for (int round = 0; round < kRounds; round++) {
    std::string bareFile = daemon.root() + "/bare.bin";
    double bare = bareCopySeconds(piece, total, bareFile);
    std::remove(bareFile.c_str());
    ::sync();
    long roundPeak = 0;
    double upload = daemonUploadSeconds(daemon, piece, total, roundPeak);
    if (bare <= 0 || upload <= 0) {
      std::fprintf(stderr, "upload could not be measured\n");
      return 1;
    }
    bares.push_back(bare);
    uploads.push_back(upload);
    peakKiB = std::max(peakKiB, roundPeak);
    // The anonymous session goes when its connection ends; wait for that before the next round.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ::sync();
  }
  std::sort(bares.begin(), bares.end());
  std::sort(uploads.begin(), uploads.end());
  double bare = bares[kRounds / 2], upload = uploads[kRounds / 2];
  std::printf(
      "upload %zu MiB (medians of %d): bare TCP copy %.2f s (%.0f MiB/s), daemon %.2f s "
      "(%.0f MiB/s)\n",
      total / kMiB, kRounds, bare, total / kMiB / bare, upload, total / kMiB / upload);
  std::printf("upload ratio (bare / daemon): %.2f median, %.2f best against best (goal >= 0.85)\n",
              bare / upload, bares.front() / uploads.front());
  std::printf("daemon resident memory during the upload: peak %.1f MiB (goal < 32 MiB)\n",
              peakKiB / 1024.0);

  // The MD5 listing reads a file of the export directory.
  std::string exportFile = daemon.exportDir() + "/big.bin";
  {
    std::ofstream out(exportFile, std::ios::binary);
    for (size_t done = 0; done < total; done += piece.size()) {
      out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), total - done)));
    }
  }
  md5sumSeconds(exportFile);  // warms the page cache
  double bestSum = 1e9, bestDaemon = 1e9;
  for (int round = 0; round < 3; round++) {
    double sum = md5sumSeconds(exportFile);
    double listed = daemonMd5Seconds(daemon, "big.bin");
    if (sum <= 0 || listed <= 0) {
      std::fprintf(stderr, "md5 could not be measured\n");
      return 1;
    }
    bestSum = std::min(bestSum, sum);
    bestDaemon = std::min(bestDaemon, listed);
  }
  std::printf("md5 %zu MiB: md5sum %.2f s, daemon listing %.2f s\n", total / kMiB, bestSum,
              bestDaemon);
  std::printf("md5 ratio (md5sum / daemon): %.2f (goal >= 0.9)\n", bestSum / bestDaemon);
  return 0;
}
