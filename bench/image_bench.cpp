// Measures the CD tools against baselines in the same run and prints the ratios:
//
//   createImage: the image of a tree of about 700 MB (seven 100 MB files in the export directory,
//            linked into the session) streamed to a client over loopback as 701 lines with their
//            sectors, against mkisofs run by hand with the same arguments writing the image to
//            /dev/null; three alternating rounds from a warm page cache, medians. Ratio = mkisofs
//            time / daemon time. Goal: at least 0.85. Also printed: mkisofs piped into cat, the
//            least any stream through a pipe costs, against the daemon.
//   burn:    the same tree burnt on the fly to the simulated CD writer (DRIVESIM_SPEED=0) with
//            "burnSession", against mkisofs piped into cdrecord-dummy by hand with the arguments
//            the daemon logged for that burn; medians of three alternating rounds. Ratio = daemon
//            time / by-hand time. Goal: at most 1.1.
//   memory:  the daemon's resident memory, sampled every 10 ms during the burns. Goal: below
//            32 MiB.
//
// An optional argument gives the tree size in MB (default 700). Runs the built daemon binary in a
// temporary tree (the test fixture). Not a test: it prints figures and exits 0 unless something
// could not be measured.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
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
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Resident.h"
#include "support/DaemonFixture.h"

using vz::test::DaemonFixture;
using vz::test::LineClient;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMB = 1024 * 1024;
constexpr int kRounds = 3;

double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void writeRandomFile(const std::string& path, size_t size, unsigned seed) {
  std::mt19937_64 random(seed);
  std::vector<uint64_t> block(kMB / 8);
  std::ofstream out(path, std::ios::binary);
  for (size_t done = 0; done < size; done += kMB) {
    for (uint64_t& w : block) w = random();
    out.write(reinterpret_cast<const char*>(block.data()),
              static_cast<std::streamsize>(std::min(kMB, size - done)));
  }
}

// The arguments of the last logged command of program ("Process:" and its numbered lines).
std::vector<std::string> loggedCommand(const std::string& log, const std::string& program) {
  std::vector<std::string> args;
  std::istringstream in(log);
  std::string line;
  bool inCommand = false;
  std::regex head("Process: \"(.*" + program + ")\"$");
  std::regex argument(R"re( L4 +[0-9]+: "(.*)"$)re");
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, head)) {
      args = {m[1]};
      inCommand = true;
    } else if (inCommand && std::regex_search(line, m, argument)) {
      args.push_back(m[1]);
    } else {
      inCommand = false;
    }
  }
  return args;
}

std::vector<char*> argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Runs args in dir with standard output to out (a path) and standard error to /dev/null; with
// then, pipes standard output into that second command instead. Returns the seconds taken, or -1
// when a program failed.
double timed(const std::string& dir, std::vector<std::string> args, const std::string& out,
             std::vector<std::string> then = {}) {
  auto start = Clock::now();
  int pipeFds[2] = {-1, -1};
  if (!then.empty() && pipe(pipeFds) != 0) return -1;
  pid_t first = fork();
  if (first == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int o = then.empty() ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600) : pipeFds[1];
    int null = open("/dev/null", O_WRONLY);
    dup2(o, 1);
    dup2(null, 2);
    if (pipeFds[0] >= 0) close(pipeFds[0]);
    std::vector<char*> v = argv(args);
    execvp(v[0], v.data());
    _exit(127);
  }
  pid_t second = -1;
  if (!then.empty()) {
    second = fork();
    if (second == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(pipeFds[0], 0);
      dup2(null, 1);
      dup2(null, 2);
      close(pipeFds[1]);
      std::vector<char*> v = argv(then);
      execvp(v[0], v.data());
      _exit(127);
    }
    close(pipeFds[0]);
    close(pipeFds[1]);
  }
  bool ok = true;
  for (pid_t pid : {first, second}) {
    if (pid < 0) continue;
    int status = 0;
    waitpid(pid, &status, 0);
    ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  return ok ? secondsSince(start) : -1;
}

// Reads a createImage reply as a client does: 701 lines each followed by its 2048 bytes, up to
// the final line. Returns the sectors received, or -1 when the reply went wrong.
long readImageStream(int fd, std::string& final) {
  std::vector<char> buffer(4 * kMB);
  size_t filled = 0, at = 0;
  long sectors = 0;
  size_t pendingBytes = 0;
  for (;;) {
    if (pendingBytes > 0) {
      size_t take = std::min(pendingBytes, filled - at);
      at += take;
      pendingBytes -= take;
    }
    while (pendingBytes == 0 && at < filled) {
      char* end = static_cast<char*>(std::memchr(buffer.data() + at, '\n', filled - at));
      if (end == nullptr) break;
      std::string line(buffer.data() + at, end);
      at = static_cast<size_t>(end - buffer.data()) + 1;
      if (line.rfind("701 ", 0) == 0) {
        ++sectors;
        size_t take = std::min<size_t>(2048, filled - at);
        at += take;
        pendingBytes = 2048 - take;
      } else if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) {
        final = line;
        return sectors;
      }
    }
    std::memmove(buffer.data(), buffer.data() + at, filled - at);
    filled -= at;
    at = 0;
    ssize_t n = ::recv(fd, buffer.data() + filled, buffer.size() - filled, 0);
    if (n <= 0) return -1;
    filled += static_cast<size_t>(n);
  }
}

// A plain client socket: the stream is read in large blocks, as a client that keeps up does.
int connectRaw(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return -1;
  return fd;
}

void sendLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  ssize_t ignored = ::send(fd, l.data(), l.size(), MSG_NOSIGNAL);
  (void)ignored;
}

std::string readUntilFinal(int fd) {
  std::string got;
  char c;
  std::string line;
  while (::recv(fd, &c, 1, 0) == 1) {
    if (c != '\n') {
      line += c;
      continue;
    }
    if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return line;
    line.clear();
  }
  return "(connection ended)";
}

}  // namespace

int main(int argc, char** argv) {
  size_t treeMB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 700;
  DaemonFixture daemon;
  daemon.setLogLevel(4);
  daemon.setEnv("DRIVESIM_SPEED", "0");
  daemon.addConfig("transferLimitMB = 100000");
  daemon.addConfig("maxMBytesPerSession = 100000");
  daemon.addConfig("maxMBytesInSpoolDir = 200000");
  daemon.addConfig("ejectOnDone = off");
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }
  std::vector<std::string> names;
  for (size_t i = 0, left = treeMB; left > 0; ++i) {
    size_t size = std::min<size_t>(left, 100) * kMB;
    std::string name = "part" + std::to_string(i) + ".bin";
    writeRandomFile(daemon.exportDir() + "/" + name, size, static_cast<unsigned>(i + 1));
    names.push_back(name);
    left -= size / kMB;
  }

  // One session holds the tree; it stays open between the image runs (createImage closes it, so
  // each run opens it again by name).
  auto openTree = [&](int fd) {
    sendLine(fd, "newSession tree");
    readUntilFinal(fd);
    for (const std::string& name : names) {
      sendLine(fd, "linkFile " + name + " " + name);
      readUntilFinal(fd);
    }
  };
  int fd = connectRaw(daemon.port());
  sendLine(fd, "VynP");
  readUntilFinal(fd);
  openTree(fd);
  std::string final;
  long sectors = -1;
  sendLine(fd, "createImage");
  sectors = readImageStream(fd, final);  // warms the page cache
  std::vector<std::string> mkisofs = loggedCommand(daemon.output(), "mkisofs");
  std::string sessionTree;
  for (const auto& e : std::filesystem::directory_iterator(daemon.spoolDir())) {
    if (e.is_directory()) sessionTree = e.path().string() + "/track001";
  }
  if (sectors <= 0 || mkisofs.empty() || sessionTree.empty()) {
    std::fprintf(stderr, "createImage failed: %ld sectors, %s\n", sectors, final.c_str());
    return 1;
  }
  std::vector<double> daemonTimes, handTimes, pipedTimes;
  for (int round = 0; round < kRounds; ++round) {
    openTree(fd);
    auto start = Clock::now();
    sendLine(fd, "createImage");
    long got = readImageStream(fd, final);
    if (got != sectors) {
      std::fprintf(stderr, "round %d: %ld sectors, %s\n", round, got, final.c_str());
      return 1;
    }
    daemonTimes.push_back(secondsSince(start));
    std::vector<std::string> byHand = mkisofs;
    byHand.insert(byHand.end() - 1, {"-o", "/dev/null"});
    handTimes.push_back(timed(sessionTree, byHand, "/dev/null"));
    // The least any stream to a client costs: the image through one pipe.
    pipedTimes.push_back(timed(sessionTree, mkisofs, "", {"cat"}));
  }
  double d = median(daemonTimes), h = median(handTimes);
  std::printf(
      "createImage of %zu MB (%ld sectors): daemon %.2f s (%.0f MB/s), mkisofs to "
      "/dev/null %.2f s\n",
      treeMB, sectors, d, treeMB / d, h);
  std::printf("createImage ratio (mkisofs / daemon, goal >= 0.85): %.2f\n", h / d);
  double piped = median(pipedTimes);
  std::printf("mkisofs | cat > /dev/null %.2f s; ratio of that to the daemon: %.2f\n", piped,
              piped / d);

  // The same tree burnt on the fly.
  std::atomic<bool> sampling{true};
  std::atomic<long> peakKiB{0};
  std::thread sampler([&] {
    while (sampling) {
      long kib = residentKiB(daemon.pid());
      if (kib > peakKiB) peakKiB = kib;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<double> burnTimes, pipeTimes;
  std::string drive0 = daemon.drivesDir() + "/drive0";
  for (int round = 0; round < kRounds; ++round) {
    openTree(fd);
    auto start = Clock::now();
    sendLine(fd, "burnSession");
    std::string reply = readUntilFinal(fd);
    double t = secondsSince(start);
    if (reply != "OK cdrecord success") {
      std::fprintf(stderr, "burn round %d: %s\n", round, reply.c_str());
      break;
    }
    burnTimes.push_back(t);
    std::vector<std::string> feed = loggedCommand(daemon.output(), "mkisofs");
    std::vector<std::string> writer = loggedCommand(daemon.output(), "cdrecord-dummy");
    if (feed.empty() || writer.empty()) break;
    // A fresh blank disc for the run by hand.
    std::string ctl = DaemonFixture::binDir() + "/drivesim";
    std::system(("DRIVESIM_DIR='" + daemon.drivesDir() + "' '" + ctl + "' insert 0 auto >/dev/null")
                    .c_str());
    setenv("DRIVESIM_DIR", daemon.drivesDir().c_str(), 1);
    setenv("DRIVESIM_SPEED", "0", 1);
    pipeTimes.push_back(timed(sessionTree, feed, "", writer));
    std::system(("DRIVESIM_DIR='" + daemon.drivesDir() + "' '" + ctl + "' insert 0 auto >/dev/null")
                    .c_str());
  }
  sampling = false;
  sampler.join();
  if (!burnTimes.empty() && !pipeTimes.empty()) {
    double b = median(burnTimes), p = median(pipeTimes);
    std::printf("on-the-fly burn of %zu MB: daemon %.2f s, mkisofs | cdrecord-dummy %.2f s\n",
                treeMB, b, p);
    std::printf("burn ratio (daemon / by hand, goal <= 1.1): %.2f\n", b / p);
    std::printf("daemon resident memory during the burns (goal < 32 MiB): %.1f MiB\n",
                peakKiB / 1024.0);
  }
  close(fd);
  return 0;
}
