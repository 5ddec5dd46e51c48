// The command interpreter on one end of a socket pair, the test playing the client on the other:
// framing of final lines, the intermediate-line rule, cancel checks and project recording.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Socket.h"
#include "daemon/Server.h"
#include "daemon/ServerPro.h"

namespace vz {
namespace {

// Opens up what a long-running command or a later command would use.
class TestServer : public ServerPro {
 public:
  using Server::isCommandCancelled;
  using Server::LineBatch;
  using ServerPro::ServerPro;
  void openCommand() { openCommands_++; }
  void recordInto(std::FILE* file) { projectFile_.reset(file); }
  bool projectOpen() const { return projectFile_ != nullptr; }
  void setShowCdrecord(bool on) { showCdrecord_ = on; }
};

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    client_ = fds[0];
    Socket::Closing quick;
    quick.chunkTimeout = std::chrono::milliseconds(0);
    socket_ = std::make_unique<Socket>(UniqueFd(fds[1]), quick);
    server_ = std::make_unique<TestServer>(*socket_);
  }
  void TearDown() override {
    server_.reset();
    socket_.reset();
    close(client_);
  }

  void clientSends(const std::string& text) {
    ASSERT_EQ(write(client_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

  // Everything the server sent within the wait.
  std::string received(int waitMs = 100) {
    std::string text;
    for (;;) {
      pollfd p{client_, POLLIN, 0};
      if (poll(&p, 1, waitMs) <= 0) return text;
      char chunk[4096];
      ssize_t n = read(client_, chunk, sizeof chunk);
      if (n <= 0) return text;
      text.append(chunk, n);
    }
  }

  int client_ = -1;
  std::unique_ptr<Socket> socket_;
  std::unique_ptr<TestServer> server_;
};

TEST_F(ServerTest, FinalLineOnlyWhileACommandIsOpen) {
  server_->ok("stray %d", 1);
  server_->err(String("stray"));
  EXPECT_EQ(received(), "");
  server_->dispatch("noop");
  server_->ok("second final line of the same command");
  EXPECT_EQ(received(), "OK \n");
}

TEST_F(ServerTest, FinalTextIsSentAsItStandsAndCutAtALineFeed) {
  server_->openCommand();
  server_->err(String("100% done %s %d"));
  server_->openCommand();
  server_->ok(String("first\nsecond"));
  EXPECT_EQ(received(), "ERR 100% done %s %d\nOK first\n");
}

TEST_F(ServerTest, IntermediateLinesOfOtherThreadsNeedProtocolAboveFive) {
  auto fromOtherThread = [this](const char* text) {
    std::thread([&] { server_->info("HINT", String(text)); }).join();
  };
  fromOtherThread("dropped");
  server_->options().protocolLevel = 5;
  fromOtherThread("dropped too");
  EXPECT_EQ(received(), "");
  server_->options().protocolLevel = 6;
  fromOtherThread("seen");
  server_->info("HINT", "own %s", "thread");
  EXPECT_EQ(received(), "HINT seen\nHINT own thread\n");
}

// What the client can read at once (the server's writes are done when its calls return).
TEST_F(ServerTest, ABatchHoldsItsLinesUntilAFinalLineOrItsEnd) {
  using Batch = TestServer::LineBatch;
  server_->info("HINT", String("alone"));
  EXPECT_EQ(received(0), "HINT alone\n");
  {
    Batch outer(*server_);
    server_->info("HINT", String("a"));
    {
      Batch inner(*server_);
      server_->reply(199, "1 writer idle", 10);
    }
    EXPECT_EQ(received(0), "");  // only the last batch to end writes
    server_->openCommand();
    server_->ok("done");
    EXPECT_EQ(received(0), "HINT a\n199 1 writer idle\nOK done\n");
    server_->info("HINT", String("after the final line"));
    EXPECT_EQ(received(0), "");
  }
  EXPECT_EQ(received(0), "HINT after the final line\n");

  // Lines of other threads and bytes written to the client directly keep their place.
  server_->options().protocolLevel = 6;
  {
    Batch batch(*server_);
    server_->info("HINT", String("own"));
    std::thread([&] { server_->info("HINT", String("other")); }).join();
    std::string sector = "701 sector 0\nbytes";
    iovec part{sector.data(), sector.size()};
    EXPECT_TRUE(server_->writeToClient(&part, 1));
    EXPECT_EQ(received(0), "HINT own\nHINT other\n701 sector 0\nbytes");
    server_->info("HINT", String("held"));
  }
  EXPECT_EQ(received(0), "HINT held\n");

  // A batch left by an exception still writes what it holds.
  try {
    Batch batch(*server_);
    server_->info("HINT", String("before the error"));
    throw Exception("failed");
  } catch (const Exception&) {
  }
  EXPECT_EQ(received(0), "HINT before the error\n");
}

TEST_F(ServerTest, ToolOutputOnlyWhenShown) {
  server_->info("CDRECORD", String("Track 01: 10 MB"));
  server_->info("MKISOFS", String("10% done"));
  EXPECT_EQ(received(), "");
  server_->setShowCdrecord(true);
  server_->info("CDRECORD", String("Track 01: 10 MB"));
  server_->info("MKISOFS", String("10% done"));
  server_->reply(710, "0123  name", 10);
  EXPECT_EQ(received(), "CDRECORD Track 01: 10 MB\n710 0123  name\n");
}

TEST_F(ServerTest, CancelCheckMatchesTheFirstSixLettersAndKeepsOtherLines) {
  EXPECT_FALSE(server_->isCommandCancelled());  // nothing sent
  clientSends("CANCELLED\n");
  EXPECT_TRUE(server_->isCommandCancelled());
  clientSends("canc\n");
  EXPECT_FALSE(server_->isCommandCancelled());
  // The kept line runs as the next command, before anything read later.
  clientSends("quit\n");
  server_->run();
  std::string text = received();
  ASSERT_NE(text.find("OK connected\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find("OK connected\n")), "OK connected\nERR unknown command\nOK \n");
}

// A line kept for later is never overwritten: what the client sends after it waits in the input
// and runs after it, so every line gets its answer.
TEST_F(ServerTest, CancelCheckReadsNothingWhileALineIsKept) {
  clientSends("noop\n");
  EXPECT_FALSE(server_->isCommandCancelled());
  clientSends("cancel\nquit\n");
  EXPECT_FALSE(server_->isCommandCancelled());
  server_->run();
  std::string text = received();
  ASSERT_NE(text.find("OK connected\n"), std::string::npos) << text;
  EXPECT_EQ(text.substr(text.find("OK connected\n")), "OK connected\nOK \nOK \n");
}

TEST_F(ServerTest, CancelCheckFromAnotherThreadReadsNothing) {
  clientSends("cancel\n");
  bool cancelled = true;
  std::thread([&] { cancelled = server_->isCommandCancelled(); }).join();
  EXPECT_FALSE(cancelled);
  EXPECT_TRUE(server_->isCommandCancelled());
}

TEST_F(ServerTest, ProjectRecordingStoresTheLineAsSent) {
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  int fd = dup(fileno(file));
  server_->options().protocolLevel = 4;
  server_->recordInto(file);
  server_->dispatch("mkdir a%20b 755 0");
  server_->dispatch("MV a%20b c");
  server_->dispatch("noop");
  EXPECT_EQ(received(), "OK \nOK \nOK \n");
  EXPECT_TRUE(server_->projectOpen());
  try {
    server_->dispatch("list /");  // ends the recording, whatever list answers
  } catch (const Exception&) {
  }
  EXPECT_FALSE(server_->projectOpen());
  char text[256] = {};
  ASSERT_GT(pread(fd, text, sizeof text - 1, 0), 0);
  close(fd);
  EXPECT_STREQ(text, "mkdir a%20b 755 0\nMV a%20b c\n");
}

TEST_F(ServerTest, ControlCharactersEndTheLoop) {
  clientSends("no\top\nnoop\n");
  server_->run();
  std::string text = received();
  EXPECT_NE(text.find("OK connected\nERR command contains control-characters\n"), std::string::npos)
      << text;
  EXPECT_EQ(text.find("OK \n"), std::string::npos) << text;
}

// The connection log and the saved unknown line go below the log directory of the settings in
// force, which in a test is the program's own temporary tree, never the host's daemon directory.
TEST_F(ServerTest, ConnectionLogsStayInTheTestsOwnTree) {
  namespace fs = std::filesystem;
  fs::path logDir = Config::instance().settings()->logDir().str();
  std::string temporary = fs::temp_directory_path().string();
  ASSERT_EQ(logDir.string().rfind(temporary, 0), 0u) << logDir << " is not below " << temporary;
  auto text = [](const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  };
  size_t connectsBefore = text(logDir / "connects").size();
  clientSends("canc\nquit\n");
  server_->run();
  server_.reset();
  EXPECT_GT(text(logDir / "connects").size(), connectsBefore);
  bool saved = false;
  for (const auto& entry : fs::directory_iterator(logDir / "lineStr")) {
    saved = saved || text(entry.path()).compare(0, 5, std::string("canc\0", 5)) == 0;
  }
  EXPECT_TRUE(saved) << "no copy of the unknown line below " << logDir / "lineStr";
}

// A TCP client connection sends each small segment at once instead of holding it back until the
// one before is acknowledged (which a client with delayed acknowledgements pays for in waits).
TEST(ServerOnTcp, ClientConnectionsDoNotHoldBackSmallSegments) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
  int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  int accepted = accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  auto noDelay = [accepted] {
    int on = 0;
    socklen_t length = sizeof on;
    EXPECT_EQ(getsockopt(accepted, IPPROTO_TCP, TCP_NODELAY, &on, &length), 0);
    return on != 0;
  };
  ASSERT_FALSE(noDelay());  // the system's default, which the server changes
  {
    Socket::Closing quick;
    quick.chunkTimeout = std::chrono::milliseconds(0);
    Socket socket(UniqueFd(accepted), quick);
    TestServer server(socket);
    EXPECT_TRUE(noDelay());
  }
  close(client);
  close(listener);
}

}  // namespace
}  // namespace vz
