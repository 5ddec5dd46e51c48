// SIGTERM while connections are busy: the daemon ends with exit status 0 and the process-wide
// objects the connection threads use (store, configuration, log) outlive every one of them, so no
// sanitizer reports a use after free during exit.

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <thread>
#include <vector>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

using std::chrono::milliseconds;

constexpr int kClients = 6;
constexpr int kRounds = 3;

// Opens sessions, uploads into them and closes them again until the daemon goes away. Counts the
// commands answered, so the test knows the connections are busy before it signals.
void keepBusy(int port, int index, std::atomic<int>& answered) {
  LineClient c(port, milliseconds(3000));
  if (!c.connected()) return;
  c.send("VynP");
  if (c.readReply().empty()) return;
  if (!LineClient::isFinal(lastLine(c.command("setProtocol 3")))) return;
  const std::string bytes(512, 'x');
  for (int i = 0;; ++i) {
    std::vector<std::string> reply;
    switch (i % 5) {
      case 0:
        reply = c.command("newSession busy" + std::to_string(index));
        break;
      case 1:
        c.sendRaw("putFile f" + std::to_string(i) + " 512 644 0\n" + bytes);
        reply = c.readReply();
        break;
      case 2:
        reply = c.command("listSessions");
        break;
      case 3:
        reply = c.command("closeSession");
        break;
      default:
        reply = c.command("noop");
        break;
    }
    if (reply.empty() || !LineClient::isFinal(reply.back())) return;
    answered.fetch_add(1);
  }
}

TEST(Shutdown, TermDuringBusyConnectionsExitsCleanly) {
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    DaemonFixture daemon;
    daemon.setLogLevel(9);  // every command logs, so the log is in use up to the end
    daemon.addConfig("maxOpenSessions = " + std::to_string(kClients));
    ASSERT_TRUE(daemon.start()) << daemon.failure();

    std::atomic<int> answered{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back(keepBusy, daemon.port(), i, std::ref(answered));
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered.load() < kClients * 20 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(milliseconds(5));
    }
    const int beforeTerm = answered.load();
    int status = daemon.stop(SIGTERM);
    for (auto& t : clients) t.join();

    EXPECT_GE(beforeTerm, kClients * 20) << "the clients never got busy";

    EXPECT_EQ(status, 0) << daemon.errors();
    EXPECT_EQ(daemon.errors().find("Sanitizer"), std::string::npos) << daemon.errors();
    EXPECT_EQ(daemon.errors().find("runtime error"), std::string::npos) << daemon.errors();
  }
}

}  // namespace
}  // namespace vz::test
