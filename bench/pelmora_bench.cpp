// Measures the client against a baseline in the same run and prints the ratios:
//
//   transfer: a tree of 700 MiB (14 files of 50 MiB) sent by "pelmora upload" into a session of
//             the daemon over loopback, against a bare TCP copy that reads the same files in
//             1 MiB blocks and sends them to a receiver in this process, which writes them into a
//             file on the same file system (the upload is what limits a burn). Three alternating
//             rounds, medians. Ratio = bare time / pelmora time. Goal: at least 0.85.
//   memory:   pelmora's resident memory, sampled every 10 ms during its upload. Goal: below
//             16 MiB (files are streamed, never read whole).
//   processor: pelmora's user and system time for its upload, the client's own cost apart from
//             the daemon's and the machine's load.
//
// With "burn" as the first argument, the client runs "pelmora burn --simulate" on the drive
// simulator instead of "upload", so the time includes writing the disc image. An optional
// number gives the tree's size in MiB. Runs the built daemon and client binaries in a temporary
// tree (the test fixture). Not a test: it prints figures and exits 0 unless something could not
// be measured.

#include <crypt.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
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
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMiB = 1024 * 1024;
constexpr size_t kFileMiB = 50;
constexpr int kRounds = 3;

// Reads every file of the tree in 1 MiB blocks and sends it over one connection.
double bareCopySeconds(const std::vector<std::string>& files, size_t total,
                       const std::string& path) {
  BareReceiver receiver(path);
  auto start = Clock::now();
  int client = receiver.connect();
  bool ok = client >= 0;
  std::vector<char> block(kMiB);
  for (const std::string& file : files) {
    int fd = ::open(file.c_str(), O_RDONLY);
    ssize_t n;
    while (ok && (n = ::read(fd, block.data(), block.size())) > 0) {
      for (ssize_t done = 0; ok && done < n;) {
        ssize_t w =
            ::send(client, block.data() + done, static_cast<size_t>(n - done), MSG_NOSIGNAL);
        ok = w > 0;
        done += w;
      }
    }
    ::close(fd);
  }
  if (client >= 0) ::shutdown(client, SHUT_WR);
  size_t received = receiver.finish();
  double seconds = secondsSince(start);
  if (client >= 0) ::close(client);
  return ok && received == total ? seconds : -1;
}

bool isPelmora(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  return std::getline(comm, name) && name == "pelmora";
}

// Runs pelmora with args in env to its end, sampling its resident memory.
double pelmoraSeconds(const std::vector<std::string>& args, const std::vector<std::string>& env,
                      long& peakKiB, double& cpuSeconds) {
  std::string program = DaemonFixture::binDir() + "/pelmora";
  auto start = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  int status = 0;
  peakKiB = 0;
  rusage usage{};
  while (wait4(pid, &status, WNOHANG, &usage) == 0) {
    // Until the exec the child is a copy of this process, with the tree's data in it.
    if (isPelmora(pid)) peakKiB = std::max(peakKiB, residentKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  cpuSeconds = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
               (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  double seconds = secondsSince(start);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "pelmora ended with status %d\n",
                 WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bool burn = argc > 1 && std::strcmp(argv[1], "burn") == 0;
  int sizeArg = burn ? 2 : 1;
  size_t totalMiB = argc > sizeArg ? std::strtoul(argv[sizeArg], nullptr, 10) : 700;
  size_t count = std::max<size_t>(1, totalMiB / kFileMiB);
  size_t total = count * kFileMiB * kMiB;

  DaemonFixture daemon;
  daemon.setLogLevel(1);
  // A user of the daemon: the server keeps named sessions only for users who log in.
  std::ofstream(daemon.configDir() + "/accounts")
      << "bench:" << std::string(crypt("bench", "Vz")).substr(2) << ":bench@example.org\n";
  daemon.addConfig("maxMBytesPerSession = " + std::to_string(total / kMiB + 50));
  // Room for the sessions of every round beside the writers' image reserves.
  daemon.addConfig("maxMBytesInSpoolDir = " + std::to_string(6 * total / kMiB + 200));
  daemon.addConfig("reservedMBytes = 10");
  daemon.setEnv("DRIVESIM_SPEED", "0");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }

  std::string tree = daemon.root() + "/tree";
  std::filesystem::create_directories(tree);
  std::vector<std::string> files;
  std::string piece(kFileMiB * kMiB, '\0');
  std::mt19937 random(7);
  for (char& c : piece) c = static_cast<char>(random());
  for (size_t i = 0; i < count; i++) {
    files.push_back(tree + "/file" + std::to_string(i) + ".bin");
    piece[0] = static_cast<char>(i);
    std::ofstream(files.back(), std::ios::binary) << piece;
  }
  std::string home = daemon.root() + "/home";
  std::filesystem::create_directories(home);
  std::vector<std::string> env = {"HOME=" + home,
                                  "PELMORA_HOST=127.0.0.1",
                                  "PELMORA_PORT=" + std::to_string(daemon.port()),
                                  "PELMORA_USER=bench",
                                  "PELMORA_PASSWORD=bench",
                                  "PATH=" + std::string(getenv("PATH"))};

  std::vector<double> bares, clients, cpus;
  long peakKiB = 0;
  for (int round = 0; round < kRounds; round++) {
    std::string bareFile = daemon.root() + "/bare.bin";
    double bare = bareCopySeconds(files, total, bareFile);
    std::remove(bareFile.c_str());
    ::sync();
    long roundPeak = 0;
    double roundCpu = 0;
    // A session of its own each round: an unchanged tree in a finished session is not sent
    // again.
    std::vector<std::string> args = {"upload", "--session", "bench" + std::to_string(round),
                                     tree + "/"};
    if (burn) args = {"burn", "--simulate", tree + "/"};
    double client = pelmoraSeconds(args, env, roundPeak, roundCpu);
    if (bare <= 0 || client <= 0) {
      std::fprintf(stderr, "the transfer could not be measured\n");
      return 1;
    }
    bares.push_back(bare);
    clients.push_back(client);
    cpus.push_back(roundCpu);
    peakKiB = std::max(peakKiB, roundPeak);
    ::sync();
  }
  std::sort(bares.begin(), bares.end());
  std::sort(clients.begin(), clients.end());
  double bare = bares[kRounds / 2], client = clients[kRounds / 2];
  std::printf(
      "pelmora %s of %zu MiB in %zu files (medians of %d): bare TCP copy %.2f s "
      "(%.0f MiB/s), pelmora %.2f s (%.0f MiB/s)\n",
      burn ? "burn --simulate" : "upload", total / kMiB, count, kRounds, bare, total / kMiB / bare,
      client, total / kMiB / client);
  std::printf(
      "pelmora ratio (bare / pelmora): %.2f median, %.2f best against best "
      "(goal >= 0.85)\n",
      bare / client, bares.front() / clients.front());
  std::printf("pelmora resident memory: peak %.1f MiB (goal < 16 MiB)\n", peakKiB / 1024.0);
  // The client's own work, which the load of the machine hardly changes: the time is shared with
  // the daemon, the processor time is the client's alone.
  std::sort(cpus.begin(), cpus.end());
  std::printf("pelmora processor time (user + system): %.3f s least, %.3f s median\n", cpus.front(),
              cpus[kRounds / 2]);
  return 0;
}
