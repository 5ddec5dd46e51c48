// Measures "readImage" against readcd-dummy run by hand and prints the ratio:
//
//   readImage: a data disc of about 700 MB (an ISO 9660 volume of 358400 sectors) in the simulated
//            CD writer (DRIVESIM_SPEED=0) read into a session with "readImage", against
//            readcd-dummy run by hand with the same drive and sectors writing to a file in the
//            same directory tree; alternating rounds from a warm page cache (five unless given),
//            best and median of each. Ratio = by-hand time / daemon time. Goal: at least 0.85.
//            Also printed: readcd-dummy on standard output piped into cat, the least a read
//            through a pipe costs.
//
// Arguments: the disc size in MB (default 700) and the number of rounds. Runs the built daemon
// binary in a temporary tree (the test fixture). Not a test: it prints figures and exits 0 unless
// something could not be measured.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "Measure.h"
#include "WholeDiscs.h"
#include "support/DaemonFixture.h"

using vz::test::DaemonFixture;
using vz::test::LineClient;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr long kSector = 2048;

void putLE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * i));
}
void putBE32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) s[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}

// The reader's disc, its volume stretched to sectors by random data behind it.
bool buildDisc(const std::string& reader, const std::string& path, long sectors) {
  std::ifstream in(reader, std::ios::binary);
  std::string head((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (head.size() < 17 * kSector) return false;
  putLE32(head, 16 * kSector + 80, static_cast<uint32_t>(sectors));
  putBE32(head, 16 * kSector + 84, static_cast<uint32_t>(sectors));
  std::ofstream out(path, std::ios::binary);
  out.write(head.data(), static_cast<std::streamsize>(head.size()));
  std::mt19937_64 random(7);
  std::vector<uint64_t> block(1024 * 1024 / 8);
  long long left = sectors * kSector - static_cast<long long>(head.size());
  while (left > 0) {
    for (uint64_t& w : block) w = random();
    long long n = std::min<long long>(left, 1024 * 1024);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    left -= n;
  }
  return static_cast<bool>(out);
}

int run(const std::string& command) { return std::system(command.c_str()); }

}  // namespace

int main(int argc, char** argv) {
  long mb = argc > 1 ? std::atol(argv[1]) : 700;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  long sectors = mb * 1024 * 1024 / kSector;
  DaemonFixture daemon;
  daemon.setLogLevel(3);
  setUpForWholeDiscs(daemon);
  daemon.setEnv("VZ_TEST_QUEUE_POLL_MS", "20");
  daemon.setEnv("VZ_TEST_MEDIUM_POLL_MS", "20");
  daemon.setEnv("VZ_TEST_NO_DISC_PAUSE_MS", "20");
  daemon.addConfig("importImageSupport = on");
  daemon.addConfig("ejectOnReservation = off");
  daemon.addConfig("ejectOnDone = off");
  daemon.addConfig("writeProtection = off");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }
  std::string bin = VZ_BIN_DIR;
  std::string env = "DRIVESIM_DIR='" + daemon.drivesDir() + "' DRIVESIM_SPEED=0 ";
  std::string disc = daemon.root() + "/disc.img";
  run(env + "'" + bin + "/drivesim' status >/dev/null");
  if (!buildDisc(daemon.drivesDir() + "/drive2/medium.img", disc, sectors)) {
    std::fprintf(stderr, "cannot build the disc\n");
    return 1;
  }
  run(env + "'" + bin + "/drivesim' autoload 0 off >/dev/null");
  if (run(env + "'" + bin + "/drivesim' insert 0 CD-R --image '" + disc + "' >/dev/null") != 0) {
    std::fprintf(stderr, "cannot insert the disc\n");
    return 1;
  }
  std::string byHandFile = daemon.root() + "/by-hand.iso";
  std::string byHand = env + "'" + bin + "/readcd-dummy' dev=0,0,0 speed=40 sectors=0-" +
                       std::to_string(sectors) + " f='" + byHandFile + "' 2>" + daemon.root() +
                       "/readcd.err";
  // The least any read through a pipe costs: the same run on standard output into cat.
  std::string piped = env + "'" + bin + "/readcd-dummy' dev=0,0,0 speed=40 sectors=0-" +
                      std::to_string(sectors) + " f=- 2>/dev/null | cat > '" + byHandFile + "'";
  std::vector<double> daemonTimes, handTimes, pipedTimes;
  // readImage ejects the disc at its end; the tray is closed again before every run (not timed).
  std::string load = env + "'" + bin + "/drivesim' load 0 >/dev/null";
  for (int round = 0; round < rounds; round++) {
    run(load);
    LineClient c = daemon.connectClient();
    c.command("setProtocol 4");
    c.command("newSession");
    auto start = Clock::now();
    std::vector<std::string> reply = c.command("readImage");
    double t = secondsSince(start);
    if (reply.empty() || reply.back() != "OK readcd success") {
      std::fprintf(stderr, "readImage failed: %s\n", reply.empty() ? "" : reply.back().c_str());
      return 1;
    }
    daemonTimes.push_back(t);
    for (const auto& e : fs::recursive_directory_iterator(daemon.spoolDir())) {
      if (e.path().extension() == ".iso") fs::remove(e.path());
    }
    run(load);
    start = Clock::now();
    if (run(byHand) != 0) {
      std::fprintf(stderr, "readcd-dummy by hand failed: %s\n", byHand.c_str());
      run("cat " + daemon.root() + "/readcd.err >&2");
      return 1;
    }
    handTimes.push_back(secondsSince(start));
    fs::remove(byHandFile);
    run(load);
    start = Clock::now();
    if (run(piped) != 0) {
      std::fprintf(stderr, "readcd-dummy piped into cat failed\n");
      return 1;
    }
    pipedTimes.push_back(secondsSince(start));
    fs::remove(byHandFile);
  }
  double d = best(daemonTimes), h = best(handTimes), p = best(pipedTimes);
  std::printf(
      "readImage of %ld MB, best of %d: daemon %.2f s, readcd-dummy by hand %.2f s, ratio %.2f "
      "(goal >= 0.85)\n",
      mb, rounds, d, h, h / d);
  std::printf("readcd-dummy f=- piped into cat %.2f s, ratio to the daemon %.2f\n", p, p / d);
  d = median(daemonTimes), h = median(handTimes), p = median(pipedTimes);
  std::printf("medians: daemon %.2f s, by hand %.2f s, ratio %.2f; piped %.2f s, ratio %.2f\n", d,
              h, h / d, p, p / d);
  std::printf("load average %s\n", loadAverage().c_str());
  return 0;
}
