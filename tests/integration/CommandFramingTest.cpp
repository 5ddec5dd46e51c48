// How the command loop frames what a client sends: a line longer than the line buffer is refused
// whole and nothing of it runs, a NUL byte is a control byte like the others, and a connection
// that sends no command for the idle time-out is closed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

class CommandFraming : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }

  DaemonFixture daemon_;
};

// The tail of an overlong line once ran as the next command: here that tail is "noop", and the
// connection must answer exactly one ERR for the whole line, then run the real next command.
TEST_F(CommandFraming, OverlongLineIsRefusedWholeWithOneError) {
  LineClient client = daemon_.connectClient();
  for (size_t length : {1023u, 1024u, 1030u, 5000u}) {
    SCOPED_TRACE(length);
    std::string line = "stat ";
    line += std::string(length - line.size() - 4, 'a');
    line += "noop";
    client.sendRaw(line + "\nquit\n");
    Lines reply = client.readReply();
    if (length <= 1023) {
      // Fits: runs as the stat command it is.
      ASSERT_TRUE(LineClient::isFinal(lastLine(reply)));
      EXPECT_EQ(lastLine(reply).find("too long"), std::string::npos);
      client = daemon_.connectClient();
      continue;
    }
    EXPECT_EQ(reply, Lines{"ERR command too long"});
    EXPECT_EQ(client.readReply(), Lines{"OK "}) << "the line after it is the next command";
    EXPECT_TRUE(client.waitForClose());
    client = daemon_.connectClient();
  }
}

// An upload whose command line is too long must not have its content read as commands: the
// content below holds lines that would create a directory in the session.
TEST_F(CommandFraming, OverlongUploadLineNeverRunsItsContent) {
  LineClient client = daemon_.connectClient();
  ASSERT_EQ(client.command("newSession framing"), Lines{"OK "});
  std::string content = "mkdir planted 755 0\nmkdir planted2 755 0\n";
  std::string path(1041, 'p');
  client.sendRaw("putFile " + path + " " + std::to_string(content.size()) + " 644 0\n" + content);
  EXPECT_EQ(client.readReply(), Lines{"ERR command too long"});
  EXPECT_TRUE(client.waitForClose());
  EXPECT_TRUE(client.takeUnread().empty());
  bool planted = false;
  for (const auto& entry : fs::recursive_directory_iterator(daemon_.spoolDir())) {
    if (entry.path().filename().string().rfind("planted", 0) == 0) planted = true;
  }
  EXPECT_FALSE(planted);
}

TEST_F(CommandFraming, NulByteIsAControlCharacter) {
  for (std::string bytes : {std::string("noop\0quit\n", 10), std::string("\0noop\n", 6)}) {
    LineClient client = daemon_.connectClient();
    client.sendRaw(bytes);
    EXPECT_EQ(client.readReply(), Lines{"ERR command contains control-characters"});
    EXPECT_TRUE(client.waitForClose());
  }
}

// Unknown lines are kept for diagnosis, but one connection gets only its share, so a flood of them
// cannot fill the disc; every line is still answered.
TEST_F(CommandFraming, UnknownLinesSavedUpToTheConnectionsShare) {
  LineClient client = daemon_.connectClient();
  for (int i = 0; i < 25; i++) {
    ASSERT_EQ(client.command("bogus" + std::to_string(i)), Lines{"ERR unknown command"});
  }
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
  std::vector<std::string> saved;
  for (const auto& entry : fs::directory_iterator(daemon_.logDir() + "/lineStr")) {
    saved.push_back(readFile(entry.path().string()).c_str());
  }
  std::sort(saved.begin(), saved.end());
  Lines expected;
  for (int i = 0; i < 10; i++) expected.push_back("bogus" + std::to_string(i));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(saved, expected);
  EXPECT_TRUE(daemon_.waitForOutput("saveLineStr(): 10 lines of this connection saved, no more"));
  std::string out = daemon_.output();
  size_t first = out.find("lines of this connection saved");
  EXPECT_EQ(out.find("lines of this connection saved", first + 1), std::string::npos);
}

// A password is never kept: not from a login line however long, nor from its tail.
TEST_F(CommandFraming, LoginLinesOfAnyLengthKeepTheirPasswordOutOfLogAndLineStr) {
  LineClient client = daemon_.connectClient();
  ASSERT_EQ(lastLine(client.command("setProtocol 3")), "OK ");
  for (size_t length : {20u, 1000u, 1100u, 3000u}) {
    std::string password = "Zq" + std::string(length, 'w') + "Zq";
    client.send("login nobody " + password);
    Lines reply = client.readReply();
    ASSERT_TRUE(LineClient::isFinal(lastLine(reply)));
    ASSERT_EQ(client.command("noop"), Lines{"OK "}) << length;
  }
  EXPECT_EQ(daemon_.output().find("Zqw"), std::string::npos);
  if (fs::exists(daemon_.logDir() + "/lineStr")) {
    for (const auto& entry : fs::directory_iterator(daemon_.logDir() + "/lineStr")) {
      EXPECT_EQ(readFile(entry.path().string()).find("Zqw"), std::string::npos);
    }
  }
}

// The idle time-out closes a silent client, frees its place for the next one, and leaves a client
// that keeps talking alone.
TEST(CommandIdle, SilentClientIsClosedAfterTheIdleTimeout) {
  DaemonFixture daemon;
  daemon.addConfig("idleTimeout = 1");
  daemon.addConfig("maxOpenConnections = 1");
  ASSERT_TRUE(daemon.start()) << daemon.failure();

  LineClient busy = daemon.connectClient();
  ASSERT_EQ(lastLine(daemon.greeting()), "OK connected");
  for (int i = 0; i < 6; i++) {
    std::this_thread::sleep_for(milliseconds(300));
    ASSERT_EQ(busy.command("noop"), Lines{"OK "}) << "round " << i;
  }
  auto start = std::chrono::steady_clock::now();
  busy.setTimeout(milliseconds(5000));
  EXPECT_TRUE(busy.waitForClose());
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(900));
  EXPECT_TRUE(daemon.waitForOutput("connection closed after 1 s without a command"));

  // The place is free again.
  LineClient next = daemon.connectClient();
  EXPECT_EQ(lastLine(daemon.greeting()), "OK connected");
}

}  // namespace
}  // namespace vz::test
