// Measures a DVD burn against growisofs run by hand and prints the ratio:
//
//   burn:    an image of 4 GB (a sparse file in the export directory, linked into the session)
//            burnt to a DVD+R in the simulated DVD writer (DRIVESIM_SPEED=0) with "burnSession",
//            against growisofs-dummy run by hand with the arguments the daemon logged for that
//            burn, on a fresh disc each time; medians of three alternating rounds. Ratio = daemon
//            time / by-hand time. Goal: at most 1.1.
//   memory:  the daemon's resident memory, sampled every 10 ms during the burns. Goal: below
//            32 MiB.
//
// An optional argument gives the image size in MB (default 4096). Runs the built daemon binary in
// a temporary tree (the test fixture). Not a test: it prints figures and exits 0 unless something
// could not be measured.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "Measure.h"
#include "Resident.h"
#include "WholeDiscs.h"
#include "support/DaemonFixture.h"
#include "support/LoggedRuns.h"

using vz::test::DaemonFixture;
using vz::test::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;

// Runs args with its output to /dev/null; the seconds taken, or -1 when it failed.
double timed(std::vector<std::string> args) {
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    dup2(null, 2);
    std::vector<char*> v;
    for (std::string& a : args) v.push_back(a.data());
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? secondsSince(start) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  long imageMB = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 4096;
  DaemonFixture daemon;
  daemon.setLogLevel(4);
  setUpForWholeDiscs(daemon);
  daemon.addConfig("DVDSupport = on");
  daemon.addConfig("ejectOnDone = off");
  daemon.addConfig("ejectOnReservation = off");
  std::string ctl = DaemonFixture::binDir() + "/drivesim";
  setenv("DRIVESIM_DIR", daemon.drivesDir().c_str(), 1);
  setenv("DRIVESIM_SPEED", "0", 1);
  auto drivesim = [&](const std::string& args) {
    return std::system(("'" + ctl + "' " + args + " >/dev/null").c_str());
  };
  drivesim("status");
  daemon.addConfig("devices = 0,1,0 " + daemon.drivesDir() + "/drive1/device");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }
  std::string image = daemon.exportDir() + "/big.iso";
  std::ofstream(image).close();
  if (truncate(image.c_str(), imageMB * 1024 * 1024) != 0) {
    std::fprintf(stderr, "cannot make %s\n", image.c_str());
    return 1;
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peakKiB{0};
  std::thread sampler([&] {
    while (sampling) {
      long kib = residentKiB(daemon.pid());
      if (kib > peakKiB) peakKiB = kib;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  LineClient c = daemon.connectClient();
  std::vector<double> burnTimes, handTimes;
  for (int round = 0; round < kRounds; ++round) {
    drivesim("insert 1 DVD+R");
    c.command("newSession");
    c.command("linkTrack big.iso iso");
    c.command("setMedium DVD+R");
    // Both runs start with the last run's disc writes on disk, so neither pays for the other's.
    sync();
    auto start = Clock::now();
    std::vector<std::string> reply = c.command("burnSession");
    double t = secondsSince(start);
    if (reply.empty() || reply.back() != "OK cdrecord success") {
      std::fprintf(stderr, "burn round %d: %s\n", round,
                   reply.empty() ? "no reply" : reply.back().c_str());
      break;
    }
    burnTimes.push_back(t);
    std::vector<std::string> grow = vz::test::lastCommandLineOf(daemon.output(), "growisofs-dummy");
    if (grow.empty()) break;
    drivesim("insert 1 DVD+R");
    sync();
    double h = timed(grow);
    if (h < 0) {
      std::fprintf(stderr, "growisofs-dummy by hand failed\n");
      break;
    }
    handTimes.push_back(h);
  }
  sampling = false;
  sampler.join();
  if (burnTimes.empty() || handTimes.empty()) return 1;
  double b = median(burnTimes), h = median(handTimes);
  std::printf("DVD burn of a %ld MB image: daemon %.2f s, growisofs-dummy by hand %.2f s\n",
              imageMB, b, h);
  std::printf("DVD burn ratio (daemon / by hand, goal <= 1.1): %.2f\n", b / h);
  std::printf("daemon resident memory during the burns (goal < 32 MiB): %.1f MiB\n",
              peakKiB / 1024.0);
  return 0;
}
