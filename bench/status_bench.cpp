// The status page against a static page of the same size, both served by the daemon in the same
// run, while three simulated writers burn one disc after another and 50 clients are connected
// (goal: the status page at 0.5 or more of the static page's request rate; its tables are meant
// to be cheap). The static page is the status page as served once, saved as a file, so both
// answers carry the same bytes through the same page pipeline; only the tables differ.
//
//   status_bench [seconds per rate run (6)] [requesting clients (8)] [connected clients (50)]

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
using vz::test::LineClient;

// A third writer for the simulator: a copy of its DVD writer at another bus address.
void addThirdWriter(DaemonFixture& daemon) {
  daemon.runProgram("drivesim", {"status"});
  fs::path from = fs::path(daemon.drivesDir()) / "drive1";
  fs::path to = fs::path(daemon.drivesDir()) / "drive3";
  fs::create_directories(to);
  std::ifstream in(from / "state");
  std::ofstream out(to / "state");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("number=", 0) == 0) line = "number=3";
    if (line.rfind("address=", 0) == 0) line = "address=0,2,0";
    out << line << "\n";
  }
  std::ofstream(to / "medium.img");
  fs::create_symlink("medium.img", to / "device");
}

// One client that burns a session of one file over and over until stop is set; counts the burns.
void keepBurning(int port, int megabytes, std::atomic<bool>& stop, std::atomic<int>& burns) {
  LineClient c(port, std::chrono::minutes(5));
  c.send("VynP");
  c.readReply();
  c.command("newSession");
  std::string data(static_cast<size_t>(megabytes) << 20, 'b');
  vz::test::putFile(c, "data.bin", data);
  while (!stop) {
    std::vector<std::string> reply = c.command("burnSession");
    if (reply.empty() || reply.back().rfind("OK", 0) != 0) {
      std::fprintf(stderr, "burn: %s\n", reply.empty() ? "no answer" : reply.back().c_str());
      std::this_thread::sleep_for(std::chrono::seconds(1));
      continue;
    }
    burns++;
  }
}

}  // namespace

int main(int argc, char** argv) {
  double rateSeconds = argc > 1 ? std::atof(argv[1]) : 6;
  int requesters = argc > 2 ? std::atoi(argv[2]) : 8;
  int connected = argc > 3 ? std::atoi(argv[3]) : 50;

  DaemonFixture daemon;
  daemon.setLogLevel(1);
  daemon.addConfig("maxOpenConnections = " + std::to_string(connected + 20));
  daemon.addConfig("maxOpenSessions = 10");
  // Simulated writing time at the drives' own speeds.
  daemon.setEnv("DRIVESIM_SPEED", "1");
  addThirdWriter(daemon);
  // A copy of the default web directory, so the static page can be put beside the status page.
  std::string web = daemon.root() + "/bench-web";
  fs::copy(DaemonFixture::sourceDir() + "/share/http", web, fs::copy_options::recursive);
  daemon.setEnv("HTTPDIR", web);
  if (!daemon.start()) {
    std::fprintf(stderr, "daemon did not start: %s\n", daemon.failure().c_str());
    return 1;
  }

  std::vector<LineClient> idle;
  for (int i = 0; i < connected; i++) {
    idle.push_back(daemon.connectClient());
    if (!idle.back().connected()) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      return 1;
    }
  }
  std::atomic<bool> stop{false};
  std::atomic<int> burns{0};
  std::vector<std::thread> burners;
  for (int i = 0; i < 3; i++) {
    burners.emplace_back(keepBurning, daemon.port(), 24, std::ref(stop), std::ref(burns));
  }
  // Until all three writers are busy.
  std::string getStatus = "GET /status.html HTTP/1.0\r\n\r\n";
  int busy = 0;
  std::string page;
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    page = vz::test::bodyOf(vz::test::httpExchange(daemon.port(), getStatus));
    busy = 0;
    for (size_t at = page.find("%</td>"); at != std::string::npos;
         at = page.find("%</td>", at + 1)) {
      busy++;
    }
    if (busy >= 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  std::printf("writers busy when measuring started: %d of 3\n", busy);

  // The page parts are in the copy already; "<head >" and "<body >" keep them from going in twice.
  std::string copy = page;
  for (const char* tag : {"<head>", "<body>"}) {
    size_t at = copy.find(tag);
    if (at != std::string::npos) copy.insert(at + 5, " ");
  }
  std::ofstream(web + "/static-copy.html", std::ios::binary) << copy;
  std::string getStatic = "GET /static-copy.html HTTP/1.0\r\n\r\n";
  size_t staticBytes = vz::test::bodyOf(vz::test::httpExchange(daemon.port(), getStatic)).size();

  std::vector<double> statusRates, staticRates;
  for (int round = 0; round < 3; round++) {
    staticRates.push_back(requestRate(daemon.port(), getStatic, requesters, rateSeconds / 3));
    statusRates.push_back(requestRate(daemon.port(), getStatus, requesters, rateSeconds / 3));
  }
  double statusRate = median(statusRates), staticRate = median(staticRates);
  std::printf(
      "status page %zu bytes, static page %zu bytes, %d requesting clients, %d clients connected, "
      "%d burns finished meanwhile; medians of 3: static %.0f requests/s, status %.0f requests/s, "
      "ratio %.2f (goal 0.5)\n",
      page.size(), staticBytes, requesters, connected, burns.load(), staticRate, statusRate,
      staticRate > 0 ? statusRate / staticRate : 0);

  stop = true;
  for (auto& t : burners) t.join();
  idle.clear();
  daemon.stop();
  return 0;
}
