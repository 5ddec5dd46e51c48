// protocol_chaos: drives a real daemon on the drive simulator with several clients at once, each
// sending a random but reproducible sequence of protocol commands (sessions and uploads, burns
// plain, multi and offline, copies on several writers, blanking, reading and image creation),
// answers at random moments during the waits, lines cut in parts, garbage lines and abrupt
// disconnects, while the simulator's media and faults change in between. After every round it
// checks that the daemon still runs, that every connection that stayed got the final line of
// each command and closed after "quit" in time, that every writer is free and no connection is
// left once all clients are gone, and that no sanitizer report appeared.
//
//   protocol_chaos [--seed S | --round-seed R] [--rounds N] [--seconds T] [--clients K] [--harsh]
//                  [--verbose]
//
// The seed of the run and of each round is printed; "--round-seed R" replays round R alone (the
// order in which the clients' lines meet in the daemon still varies a little). --harsh adds the
// simulator faults that stop a drive (a hanging tool, a vanished device); --verbose prints every
// line sent and received.
// Exit status 0 when every round passed, 1 at the first failed round.
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/HttpClient.h"
#include "support/LineClient.h"

namespace {

using namespace vz::test;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// How long a command may take to its final line: a wait for a disc is one "minute" of 2 s, and
// a burn on the simulator is over in moments, so this is far beyond any sound reply.
constexpr auto kReplyBound = seconds(90);

std::mutex printLock;
bool verbose = false;
// Also the faults that stop a drive: a tool that hangs, a device that is gone.
bool harsh = false;

void say(const std::string& text) {
  std::lock_guard<std::mutex> hold(printLock);
  std::fprintf(stderr, "%s\n", text.c_str());
}

// What one client saw that breaks an invariant; empty when all was well.
struct ClientResult {
  std::string fault;
  std::vector<std::string> trace;  // the lines sent, for the report
};

class Client {
 public:
  Client(DaemonFixture& daemon, uint64_t seed, int index)
      : daemon_(daemon), rng_(seed), index_(index) {}

  ClientResult run() {
    c_ = std::make_unique<LineClient>(daemon_.port(), kReplyBound);
    if (!c_->connected()) return fail("cannot connect");
    sendLine("VynP");
    if (!finalWithin(false)) return result_;
    sendLine("setProtocol " + std::to_string(pick({4, 5, 6})));
    if (!finalWithin(false) || refused_ || gone_) return result_;
    level_ = std::stoi(result_.trace.back().substr(12));
    int steps = 3 + static_cast<int>(rng_() % 10);
    for (int i = 0; i < steps && !gone_; ++i) {
      if (chance(4)) {
        // An abrupt disconnect, in whatever state the connection is.
        record("<disconnect>");
        c_->close();
        return result_;
      }
      step();
      if (!result_.fault.empty()) return result_;
    }
    if (gone_) return result_;
    sendLine("quit");
    c_->setTimeout(kReplyBound);
    if (!c_->waitForClose()) return fail("no close after quit within the bound");
    return result_;
  }

 private:
  int pick(std::initializer_list<int> values) {
    return *(values.begin() + rng_() % values.size());
  }
  const char* pickText(std::initializer_list<const char*> values) {
    return *(values.begin() + rng_() % values.size());
  }
  // True once in n.
  bool chance(int n) { return rng_() % n == 0; }

  void record(const std::string& line) {
    result_.trace.push_back(line);
    if (verbose) say("c" + std::to_string(index_) + " > " + line);
  }

  ClientResult fail(const std::string& what) {
    result_.fault = what;
    return result_;
  }

  // Sends a line, now and then in two parts with a short pause between.
  void sendLine(const std::string& line) {
    record(line);
    if (line.size() > 2 && chance(5)) {
      size_t cut = 1 + rng_() % (line.size() - 1);
      c_->sendRaw(line.substr(0, cut));
      std::this_thread::sleep_for(milliseconds(rng_() % 30));
      c_->sendRaw(line.substr(cut) + "\n");
    } else {
      c_->send(line);
    }
  }

  // Reads up to the final line of the command just sent. With answers, the client sends random
  // answers while it waits (the command may be a burn waiting for a writer or a disc); each
  // answer that is an ordinary command adds a final line of its own. False with the fault noted
  // when the bound passes first; a connection the daemon closed (replies off, quit) is no fault.
  bool finalWithin(bool answers) {
    auto deadline = Clock::now() + kReplyBound;
    int finals = 1;
    milliseconds wait(answers ? 40 + rng_() % 300 : 1000);
    c_->setTimeout(wait);
    // Answers sent right behind the command meet it in any of its states.
    for (int n = answers ? static_cast<int>(rng_() % 3) : 0; n > 0 && !offline_; --n) {
      std::this_thread::sleep_for(milliseconds(rng_() % 60));
      finals += answer();
    }
    while (finals > 0) {
      auto before = Clock::now();
      std::optional<std::string> line = c_->readLine();
      if (line) {
        if (verbose) say("c" + std::to_string(index_) + " < " + *line);
        if (LineClient::isFinal(*line)) {
          --finals;
          // More clients than maxOpenConnections: refused after the greeting with this line,
          // and the connection ends.
          if (line->find("(the maximum) are already connected") != std::string::npos) {
            record("<refused: " + *line + ">");
            refused_ = true;
          }
        }
        continue;
      }
      auto now = Clock::now();
      if (now >= deadline) {
        fail("no final line within " + std::to_string(kReplyBound.count()) + " s");
        return false;
      }
      if (now - before < wait / 2) {
        // The input ended: the daemon closed the connection.
        if (!offline_ && !refused_) {
          fail("connection closed without a final line");
          return false;
        }
        gone_ = true;
        return true;
      }
      if (answers && !offline_ && chance(2)) finals += answer();
      if (offline_) {
        // Replies are off from the answer on (the burn goes on without the client): leave.
        record("<leave after going offline>");
        c_->close();
        gone_ = true;
        return true;
      }
      if (answers && chance(25)) {
        record("<disconnect while waiting>");
        c_->close();
        gone_ = true;
        return true;
      }
    }
    return true;
  }

  // Sends an answer of a wait; returns the number of final lines it adds.
  int answer() {
    switch (rng_() % 12) {
      case 0: sendLine("setAcceptEmptyCD"); return 0;
      case 1: sendLine("setAcceptKey2 key"); return 0;
      case 2: sendLine("setAcceptKey2"); return 0;
      case 3: sendLine("setAcceptMedium"); return 0;
      case 4: sendLine("setAcceptWithoutUserID"); return 0;
      case 5: {
        // An answer addressed to a writer (the count of the level: from 1 above level 5). A
        // line for a writer this connection holds is taken there; any other waits in the
        // connection and may run as a command later: its final line is not counted on.
        int w = static_cast<int>(rng_() % 3) + (level_ > 5 ? 1 : 0);
        sendLine("W" + std::to_string(w) + " " +
                 pickText({"setAcceptEmptyCD", "setAcceptMedium", "setAcceptWithoutUserID",
                           "setAcceptKey2 k"}));
        return 0;
      }
      case 6: sendLine("cancel"); return 0;
      case 7: sendLine("noop"); return 1;
      case 8: sendLine(pickText({"zzz garbage", "  ", "W", "W99 noop", "Wx setAcceptMedium"}));
        return 0;  // not all of these have a final line of their own during a wait
      case 9:
        if (chance(4)) {
          sendLine("setBurnOffline");
          offline_ = true;
        }
        return 0;
      default: return 0;
    }
  }

  void session() {
    sendLine("newSession");
    if (!finalWithin(false)) return;
    int files = 1 + static_cast<int>(rng_() % 3);
    for (int i = 0; i < files && result_.fault.empty(); ++i) {
      std::string name = "d" + std::to_string(rng_() % 3) + "/f" + std::to_string(i) + ".txt";
      if (chance(3)) {
        sendLine("mkdir d" + std::to_string(rng_() % 3) + " 755 0");
        if (!finalWithin(false)) return;
      }
      std::string bytes(static_cast<size_t>(rng_() % 5000), 'x');
      record("putFile " + name + " " + std::to_string(bytes.size()));
      c_->send("putFile " + name + " " + std::to_string(bytes.size()) + " 644 0");
      c_->sendRaw(bytes);
      finalWithin(false);
    }
  }

  // Options of a burn: copies on several writers, a medium check to answer, a key.
  void burnOptions() {
    if (chance(2)) {
      sendLine("setCopies " + std::to_string(pick({1, 2, 3})));
      finalWithin(false);
    }
    if (chance(3)) {
      sendLine(pickText({"setRejectEmptyCD", "setWaitForEmptyCD", "setRejectWithoutUserID",
                         "setAcceptKey abc", "setMedium CD-RW", "setLaserOff", "setVerify"}));
      finalWithin(false);
    }
  }

  void step() {
    switch (rng_() % 14) {
      case 0:
      case 1:
      case 2:
        burnOptions();
        if (!result_.fault.empty()) return;
        session();
        if (!result_.fault.empty()) return;
        if (chance(8)) {
          sendLine("burnSession --reserveWriterOffline");
          offline_ = true;
          finalWithin(false);
          // Replies are off from here on: the client leaves.
          record("<leave after offline burn>");
          c_->close();
          gone_ = true;
          return;
        }
        sendLine(pickText({"burnSession", "burnSession multi", "burnSession offline",
                           "burnSession multi offline"}));
        if (result_.trace.back().find("offline") != std::string::npos) {
          // The reservation answers "OK burning offline", and nothing is sent after it.
          finalWithin(false);
          if (!gone_) {
            record("<leave after offline burn>");
            c_->close();
            gone_ = true;
          }
          return;
        }
        finalWithin(true);
        return;
      case 3:
        burnOptions();
        if (!result_.fault.empty()) return;
        sendLine(pickText({"blank", "blank fast", "blank all"}));
        finalWithin(true);
        return;
      case 4:
        burnOptions();
        if (!result_.fault.empty()) return;
        sendLine("burnCopy");
        finalWithin(true);
        return;
      case 5:
        session();
        if (!result_.fault.empty()) return;
        sendLine("readImage");
        finalWithin(true);
        return;
      case 6:
        session();
        if (!result_.fault.empty()) return;
        sendLine("createImage");
        finalWithin(true);
        return;
      case 7:
        session();
        return;
      case 8:
        sendLine(pickText({"zzz", "", "   ", "putFile", "burnSession", "list ..", "stat /",
                           "getSessionInfo", "mkdir a/../b 755 0", "setCopies 99", "setSpeed x",
                           "W0 setAcceptEmptyCD", "cancel", "setAcceptMedium"}));
        // An answer word or "cancel" outside a wait has no reply at all.
        {
          const std::string& sent = result_.trace.back();
          if (sent == "W0 setAcceptEmptyCD" || sent == "cancel" || sent == "setAcceptMedium") {
            return;
          }
        }
        finalWithin(false);
        return;
      case 9:
        sendLine(pickText({"noop", "listSessions", "closeSession", "resetOptions", "list /"}));
        finalWithin(false);
        return;
      case 10:
        // A line that never ends, or half an upload, then the client is gone.
        if (chance(2)) {
          record("<half a line, then disconnect>");
          c_->sendRaw("burnSess");
        } else {
          record("<half an upload, then disconnect>");
          c_->send("newSession");
          c_->send("putFile big 100000 644 0");
          c_->sendRaw(std::string(1000, 'y'));
        }
        c_->close();
        gone_ = true;
        return;
      default:
        sendLine("noop");
        finalWithin(false);
        return;
    }
  }

  DaemonFixture& daemon_;
  std::mt19937_64 rng_;
  int index_;
  int level_ = 4;
  bool offline_ = false;
  bool gone_ = false;
  bool refused_ = false;
  std::unique_ptr<LineClient> c_;
  ClientResult result_;
};

// Changes the simulator's media and faults at random while the clients run.
void simulatorActions(DaemonFixture& daemon, uint64_t seed, std::atomic<bool>& stop) {
  std::mt19937_64 rng(seed);
  while (!stop) {
    std::this_thread::sleep_for(milliseconds(50 + rng() % 400));
    int drive = static_cast<int>(rng() % 3);
    std::string n = std::to_string(drive);
    switch (rng() % 8) {
      case 0:
      case 1:
      case 2: daemon.runProgram("drivesim", {"insert", n, "blank"}); break;
      case 3:
        daemon.runProgram("drivesim",
                          {"insert", n, drive == 1 ? "DVD-RW" : "CD-RW", "--written"});
        break;
      case 4: daemon.runProgram("drivesim", {"eject", n}); break;
      case 5: daemon.runProgram("drivesim", {"insert", n, "CD-R", "--written"}); break;
      case 6: {
        const char* kinds[] = {"nomedium", "written", "writeerror", "pca", "badbyte", "hang",
                               "nodevice"};
        daemon.runProgram("drivesim", {"fault", n, kinds[rng() % (harsh ? 7 : 5)]});
        break;
      }
      default: daemon.runProgram("drivesim", {"fault", n, "none"}); break;
    }
  }
  for (const char* d : {"0", "1", "2"}) daemon.runProgram("drivesim", {"fault", d, "none"});
}

// The state cells of the status page's writer rows.
std::vector<std::string> writerStates(int port) {
  std::string page = httpExchange(port, "GET /status.html HTTP/1.0\r\n\r\n");
  std::vector<std::string> states;
  std::regex row("<tr>((?:<td[^>]*>.*?</td>){5})</tr>");
  std::regex cell("<td[^>]*>(.*?)</td>");
  for (std::sregex_iterator it(page.begin(), page.end(), row), none; it != none; ++it) {
    std::string r = (*it)[1];
    std::vector<std::string> cells;
    for (std::sregex_iterator c(r.begin(), r.end(), cell); c != none; ++c) cells.push_back((*c)[1]);
    if (cells.size() == 5) states.push_back(cells[3]);
  }
  return states;
}

int connectionCount(int port) {
  std::string page = httpExchange(port, "GET /status.html HTTP/1.0\r\n\r\n");
  std::smatch m;
  std::regex count("Connections</td><td[^>]*>([0-9]+)</td>");
  return std::regex_search(page, m, count) ? std::stoi(m[1]) : -1;
}

// Waits until every writer is free and no client is connected; the last states seen otherwise.
std::string settled(int port, seconds limit) {
  auto deadline = Clock::now() + limit;
  std::string last;
  while (Clock::now() < deadline) {
    std::vector<std::string> states = writerStates(port);
    int conns = connectionCount(port);
    bool free = !states.empty();
    last = "connections " + std::to_string(conns) + ", writers:";
    for (const std::string& s : states) {
      last += " [" + s + "]";
      if (s.find("free") == std::string::npos) free = false;
    }
    if (free && conns == 0) return "";
    std::this_thread::sleep_for(milliseconds(100));
  }
  return last;
}

// Once all clients are gone, a burn on one writer and one on all writers are reserved without
// waiting in a queue: no place of a client that left stays behind. Each is cancelled (or, with a
// disc at hand, burnt). The lines of a probe that failed otherwise.
std::string probe(DaemonFixture& daemon, int copies) {
  LineClient c = daemon.connectClient();
  c.setTimeout(kReplyBound);
  std::vector<std::string> seen;
  auto run = [&](const std::string& line) {
    c.send(line);
    std::vector<std::string> reply = c.readReply();
    seen.insert(seen.end(), reply.begin(), reply.end());
    return reply.empty() ? std::string() : reply.back();
  };
  bool ok = run("setProtocol 4") == "OK " && run("setCopies " + std::to_string(copies)) == "OK " &&
            run("newSession") == "OK ";
  if (ok) {
    c.send("putFile probe.txt 6 644 0");
    c.sendRaw("probe\n");
    std::vector<std::string> reply = c.readReply();
    seen.insert(seen.end(), reply.begin(), reply.end());
    c.send("burnSession");
    int reserved = 0;
    for (;;) {
      std::optional<std::string> line = c.readLine();
      if (!line) {
        ok = false;
        break;
      }
      seen.push_back(*line);
      if (line->rfind("HINT rank", 0) == 0) ok = false;
      if (line->find("HINT writer reserved") != std::string::npos && ++reserved == 1) {
        c.send("cancel");
      }
      if (LineClient::isFinal(*line)) break;
    }
    ok = ok && reserved > 0;
  }
  std::string lines;
  for (const std::string& l : seen) lines += " | " + l;
  return ok ? "" : "probe burn with " + std::to_string(copies) + " copies:" + lines;
}

std::string sanitizerReport(const DaemonFixture& daemon) {
  std::string err = daemon.errors() + daemon.output();
  for (const char* mark : {"ERROR: AddressSanitizer", "WARNING: ThreadSanitizer", "runtime error:",
                           "ERROR: LeakSanitizer", "sigSegvHandler"}) {
    size_t at = err.find(mark);
    if (at != std::string::npos) return err.substr(at > 200 ? at - 200 : 0, 3000);
  }
  return "";
}

uint64_t roundSeed(uint64_t seed, int round) {
  std::seed_seq s{static_cast<uint32_t>(seed), static_cast<uint32_t>(seed >> 32),
                  static_cast<uint32_t>(round)};
  uint32_t out[2];
  s.generate(out, out + 2);
  return (static_cast<uint64_t>(out[0]) << 32) | out[1];
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
  int rounds = 1000000;
  int limitSeconds = 60;
  int clients = 5;
  bool replay = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() { return i + 1 < argc ? std::string(argv[++i]) : std::string("0"); };
    if (a == "--seed") {
      seed = std::stoull(next());
    } else if (a == "--round-seed") {
      seed = std::stoull(next());
      replay = true;
      rounds = 1;
    } else if (a == "--rounds") {
      rounds = std::stoi(next());
    } else if (a == "--seconds") {
      limitSeconds = std::stoi(next());
    } else if (a == "--clients") {
      clients = std::stoi(next());
    } else if (a == "--harsh") {
      harsh = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else {
      std::fprintf(stderr,
                   "usage: protocol_chaos [--seed S | --round-seed R] [--rounds N] "
                   "[--seconds T] [--clients K] [--harsh] [--verbose]\n");
      return 2;
    }
  }
  signal(SIGPIPE, SIG_IGN);
  std::printf("seed %llu, %d clients\n", static_cast<unsigned long long>(seed), clients);
  std::fflush(stdout);

  DaemonFixture daemon;
  daemon.quickWriterPolls();
  daemon.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "2000");
  daemon.addConfig("waitForCD = 1");
  if (harsh) {
    // A tool that hangs is given up after a few silent seconds instead of its hour or minutes.
    for (const char* name : {"VZ_TEST_CDRECORD_SILENCE_S", "VZ_TEST_CDRDAO_SILENCE_S",
                             "VZ_TEST_MKISOFS_SILENCE_S", "VZ_TEST_DVD_SILENCE_S",
                             "VZ_TEST_READCD_SILENCE_S", "VZ_TEST_VERIFY_SILENCE_S",
                             "VZ_TEST_RESCAN_S"}) {
      daemon.setEnv(name, "4");
    }
    daemon.setEnv("VZ_TEST_RESCAN_PAUSE_MS", "50");
  }
  daemon.addConfig("ejectOnReservation = off");
  daemon.addConfig("copySupport = on");
  daemon.addConfig("importImageSupport = on");
  daemon.addConfig("maxCopies = 3");
  daemon.addConfig("verify = 1");
  if (!daemon.start()) {
    std::printf("the daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }

  auto end = Clock::now() + seconds(limitSeconds);
  int done = 0;
  for (int round = 0; round < rounds && Clock::now() < end; ++round) {
    uint64_t rs = replay ? seed : roundSeed(seed, round);
    std::atomic<bool> stop{false};
    std::thread sim(simulatorActions, std::ref(daemon), rs ^ 0x5bd1e995u, std::ref(stop));
    std::vector<ClientResult> results(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i]() {
        results[static_cast<size_t>(i)] = Client(daemon, rs + static_cast<uint64_t>(i) * 7919, i).run();
      });
    }
    for (std::thread& t : threads) t.join();
    stop = true;
    sim.join();
    std::string fault;
    for (size_t i = 0; i < results.size() && fault.empty(); ++i) {
      if (!results[i].fault.empty()) {
        fault = "client " + std::to_string(i) + ": " + results[i].fault + "\n  sent:";
        for (const std::string& l : results[i].trace) fault += " | " + l;
      }
    }
    if (fault.empty() && !daemon.running()) fault = "the daemon ended";
    if (fault.empty()) {
      std::string left = settled(daemon.port(), seconds(60));
      if (!left.empty()) fault = "not settled after the clients left: " + left;
    }
    for (int copies : {1, 3}) {
      if (fault.empty()) fault = probe(daemon, copies);
    }
    if (fault.empty()) {
      std::string left = settled(daemon.port(), seconds(60));
      if (!left.empty()) fault = "not settled after the probes: " + left;
    }
    std::string report = sanitizerReport(daemon);
    if (!report.empty()) fault += "\nsanitizer or crash report:\n" + report;
    if (!daemon.running() && fault.find("ended") == std::string::npos) fault += "\nthe daemon ended";
    ++done;
    if (!fault.empty()) {
      std::printf("round %d (round seed %llu) FAILED: %s\n", round,
                  static_cast<unsigned long long>(rs), fault.c_str());
      std::printf("daemon log tail:\n%s\n",
                  daemon.output().substr(daemon.output().size() > 4000
                                             ? daemon.output().size() - 4000 : 0).c_str());
      return 1;
    }
    std::printf("round %d (round seed %llu) ok\n", round, static_cast<unsigned long long>(rs));
    std::fflush(stdout);
  }
  int status = daemon.stop();
  std::string report = sanitizerReport(daemon);
  if (status != 0 || !report.empty()) {
    std::printf("the daemon's stop gave %d\n%s\n", status, report.c_str());
    return 1;
  }
  // How far the rounds got: counts of some of the daemon's log texts.
  std::string log = daemon.output();
  for (const char* text : {"cdrecord success", "writer reserved", "Internal error",
                           "cancelled", "blank", "command: <readImage", "command: <createImage",
                           "command: <burnCopy", "Server::filterCancel"}) {
    int count = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++count;
    std::printf("  %6d log lines with \"%s\"\n", count, text);
  }
  std::printf("%d rounds, all passed\n", done);
  return 0;
}
