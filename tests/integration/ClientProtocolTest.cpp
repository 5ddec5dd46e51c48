// The client line protocol on the wire: the greeting, one final line per command, the commands of
// the dispatcher frame, the limits that keep clients out, and what reaches the log.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Starts a daemon for each test and compares, line by line, what it sends to a LineClient, then
// looks at its log output and the files it leaves. Settings go into daemon_ before startDaemon()
// is called. connectClient() reads the greeting itself and leaves it in daemon_.greeting(), which
// holds that of the latest connection, so a test checks it before connecting again; connect()
// leaves the greeting for readReply() to fetch. A bare "OK " with its trailing blank is a final
// line without text.
class ClientProtocol : public ::testing::Test {
 protected:
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }

  DaemonFixture daemon_;
};

void expectGreeting(const Lines& greeting) {
  ASSERT_GE(greeting.size(), 3u);
  EXPECT_EQ(greeting.front(), "INFO Vedizodez Pro 2.6.94b");
  EXPECT_EQ(lastLine(greeting), "OK connected");
  for (size_t i = 1; i + 1 < greeting.size(); i++) {
    EXPECT_TRUE(greeting[i].rfind("HINT ", 0) == 0 || greeting[i].rfind("INFO ", 0) == 0)
        << greeting[i];
  }
}

TEST_F(ClientProtocol, SilentConnectionIsGreetedAfterTheFirstInputWait) {
  std::ofstream(daemon_.configDir() + "/greeting") << "Hello\nsecond line\n";
  daemon_.setFirstInputWait(milliseconds(400));
  startDaemon();
  LineClient client = daemon_.connect();
  ASSERT_TRUE(client.connected());
  // The clock starts after the connection is made, when the daemon's 400 ms may already be
  // running, so the bound below is 350 ms and not the full wait.
  auto start = std::chrono::steady_clock::now();
  Lines greeting = client.readReply();
  auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, milliseconds(350));
  expectGreeting(greeting);
  Lines expectedTail = {"INFO Hello", "INFO second line", "OK connected"};
  // The size check in expectGreeting() returns from that function alone, so it is repeated here
  // before end() - 3 is formed.
  ASSERT_GE(greeting.size(), 3u);
  EXPECT_EQ(Lines(greeting.end() - 3, greeting.end()), expectedTail);
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
}

TEST_F(ClientProtocol, GreetingAnnouncesFeaturesFromTheConfiguration) {
  daemon_.addConfig("verify = 0");
  daemon_.addConfig("feature.calculateMD5 = 1");
  daemon_.addConfig("MP3decoding = on");
  daemon_.addConfig("anonymousUse = off");
  daemon_.addConfig("defaultSpeed = 12");
  daemon_.addConfig("maxMBytesPerSession = 700");
  startDaemon();
  LineClient client = daemon_.connectClient();
  const Lines& greeting = daemon_.greeting();
  expectGreeting(greeting);
  auto has = [&](const std::string& line) {
    return std::find(greeting.begin(), greeting.end(), line) != greeting.end();
  };
  EXPECT_TRUE(has("HINT defaultSpeed 12 4 4"));
  EXPECT_TRUE(has("HINT md5=1"));
  EXPECT_TRUE(has("HINT mp3"));
  EXPECT_TRUE(has("HINT maxMBTransferPerProject 700"));
  EXPECT_TRUE(has("HINT audioCDSupport"));
  EXPECT_FALSE(has("HINT anonymousUse"));
  for (const std::string& line : greeting) EXPECT_NE(line.rfind("HINT verify=", 0), 0u) << line;
}

struct FramingCase {
  const char* line;
  Lines reply;
};

TEST_F(ClientProtocol, EveryCommandEndsWithExactlyOneFinalLine) {
  startDaemon();
  LineClient client = daemon_.connectClient();
  expectGreeting(daemon_.greeting());
  const FramingCase cases[] = {
      {"noop", {"OK "}},
      {"NoOp with arguments", {"OK "}},
      {"noop\r", {"OK "}},
      {"client Pelmora 2.6.8", {"OK "}},
      {"VM anything", {"OK "}},
      {"", {"ERR empty command"}},
      {"   ", {"ERR unknown command"}},
      {"bogus a b", {"ERR unknown command"}},
      {"noop2", {"ERR unknown command"}},
      // A writer address before a line that is no answer leaves it an unknown command.
      {"W1 noop", {"ERR unknown command"}},
      {"Wx setAcceptEmptyCD", {"ERR unknown command"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(client.command(c.line), c.reply) << "<" << c.line << ">";
  }
  // Nothing more than the one final line was sent for any of them.
  client.setTimeout(milliseconds(200));
  EXPECT_EQ(client.readLine(), std::nullopt);
}

TEST_F(ClientProtocol, AnswersOutsideAWaitSendNothing) {
  startDaemon();
  LineClient client = daemon_.connectClient();
  expectGreeting(daemon_.greeting());
  // The answers addressed to a writer are answers too, setBurnOffline and setAcceptKey among
  // them: outside a wait there is no writer to answer, so they change nothing and send nothing.
  for (const char* word :
       {"cancel", "CANCEL", "setAcceptEmptyCD", "setAcceptKey2 k", "setAcceptMedium",
        "setAcceptWithoutUserID", "W0 setAcceptEmptyCD", "W1 setAcceptKey2 k", "W2 setAcceptKey k",
        "W12 setAcceptMedium", "W99 setAcceptWithoutUserID", "W1 setBurnOffline"}) {
    client.send(word);
    // The next line seen is the answer to the command after it: the answer sent nothing.
    EXPECT_EQ(client.command("setSpeed"), Lines{"ERR missing or invalid argument"}) << word;
  }
  client.setTimeout(milliseconds(200));
  EXPECT_EQ(client.readLine(), std::nullopt);
}

TEST_F(ClientProtocol, UnknownCommandLineIsSavedForDiagnosis) {
  startDaemon();
  LineClient client = daemon_.connectClient();
  EXPECT_EQ(client.command("frobnicate now"), Lines{"ERR unknown command"});
  std::string dir = daemon_.logDir() + "/lineStr";
  ASSERT_TRUE(fs::is_directory(dir));
  std::vector<fs::path> files(fs::directory_iterator(dir), fs::directory_iterator{});
  ASSERT_EQ(files.size(), 1u);
  char name[64];
  // The name is the daemon's process id, padded to four digits, and a counter: process 87 would
  // give "pid0087.001" for its first saved line.
  std::snprintf(name, sizeof name, "pid%04d.001", static_cast<int>(daemon_.pid()));
  EXPECT_EQ(files[0].filename().string(), name);
  std::string saved = readFile(files[0].string());
  // The file is 1024 bytes long however short the line was. The 14 characters of the command are
  // followed by a NUL, and the length 15 is given because a plain literal would end before it.
  ASSERT_EQ(saved.size(), 1024u);
  EXPECT_EQ(saved.substr(0, 15), std::string("frobnicate now\0", 15));
}

TEST_F(ClientProtocol, ControlCharacterEndsTheConnection) {
  startDaemon();
  LineClient client = daemon_.connectClient();
  EXPECT_EQ(client.command("no\top"), Lines{"ERR command contains control-characters"});
  EXPECT_TRUE(client.waitForClose());
  EXPECT_TRUE(client.takeUnread().empty());
}

TEST_F(ClientProtocol, QuitAnswersAndCloses) {
  startDaemon();
  LineClient client = daemon_.connectClient();
  EXPECT_EQ(client.command("QUIT now"), Lines{"OK "});
  EXPECT_TRUE(client.waitForClose());
  EXPECT_TRUE(daemon_.waitForOutput("connection terminated by client"));
  // Waiting for the end of the connection in the log comes before reading "connects"; read
  // earlier, the file might not hold the line yet.
  EXPECT_TRUE(daemon_.waitForOutput("Server::~Server terminated"));
  std::string connects = readFile(daemon_.logDir() + "/connects");
  EXPECT_NE(connects.find(" unknown              00:00:0"), std::string::npos) << connects;
}

TEST_F(ClientProtocol, PasswordsNeverReachTheLog) {
  startDaemon();
  LineClient client = daemon_.connectClient();
  // The replies are not looked at: masking has to work whether or not the login succeeds. Login
  // keeps the user name in the log, changePassword nothing but the command word.
  client.command("Login alice Pa55word");
  client.command("changePassword N3wSecret");
  EXPECT_EQ(client.command("noop"), Lines{"OK "});
  // The log line of a later command shows that the two before it have been logged; a copy of the
  // output taken too early would pass the two absence checks without proving anything.
  ASSERT_TRUE(daemon_.waitForOutput("command: <noop>"));
  std::string out = daemon_.output();
  EXPECT_NE(out.find(" L2 Login alice xxxx"), std::string::npos) << out;
  EXPECT_NE(out.find(" L2 changePassword xxxx"), std::string::npos) << out;
  EXPECT_EQ(out.find("Pa55word"), std::string::npos);
  EXPECT_EQ(out.find("N3wSecret"), std::string::npos);
}

TEST_F(ClientProtocol, AnonymousUseOffAllowsOnlyTheIntroductionCommands) {
  daemon_.addConfig("anonymousUse = off");
  startDaemon();
  LineClient client = daemon_.connectClient();
  expectGreeting(daemon_.greeting());
  EXPECT_EQ(client.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  // The refusal comes before the line is looked up as a command, so an empty and an unknown line
  // get it too instead of their own errors.
  EXPECT_EQ(client.command(""), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(client.command("bogus"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(client.command("client x"), Lines{"OK "});
  EXPECT_EQ(client.command("vm"), Lines{"OK "});
}

TEST_F(ClientProtocol, ClientsBeyondMaxOpenConnectionsAreTurnedAway) {
  daemon_.addConfig("maxOpenConnections = 2");
  startDaemon();
  LineClient first = daemon_.connectClient();
  expectGreeting(daemon_.greeting());
  LineClient second = daemon_.connectClient();
  expectGreeting(daemon_.greeting());
  LineClient third = daemon_.connectClient();
  const Lines& greeting = daemon_.greeting();
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(greeting.front(), "INFO Vedizodez Pro 2.6.94b");
  EXPECT_EQ(lastLine(greeting), "ERR 2 users (the maximum) are already connected");
  EXPECT_TRUE(third.waitForClose());
  // Once one leaves, there is room again.
  EXPECT_EQ(first.command("quit"), Lines{"OK "});
  EXPECT_TRUE(first.waitForClose());
  Lines again;
  // The daemon may free the place a little after the client has seen the close, so a refused
  // attempt is repeated, up to 50 times with 50 ms between. The greeting of the accepted client
  // stays in daemon_ for the check below.
  for (int i = 0; i < 50; i++) {
    LineClient fourth = daemon_.connectClient();
    if (!daemon_.greeting().empty() && lastLine(daemon_.greeting()) == "OK connected") break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_EQ(lastLine(daemon_.greeting()), "OK connected");
  EXPECT_EQ(second.command("noop"), Lines{"OK "});
}

TEST_F(ClientProtocol, ConnectionThreadsBeyondTheBoundAreClosedAtOnce) {
  daemon_.setEnv("VZ_TEST_MAX_CONNECTION_THREADS", "2");
  // The long wait keeps the first two connections ungreeted but open, so they hold both allowed
  // threads while the third arrives.
  daemon_.setFirstInputWait(milliseconds(60000));
  startDaemon();
  LineClient first = daemon_.connect();
  LineClient second = daemon_.connect();
  // Without this wait the third client could be counted before the second, and the wrong one would
  // be closed.
  ASSERT_TRUE(daemon_.waitForOutput("Connection 2 accepted"));
  LineClient third = daemon_.connect();
  third.setTimeout(milliseconds(5000));
  EXPECT_TRUE(third.waitForClose());
  EXPECT_TRUE(third.takeUnread().empty());
  EXPECT_TRUE(daemon_.waitForOutput("Connection 3 closed: 2 connections are open"));
  // The first two are still served.
  first.send("VynP");
  expectGreeting(first.readReply());
  EXPECT_EQ(first.command("noop"), Lines{"OK "});
}

TEST_F(ClientProtocol, ConfigurationErrorKeepsClientsOut) {
  daemon_.addConfig("noSuchSetting = 1");
  startDaemon();
  char host[256] = {};
  // One byte is kept back because gethostname() need not end a truncated name with a NUL; the
  // array was zeroed, so its last byte stays NUL.
  gethostname(host, sizeof host - 1);
  for (int round = 0; round < 2; round++) {
    LineClient client = daemon_.connectClient();
    const Lines& greeting = daemon_.greeting();
    ASSERT_FALSE(greeting.empty());
    EXPECT_EQ(greeting.front(), "INFO Vedizodez Pro 2.6.94b");
    EXPECT_EQ(lastLine(greeting), std::string("ERR Server Configuration Error - see http://") +
                                      host + ":" + std::to_string(daemon_.port()) +
                                      "/ for details");
    EXPECT_TRUE(client.waitForClose());
  }
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

// Bytes of every kind on the command connection: each connection ends or answers, and the daemon
// goes on serving with a clean sanitizer log.
TEST(ClientProtocolBadInput, AnyBytesLeaveTheDaemonServing) {
  DaemonFixture daemon;
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  uint32_t seed = 12345;
  // A linear congruential generator that wraps at 32 bits. With the fixed seed the same noise is
  // sent on each run, so a failure can be repeated.
  auto next = [&seed] { return seed = seed * 1103515245u + 12345u; };
  std::vector<std::string> inputs = {
      std::string(5000, 'x') + "\n",    // overlong command line
      std::string("noop\0noop\n", 10),  // NUL byte inside a line
      "\xe9\xff\xfe noop \x80\n",       // high bytes
      "login a\r\nnoop\r\n",            // carriage returns
      std::string(3000, ' ') + "noop" + std::string(3000, '\t') + "\n",
      "cancel cancel cancel cancel cancel cancel cancel\n",
  };
  for (int i = 0; i < 20; ++i) {  // binary noise with some line ends
    std::string noise;
    // The top byte is used since the low bits of such a generator repeat after few steps.
    for (int j = 0; j < 2000; ++j) noise += static_cast<char>(next() >> 24);
    inputs.push_back(noise + "\n");
  }
  for (const std::string& bytes : inputs) {
    LineClient client = daemon.connectClient();
    ASSERT_FALSE(daemon.greeting().empty());
    client.setTimeout(std::chrono::seconds(5));
    client.sendRaw(bytes);
    // The end of input lets a daemon that is still waiting for a command finish; otherwise a line
    // that gets no answer, such as cancel, could leave the connection open until the time-out.
    client.shutdownWrite();
    EXPECT_TRUE(client.waitForClose()) << "the connection neither answered nor ended";
  }
  LineClient after = daemon.connectClient();
  EXPECT_EQ(lastLine(daemon.greeting()), "OK connected");
  EXPECT_EQ(lastLine(after.command("noop")), "OK ");
  EXPECT_TRUE(daemon.running());
  // Errors are read after stop(), so that reports written while the daemon exits are in them.
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_EQ(daemon.errors().find("Sanitizer"), std::string::npos) << daemon.errors();
}

}  // namespace
}  // namespace vz::test
