// The daemon as an administrator meets it: program names, usage texts and exit codes, the pid file,
// the listening port, detaching, and the signals.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// Runs the server and two account programs as real processes and checks what an administrator can
// see: text printed, exit status, files left behind and answers on the port. Each test builds a
// DaemonFixture of its own and sets environment, arguments and configuration before the process
// starts. It then either lets runProgram run a program to its end and compares the result, or
// calls start() and talks to the live daemon through a LineClient. Things that happen later in the
// daemon are awaited by polling with a limit, so a broken daemon fails a test instead of hanging
// it.
const char kUsage[] =
    "Vedizodez Pro 2.6.94b\n"
    "A network CD and DVD writing server; see the README for its setup.\n"
    "Usage: %s [options]\n"
    "\t--config=FILE\tthe configuration file to use\n"
    "\t--fg\t\tdo not go to the background\n"
    "\t--stdout\twrite the log to stdout\n"
    "\n";

// The placeholder is replaced as plain text, not by printf, so kUsage must keep its "%s": without
// it find() gives npos and replace() throws std::out_of_range.
std::string usageFor(const std::string& argv0) {
  std::string text = kUsage;
  text.replace(text.find("%s"), 2, argv0);
  return text;
}

TEST(DaemonStart, UnknownArgumentPrintsUsageAndStartsNothing) {
  DaemonFixture daemon;
  std::string path = DaemonFixture::binDir() + "/Vedizodez";
  // The bad argument is the last one in each list, which is why args.back() labels the failures.
  // The second and third lists show that valid options before it do not let the daemon start.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help"}, {"--fg", "-x"}, {"--fg", "--stdout", "extra"}}) {
    ProgramRun run = daemon.runProgram("Vedizodez", args);
    EXPECT_EQ(run.exitStatus, 0) << args.back();
    EXPECT_EQ(run.out, usageFor(path)) << args.back();
    EXPECT_FALSE(fs::exists(daemon.pidFile())) << args.back();
  }
}

TEST(DaemonStart, AccountToolsNeedExactlyOneUserId) {
  DaemonFixture daemon;
  for (const char* name : {"Rodovuruz", "Zararirevo"}) {
    std::string path = DaemonFixture::binDir() + "/" + name;
    // No argument and two arguments lie on either side of the one that is accepted. Unlike the
    // daemon's own usage text, which ends with status 0, this one ends with 1.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, std::vector<std::string>{"alice", "bob"}}) {
      ProgramRun run = daemon.runProgram(name, args);
      EXPECT_EQ(run.exitStatus, 1) << name << " with " << args.size() << " arguments";
      EXPECT_EQ(run.out, "Usage: " + path + " <userid>\n") << name;
    }
  }
}

// Started by a service manager, standard output goes to a journal: the first editor password must
// not reach it (nor the log), only its file in the configuration directory, which the log names.
TEST(DaemonStart, FirstEditorPasswordGoesToItsFileAndNotToTheOutput) {
  DaemonFixture daemon;
  // This has to come before start(): the first password is expected only when the daemon finds no
  // password file.
  fs::remove(daemon.configDir() + "/password");
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  const std::string file = daemon.configDir() + "/firstPassword";
  ASSERT_TRUE(daemon.waitForOutput("the first password of the configuration editor is in " + file +
                                   " until a new one is set"));
  std::string kept = readFile(file);
  // Eight characters of password and one more byte. The size is asserted first because an empty
  // password would be "found" at position 0 of any output and make the searches below meaningless.
  ASSERT_EQ(kept.size(), 9u);
  std::string password = kept.substr(0, 8);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Stopping first lets the searches cover the whole run, shutdown included.
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(daemon.output().find("Password of the configuration editor"), std::string::npos);
  EXPECT_EQ(daemon.output().find(password), std::string::npos);
  EXPECT_EQ(daemon.errors().find(password), std::string::npos);
}

TEST(DaemonStart, ForegroundWritesPidFileAndLogsBannerToStdout) {
  DaemonFixture daemon;
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  // Once this line is out, the start is over, so the pid file and the banner can be read without a
  // race.
  ASSERT_TRUE(daemon.waitForOutput("waiting for request..."));
  EXPECT_EQ(readFile(daemon.pidFile()), std::to_string(daemon.pid()) + "\n");
  std::string out = daemon.output();
  EXPECT_NE(out.find(" L1 *** Vedizodez Pro 2.6.94b, "), std::string::npos) << out;
  std::string ids = "uid = " + std::to_string(getuid()) + ", euid = " + std::to_string(geteuid()) +
                    ", gid = " + std::to_string(getgid()) + ", egid = " + std::to_string(getegid());
  EXPECT_NE(out.find(ids), std::string::npos) << out;
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_NE(daemon.output().find("sigTermHandler: preparing for termination"), std::string::npos);
}

TEST(DaemonStart, PidFileInMissingDirectoryIsSkipped) {
  DaemonFixture daemon;
  daemon.setEnv("pidFile", daemon.root() + "/no/such/dir/Vedizodez.pid");
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  LineClient client = daemon.connectClient();
  ASSERT_FALSE(daemon.greeting().empty());
  EXPECT_EQ(lastLine(daemon.greeting()), "OK connected");
}

TEST(DaemonStart, ConfigOptionChoosesTheFile) {
  DaemonFixture daemon;
  std::string other = daemon.configDir() + "/other";
  // Only the chosen file turns every client away.
  std::ofstream(other) << daemon.configText() << "maxOpenConnections = 0\n";
  // Its root file names the user the test runs as, like the fixture's own: as a normal user
  // the daemon cannot switch to any other.
  std::ofstream(other + "-root") << daemon.rootConfigText();
  daemon.setArguments({"--config=" + other, "--stdout", "--fg"});
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  LineClient client = daemon.connectClient();
  ASSERT_FALSE(daemon.greeting().empty());
  // The number in the message is the limit from the chosen file, so the refusal itself proves
  // which file was read.
  EXPECT_EQ(lastLine(daemon.greeting()), "ERR 0 users (the maximum) are already connected");
}

TEST(DaemonStart, BusyPortEndsStartWithStatusOne) {
  DaemonFixture daemon;
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  // The fixture keeps its port bound (not listening) with SO_REUSEADDR; a listener beside it
  // needs the option too.
  int on = 1;
  ASSERT_EQ(::setsockopt(holder, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(daemon.port()));
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // On Linux, SO_REUSEADDR lets sockets share a port only while none of them listens. It is this
  // call that makes the daemon's own bind fail.
  ASSERT_EQ(::listen(holder, 1), 0);
  daemon.setEnv("VZ_TEST_BIND_ATTEMPTS", "3");
  daemon.setEnv("VZ_TEST_BIND_PAUSE_MS", "50");
  ProgramRun run = daemon.runProgram("Vedizodez", {"--fg", "--stdout"});
  ::close(holder);
  EXPECT_EQ(run.exitStatus, 1);
  // The whole of stderr is compared, so the message must appear once, not once for each attempt.
  EXPECT_EQ(run.err, "cannot bind socket to port " + std::to_string(daemon.port()) + "\n");
}

TEST(DaemonStart, WithoutForegroundTheParentReturnsAndTheChildServes) {
  DaemonFixture daemon;
  // Without "--fg" the process that runProgram waits for is only the parent. The serving child can
  // be found through the pid file alone.
  ProgramRun run = daemon.runProgram("Vedizodez", {"--stdout"});
  EXPECT_EQ(run.exitStatus, 0);
  std::string pidText;
  // Waits up to 500 * 20 ms = 10 s; empty text counts as not written yet.
  for (int i = 0; i < 500 && pidText.empty(); i++) {
    pidText = readFile(daemon.pidFile());
    std::this_thread::sleep_for(milliseconds(20));
  }
  ASSERT_FALSE(pidText.empty());
  pid_t child = std::stoi(pidText);
  LineClient client(daemon.port());
  // The pid file may appear before the port accepts connections, so each round tries a new
  // connection.
  for (int i = 0; i < 500 && !client.connected(); i++) {
    std::this_thread::sleep_for(milliseconds(20));
    client = LineClient(daemon.port());
  }
  ASSERT_TRUE(client.connected());
  client.send("VynP");
  auto greeting = client.readReply();
  // No ASSERT here: the detached daemon must be ended below whatever it answered.
  EXPECT_EQ(greeting.empty() ? "(no greeting)" : lastLine(greeting), "OK connected");
  EXPECT_EQ(::kill(child, SIGTERM), 0);
  // Signal 0 delivers nothing and only asks whether the process exists. The detached daemon is not
  // a child of the test, so waitpid() could not be used here.
  for (int i = 0; i < 500 && ::kill(child, 0) == 0; i++)
    std::this_thread::sleep_for(milliseconds(20));
  EXPECT_NE(::kill(child, 0), 0) << "the detached daemon still runs";
}

TEST(DaemonStart, HangupReopensTheLogFileAndServingGoesOn) {
  DaemonFixture daemon;
  // Leaving out "--stdout" sends the log to the file that this test renames.
  daemon.setArguments({"--fg"});
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  std::string logFile = daemon.logDir() + "/log";
  {
    LineClient client = daemon.connectClient();
    ASSERT_FALSE(daemon.greeting().empty());
    EXPECT_EQ(lastLine(client.command("noop")), "OK ");
  }
  // The rename must come before the signal. The daemon's open descriptor follows the renamed file,
  // so the handler's message lands in "log.old", and only the reopen can create a new "log".
  fs::rename(logFile, logFile + ".old");
  ASSERT_EQ(::kill(daemon.pid(), SIGHUP), 0);
  // The reopen happens on the main thread between two waits; give it that moment.
  for (int i = 0; i < 100 && !fs::exists(logFile); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(fs::exists(logFile));
  LineClient client = daemon.connectClient();
  ASSERT_FALSE(daemon.greeting().empty());
  EXPECT_EQ(lastLine(daemon.greeting()), "OK connected");
  EXPECT_EQ(lastLine(client.command("noop")), "OK ");
  std::string fresh = readFile(logFile);
  // Anything logged before the hangup is in the old file, so this line was written after the
  // reopen.
  EXPECT_NE(fresh.find("Server::Server started"), std::string::npos) << fresh;
  EXPECT_NE(readFile(logFile + ".old").find("sigHupHandler: reopening the log file"),
            std::string::npos);
  EXPECT_TRUE(daemon.running());
}

TEST(DaemonStart, FailedAcceptIsLoggedAndServingGoesOn) {
  DaemonFixture daemon;
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  ASSERT_TRUE(daemon.waitForOutput("waiting for request..."));
  // Out of descriptors: no new one below the limit, the ones open stay usable.
  rlimit old{};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, nullptr, &old), 0);
  // Only the soft limit drops; keeping the hard limit lets the old value be restored without
  // privileges.
  rlimit low{3, old.rlim_max};
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &low, nullptr), 0);
  LineClient client(daemon.port());
  // The kernel completes the connection from the listen queue, so connecting works even while
  // accept() fails.
  ASSERT_TRUE(client.connected());
  EXPECT_TRUE(daemon.waitForOutput("accept() failed on port " + std::to_string(daemon.port())));
  // With the limit back, the connection still waiting in the queue can be accepted, and the same
  // client gets its greeting.
  ASSERT_EQ(prlimit(daemon.pid(), RLIMIT_NOFILE, &old, nullptr), 0);
  client.send("VynP");
  auto greeting = client.readReply();
  ASSERT_FALSE(greeting.empty());
  EXPECT_EQ(lastLine(greeting), "OK connected");
  EXPECT_TRUE(daemon.running());
}

TEST(DaemonStart, TerminateWhileClientsAreConnectedExitsNormally) {
  DaemonFixture daemon;
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  LineClient first = daemon.connectClient();
  LineClient second = daemon.connectClient();
  ASSERT_FALSE(daemon.greeting().empty());
  EXPECT_EQ(daemon.stop(SIGTERM), 0);
  EXPECT_TRUE(first.waitForClose());
  // Sanitizer reports go to stderr and carry the tool's name, such as "AddressSanitizer", so this
  // catches memory errors during a shutdown with open connections.
  EXPECT_EQ(daemon.errors().find("Sanitizer"), std::string::npos) << daemon.errors();
}

TEST(DaemonStart, FatalSignalsSayWhyAndDoNotLookLikeACleanStop) {
  struct Row {
    int signal;
    const char* line;
  } rows[] = {{SIGSEGV, "sigSegvHandler: preparing for termination"},
              {SIGBUS, "sigBusHandler: preparing for termination"},
              {SIGABRT, "sigAbrtHandler: preparing for termination"}};
  for (const Row& r : rows) {
    // The line goes to standard error, and also into the log file when the log has one.
    for (bool toFile : {false, true}) {
      DaemonFixture daemon;
      if (toFile) daemon.setArguments({"--fg"});
      // In a sanitizer build the runtime would take these signals itself.
      daemon.setEnv("ASAN_OPTIONS", "handle_segv=0:handle_sigbus=0:handle_abort=0:detect_leaks=0");
      ASSERT_TRUE(daemon.start()) << daemon.failure();
      // A greeting means the handlers are in place (they come after the listening socket).
      LineClient client = daemon.connectClient();
      ASSERT_FALSE(daemon.greeting().empty());
      EXPECT_EQ(daemon.stop(r.signal), 128 + r.signal) << r.line;
      EXPECT_NE(daemon.errors().find(r.line), std::string::npos) << daemon.errors();
      if (!toFile) continue;
      std::string log = readFile(daemon.logDir() + "/log");
      size_t at = log.find(std::string(" L1 ") + r.line + "\n");
      ASSERT_NE(at, std::string::npos) << log;
      // A log line like any other: "HHMMSS Tnnnnn L1 " before the text.
      size_t start = log.rfind('\n', at);
      start = start == std::string::npos ? 0 : start + 1;
      std::string stamp = log.substr(start, at - start);
      EXPECT_EQ(stamp.size(), 13u) << stamp;
      EXPECT_EQ(stamp.find_first_not_of("0123456789"), 6u) << stamp;
      EXPECT_EQ(stamp.substr(6, 2), " T") << stamp;
      EXPECT_EQ(stamp.find_first_not_of("0123456789", 8), std::string::npos) << stamp;
    }
  }
}

}  // namespace
}  // namespace vz::test
