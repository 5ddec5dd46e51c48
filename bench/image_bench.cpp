// Measures the CD tools against baselines in the same run and prints the ratios:
//
//   createImage: the image of a tree of about 700 MB (seven 100 MB files in the export directory,
//            linked into the session) streamed to a client over loopback as 701 lines with their
//            sectors, in clear and through TLS, against mkisofs run by hand with the same
//            arguments writing the image to /dev/null; five alternating rounds from a warm page
//            cache. Ratio = mkisofs time / daemon time (best of the rounds; medians also printed).
//            Goal: at least 0.85. Also printed, as the ceilings of any daemon that streams the
//            image: mkisofs piped into cat; the bare stream (mkisofs into a pipe of 1 MiB, read
//            and sent on loopback TCP to a reader in this program, no lines); and the same number
//            of bytes sent from memory over loopback TCP alone. The daemon's CPU time and that of
//            its mkisofs per round show which side of the pipe is the busy one.
//   burn:    the same tree burnt on the fly to the simulated CD writer (DRIVESIM_SPEED=0) with
//            "burnSession", against mkisofs piped into cdrecord-dummy by hand with the arguments
//            the daemon logged for that burn; nine alternating rounds after one burn that is not
//            timed, each on a fresh disc and after the disc writes of the run before were flushed.
//            Ratio = daemon time / by-hand time (best, and median). Goal: at most 1.1.
//   memory:  the daemon's resident memory, sampled every 10 ms during the burns. Goal: below
//            32 MiB.
//
// Usage: image_bench [MB] [image|burn]  (the tree size, default 700; both parts unless one is
// named). The load average is printed before and after each part. Runs the built daemon binary
// in a temporary tree (the test fixture). Not a test: it prints figures and exits 0 unless
// something could not be measured.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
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
#include <functional>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Measure.h"
#include "Resident.h"
#include "WholeDiscs.h"
#include "support/DaemonFixture.h"
#include "support/LoggedRuns.h"

using vz::test::DaemonFixture;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kMB = 1024 * 1024;
constexpr size_t kSector = 2048;
constexpr int kRounds = 5;
// A burn round takes either its usual time or two to three times as long, by hand as through the
// daemon, when the machine is busy; more rounds give both sides their usual time at least once.
constexpr int kBurnRounds = 9;

// CPU seconds of pid itself and of its children that it waited for (utime + stime, cutime +
// cstime of /proc/pid/stat).
struct CpuTimes {
  double own = 0;
  double children = 0;
};

CpuTimes cpuTimes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t close = text.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream fields(text.substr(close + 2));
  std::vector<std::string> f;
  for (std::string w; fields >> w;) f.push_back(w);
  if (f.size() < 15) return {};
  // After the name: state is field 3, utime 14, stime 15, cutime 16, cstime 17.
  double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return {(std::stod(f[11]) + std::stod(f[12])) / tick,
          (std::stod(f[13]) + std::stod(f[14])) / tick};
}

// CPU seconds of the children of this program that were waited for.
double childrenCpu() {
  rusage u{};
  getrusage(RUSAGE_CHILDREN, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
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

// The last logged command line of program, program first.
std::vector<std::string> loggedCommand(const std::string& log, const std::string& program) {
  return vz::test::lastCommandLineOf(log, program);
}

std::vector<char*> argv(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (std::string& a : args) v.push_back(a.data());
  v.push_back(nullptr);
  return v;
}

// Starts args in dir with standard output to outFd and standard error to /dev/null.
pid_t spawnIn(const std::string& dir, std::vector<std::string> args, int outFd, int inFd = -1) {
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    int null = open("/dev/null", O_WRONLY);
    if (inFd >= 0) dup2(inFd, 0);
    dup2(outFd, 1);
    dup2(null, 2);
    for (int fd = 3; fd < 64; ++fd) close(fd);
    std::vector<char*> v = argv(args);
    execvp(v[0], v.data());
    _exit(127);
  }
  return pid;
}

bool waitOk(pid_t pid) {
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs args in dir with standard output to out (a path); with then, pipes standard output into
// that second command instead (its output to /dev/null). Returns the seconds taken, or -1 when a
// program failed.
double timed(const std::string& dir, std::vector<std::string> args, const std::string& out,
             std::vector<std::string> then = {}) {
  auto start = Clock::now();
  bool ok;
  if (then.empty()) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ok = waitOk(spawnIn(dir, args, o));
    close(o);
  } else {
    int p[2];
    if (pipe(p) != 0) return -1;
    int null = open("/dev/null", O_WRONLY);
    pid_t first = spawnIn(dir, args, p[1]);
    pid_t second = spawnIn(dir, then, null, p[0]);
    close(p[0]);
    close(p[1]);
    close(null);
    ok = waitOk(first);
    ok = waitOk(second) && ok;
  }
  return ok ? secondsSince(start) : -1;
}

// A loopback TCP pair: the sending end, and a thread that reads everything from the other end in
// 4 MiB blocks (as a client that keeps up does). finish() closes the sending end and waits for the
// reader; it returns the bytes received.
class LoopbackPair {
 public:
  LoopbackPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener, 1);
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size);
    int client = socket(AF_INET, SOCK_STREAM, 0);
    connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    sender_ = accept(listener, nullptr, nullptr);
    close(listener);
    reader_ = std::thread([this, client] {
      std::vector<char> block(4 * kMB);
      ssize_t n;
      while ((n = recv(client, block.data(), block.size(), 0)) > 0) received_ += n;
      close(client);
    });
  }
  int sender() const { return sender_; }
  size_t finish() {
    shutdown(sender_, SHUT_WR);
    reader_.join();
    close(sender_);
    return received_;
  }

 private:
  int sender_ = -1;
  std::thread reader_;
  size_t received_ = 0;
};

bool sendAll(int fd, const char* bytes, size_t length) {
  while (length > 0) {
    ssize_t n = send(fd, bytes, length, MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

// The least a daemon that streams the image to a TCP client costs: mkisofs into a pipe of 1 MiB,
// read in blocks of 1 MiB and sent on loopback, with no lines and no look at the bytes.
double bareStream(const std::string& dir, const std::vector<std::string>& args, size_t expected) {
  auto start = Clock::now();
  LoopbackPair pair;
  int p[2];
  if (pipe(p) != 0) return -1;
  fcntl(p[1], F_SETPIPE_SZ, 1 << 20);
  pid_t pid = spawnIn(dir, args, p[1]);
  close(p[1]);
  std::vector<char> block(kMB);
  ssize_t n;
  bool sent = true;
  while ((n = read(p[0], block.data(), block.size())) > 0) {
    sent = sendAll(pair.sender(), block.data(), static_cast<size_t>(n)) && sent;
  }
  close(p[0]);
  bool ok = waitOk(pid) && sent && pair.finish() == expected;
  return ok ? secondsSince(start) : -1;
}

// The socket alone: bytes from memory in blocks of 1 MiB over loopback.
double tcpAlone(size_t bytes) {
  std::vector<char> block(kMB, 'x');
  auto start = Clock::now();
  LoopbackPair pair;
  for (size_t left = bytes; left > 0;) {
    size_t take = std::min(left, block.size());
    if (!sendAll(pair.sender(), block.data(), take)) return -1;
    left -= take;
  }
  return pair.finish() == bytes ? secondsSince(start) : -1;
}

// A client connection in clear or through TLS.
class Client {
 public:
  Client(int port, bool tls) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
    if (!tls) {
      sendLine("VynP");
      ok_ = readUntilFinal() == "OK connected";
      return;
    }
    sendLine("VynPS");
    std::string clear;
    for (char c; ::recv(fd_, &c, 1, 0) == 1 && c != '\n';) clear += c;
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // A client that keeps up reads many records per system call.
    SSL_CTX_set_read_ahead(ctx_, 1);
    SSL_CTX_set_default_read_buffer_len(ctx_, 1 << 20);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    ok_ = clear == "SSL: internal" && SSL_connect(ssl_) == 1 && readUntilFinal() == "OK connected";
  }
  ~Client() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool ok() const { return ok_; }

  void sendLine(const std::string& line) {
    std::string l = line + "\n";
    if (ssl_) {
      SSL_write(ssl_, l.data(), static_cast<int>(l.size()));
    } else {
      sendAll(fd_, l.data(), l.size());
    }
  }

  ssize_t receive(char* into, size_t size) {
    if (!ssl_) return ::recv(fd_, into, size, 0);
    int n = SSL_read(ssl_, into, static_cast<int>(std::min<size_t>(size, 1 << 30)));
    return n > 0 ? n : -1;
  }

  // The final line of the running command (the intermediate lines are skipped).
  std::string readUntilFinal() {
    for (;;) {
      std::string line;
      if (!readLine(line)) return "(connection ended)";
      if (line.rfind("OK ", 0) == 0 || line.rfind("ERR ", 0) == 0) return line;
    }
  }

  // Reads a createImage reply as a client does: 701 lines each followed by its 2048 bytes, up to
  // the final line. Returns the sectors received, or -1 when the reply went wrong.
  long readImageStream(std::string& final) {
    long sectors = 0;
    for (;;) {
      while (at_ < filled_) {
        char* start = buffer_.data() + at_;
        char* end = static_cast<char*>(std::memchr(start, '\n', filled_ - at_));
        if (end == nullptr) break;
        size_t lineEnd = static_cast<size_t>(end - buffer_.data()) + 1;
        if (std::memcmp(start, "701 ", 4) == 0) {
          if (filled_ - lineEnd < kSector) break;  // the sector is not all here yet
          ++sectors;
          at_ = lineEnd + kSector;
          continue;
        }
        at_ = lineEnd;
        if (std::memcmp(start, "OK ", 3) == 0 || std::memcmp(start, "ERR ", 4) == 0) {
          final.assign(start, end);
          return sectors;
        }
      }
      if (!fill()) return -1;
    }
  }

 private:
  bool readLine(std::string& line) {
    for (;;) {
      char* start = buffer_.data() + at_;
      char* end = static_cast<char*>(std::memchr(start, '\n', filled_ - at_));
      if (end != nullptr) {
        line.assign(start, end);
        at_ = static_cast<size_t>(end - buffer_.data()) + 1;
        return true;
      }
      if (!fill()) return false;
    }
  }

  // Moves what is left to the front and reads more behind it.
  bool fill() {
    std::memmove(buffer_.data(), buffer_.data() + at_, filled_ - at_);
    filled_ -= at_;
    at_ = 0;
    ssize_t n = receive(buffer_.data() + filled_, buffer_.size() - filled_);
    if (n <= 0) return false;
    filled_ += static_cast<size_t>(n);
    return true;
  }

  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool ok_ = false;
  std::vector<char> buffer_ = std::vector<char>(4 * kMB);
  size_t filled_ = 0;
  size_t at_ = 0;
};

struct Figures {
  std::vector<double> times;
  std::vector<double> daemonCpu;
  std::vector<double> mkisofsCpu;
  void print(const char* name) const {
    std::printf("  %-28s best %.3f s  median %.3f s", name, best(times), median(times));
    if (!daemonCpu.empty()) {
      std::printf("  (CPU: daemon %.2f s, its mkisofs %.2f s, medians)", median(daemonCpu),
                  median(mkisofsCpu));
    }
    std::printf("\n");
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t treeMB = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 700;
  std::string only = argc > 2 ? argv[2] : "";
  bool images = only.empty() || only == "image";
  bool burns = only.empty() || only == "burn";
  DaemonFixture daemon;
  daemon.setLogLevel(4);
  setUpForWholeDiscs(daemon);
  daemon.addConfig("SSL = on");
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

  // One session holds the tree; createImage and a burn close it, so each run opens it again by
  // name.
  auto openTree = [&](Client& c) {
    c.sendLine("newSession tree");
    c.readUntilFinal();
    for (const std::string& name : names) {
      c.sendLine("linkFile " + name + " " + name);
      c.readUntilFinal();
    }
  };
  Client clear(daemon.port(), false);
  Client tls(daemon.port(), true);
  if (!clear.ok() || !tls.ok()) {
    std::fprintf(stderr, "no connection (clear %d, TLS %d)\n", clear.ok(), tls.ok());
    return 1;
  }
  std::string final;
  openTree(clear);
  clear.sendLine("createImage");
  long sectors = clear.readImageStream(final);  // warms the page cache
  std::vector<std::string> mkisofs = loggedCommand(daemon.output(), "mkisofs");
  std::string sessionTree;
  for (const auto& e : std::filesystem::directory_iterator(daemon.spoolDir())) {
    if (e.is_directory()) sessionTree = e.path().string() + "/track001";
  }
  if (sectors <= 0 || mkisofs.empty() || sessionTree.empty()) {
    std::fprintf(stderr, "createImage failed: %ld sectors, %s\n", sectors, final.c_str());
    return 1;
  }
  size_t imageBytes = static_cast<size_t>(sectors) * kSector;

  if (images) {
    std::printf("load average before the image rounds: %s\n", loadAverage().c_str());
    Figures inClear, throughTls, devNull, piped, bare, socketAlone;
    for (int round = 0; round < kRounds; ++round) {
      for (Client* c : {&clear, &tls}) {
        openTree(*c);
        CpuTimes before = cpuTimes(daemon.pid());
        auto start = Clock::now();
        c->sendLine("createImage");
        long got = c->readImageStream(final);
        double t = secondsSince(start);
        CpuTimes after = cpuTimes(daemon.pid());
        if (got != sectors || final != "OK cdrecord success") {
          std::fprintf(stderr, "round %d: %ld sectors, %s\n", round, got, final.c_str());
          return 1;
        }
        Figures& f = c == &clear ? inClear : throughTls;
        f.times.push_back(t);
        f.daemonCpu.push_back(after.own - before.own);
        f.mkisofsCpu.push_back(after.children - before.children);
      }
      std::vector<std::string> byHand = mkisofs;
      byHand.insert(byHand.end() - 1, {"-o", "/dev/null"});
      devNull.times.push_back(timed(sessionTree, byHand, "/dev/null"));
      piped.times.push_back(timed(sessionTree, mkisofs, "", {"cat"}));
      bare.times.push_back(bareStream(sessionTree, mkisofs, imageBytes));
      socketAlone.times.push_back(tcpAlone(imageBytes));
    }
    for (const Figures* f : {&devNull, &piped, &bare, &socketAlone}) {
      if (best(f->times) < 0) {
        std::fprintf(stderr, "a baseline failed\n");
        return 1;
      }
    }
    std::printf("createImage of %zu MB (%ld sectors), %d rounds:\n", treeMB, sectors, kRounds);
    inClear.print("daemon, clear");
    throughTls.print("daemon, TLS");
    devNull.print("mkisofs -o /dev/null");
    piped.print("mkisofs | cat");
    bare.print("bare stream (pipe + TCP)");
    socketAlone.print("TCP alone, from memory");
    double d = best(inClear.times);
    std::printf("daemon, clear: %.0f MB/s (best); TLS: %.0f MB/s\n", treeMB / d,
                treeMB / best(throughTls.times));
    std::printf(
        "createImage ratio (mkisofs to /dev/null / daemon, goal >= 0.85): %.2f (medians %.2f)\n",
        best(devNull.times) / d, median(devNull.times) / median(inClear.times));
    std::printf("ratio of mkisofs | cat to the daemon: %.2f (medians %.2f)\n",
                best(piped.times) / d, median(piped.times) / median(inClear.times));
    std::printf("ratio of the bare stream to the daemon: %.2f (medians %.2f)\n",
                best(bare.times) / d, median(bare.times) / median(inClear.times));
    std::printf("load average after the image rounds: %s\n", loadAverage().c_str());
  }
  if (!burns) return 0;

  // The same tree burnt on the fly.
  std::printf("load average before the burns: %s\n", loadAverage().c_str());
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
  std::string ctl = DaemonFixture::binDir() + "/drivesim";
  std::string newDisc =
      "DRIVESIM_DIR='" + daemon.drivesDir() + "' '" + ctl + "' insert 0 auto >/dev/null";
  setenv("DRIVESIM_DIR", daemon.drivesDir().c_str(), 1);
  setenv("DRIVESIM_SPEED", "0", 1);
  // The first disc written into a fresh drive directory takes up to a second more, by hand as much
  // as through the daemon; one burn before the rounds takes that cost, as the first createImage
  // warms the page cache.
  openTree(clear);
  clear.sendLine("burnSession");
  std::string first = clear.readUntilFinal();
  if (first != "OK cdrecord success" || std::system(newDisc.c_str()) != 0) {
    std::fprintf(stderr, "the first burn failed: %s\n", first.c_str());
    return 1;
  }
  for (int round = 0; round < kBurnRounds; ++round) {
    openTree(clear);
    // Each burn writes a 700 MB disc file; the writes of the run before are flushed first, so no
    // run pays for them.
    sync();
    CpuTimes before = cpuTimes(daemon.pid());
    auto start = Clock::now();
    clear.sendLine("burnSession");
    std::string reply = clear.readUntilFinal();
    double t = secondsSince(start);
    double toolsCpu = cpuTimes(daemon.pid()).children - before.children;
    if (reply != "OK cdrecord success") {
      std::fprintf(stderr, "burn round %d: %s\n", round, reply.c_str());
      break;
    }
    burnTimes.push_back(t);
    std::vector<std::string> feed = loggedCommand(daemon.output(), "mkisofs");
    std::vector<std::string> writer = loggedCommand(daemon.output(), "cdrecord-dummy");
    if (feed.empty() || writer.empty()) break;
    if (std::system(newDisc.c_str()) != 0) break;
    sync();
    double byHandCpu = -childrenCpu();
    pipeTimes.push_back(timed(sessionTree, feed, "", writer));
    byHandCpu += childrenCpu();
    std::printf(
        "  burn round %d: daemon %.2f s (CPU of its tools %.2f s), by hand %.2f s (%.2f s)\n",
        round + 1, t, toolsCpu, pipeTimes.back(), byHandCpu);
    if (std::system(newDisc.c_str()) != 0) break;
  }
  sampling = false;
  sampler.join();
  if (burnTimes.empty() || pipeTimes.empty() || best(pipeTimes) < 0) {
    std::fprintf(stderr, "the burns could not be measured\n");
    return 1;
  }
  std::printf(
      "on-the-fly burn of %zu MB, %zu rounds: daemon best %.2f s median %.2f s; mkisofs | "
      "cdrecord-dummy best %.2f s median %.2f s\n",
      treeMB, burnTimes.size(), best(burnTimes), median(burnTimes), best(pipeTimes),
      median(pipeTimes));
  std::printf("burn ratio (daemon / by hand, goal <= 1.1): %.2f (medians %.2f)\n",
              best(burnTimes) / best(pipeTimes), median(burnTimes) / median(pipeTimes));
  std::printf("daemon resident memory during the burns (goal < 32 MiB): %.1f MiB\n",
              peakKiB / 1024.0);
  std::printf("load average after the burns: %s\n", loadAverage().c_str());
  return 0;
}
