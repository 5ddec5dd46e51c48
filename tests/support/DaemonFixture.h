// A real daemon in a fresh temporary tree, for integration tests. The constructor lays out the tree
// (configuration directory with a configuration file and a root file naming the current user and
// group, spool, log, projects, export directories, the web directory pointing at share/http, a
// tools directory linking the system's mkisofs, readcd, cdrecord and cdrdao, and a state directory
// for the drive simulator) and picks a free port. The configuration runs in simulation mode with
// the simulator's tools from the build's bin directory (BINDIR), so writer detection finds its
// virtual drives. start() runs the built `Vedizodez --fg --stdout` there with the directory
// variables set and the test hooks (short bind retries, quick failed logins) in its environment,
// and waits until the daemon serves. The daemon's standard output and error are captured in files.
// The destructor stops the daemon (SIGTERM, then SIGKILL) and removes the tree.
//
//   DaemonFixture daemon;
//   daemon.addConfig("maxOpenConnections = 2");
//   ASSERT_TRUE(daemon.start());
//   LineClient client = daemon.connectClient();   // sent "VynP" and read the greeting
//   EXPECT_EQ(client.command("noop"), std::vector<std::string>{"OK "});
//
// The daemon inherits the sanitizer options of the test; its standard error (errors()) holds any
// sanitizer report, which tests can look for after stop().
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "support/LineClient.h"

namespace vz::test {

// Result of a program run to its end.
struct ProgramRun {
  int exitStatus = -1;  // -1 when it did not end normally
  std::string out;
  std::string err;
};

class DaemonFixture {
 public:
  DaemonFixture();
  ~DaemonFixture();
  DaemonFixture(const DaemonFixture&) = delete;
  DaemonFixture& operator=(const DaemonFixture&) = delete;

  // Directories of the tree.
  const std::string& root() const { return root_; }
  std::string configDir() const { return root_ + "/etc"; }
  std::string configFile() const { return configDir() + "/config"; }
  std::string logDir() const { return root_ + "/log"; }
  std::string spoolDir() const { return root_ + "/spool"; }
  std::string projectsDir() const { return root_ + "/projects"; }
  std::string exportDir() const { return root_ + "/export"; }
  std::string httpDir() const { return root_ + "/http"; }
  std::string pidFile() const { return root_ + "/Vedizodez.pid"; }
  std::string toolsDir() const { return root_ + "/tools"; }
  std::string drivesDir() const { return root_ + "/drives"; }
  int port() const { return port_; }

  // Lines appended to the configuration file before start (for example "anonymousUse = off").
  void addConfig(const std::string& line) { configLines_.push_back(line); }
  // Environment of the daemon; overrides the fixture's own values. An empty value unsets.
  void setEnv(const std::string& name, const std::string& value) { env_[name] = value; }
  // The writer threads look at their queues, media and workers every 100 ms and pause 20 ms
  // without a disc, so a burn on the simulator is over in moments.
  void quickWriterPolls() {
    setEnv("VZ_TEST_QUEUE_POLL_MS", "100");
    setEnv("VZ_TEST_MEDIUM_POLL_MS", "100");
    setEnv("VZ_TEST_NO_DISC_PAUSE_MS", "20");
    setEnv("VZ_TEST_WORKER_POLL_MS", "100");
  }
  // Program name the daemon is started under (a link in the build's bin directory).
  void setProgram(const std::string& name) { program_ = name; }
  void setArguments(std::vector<std::string> args) { args_ = std::move(args); }
  // Simulation mode over the drive simulator (on unless turned off before start).
  void setSimulation(bool on) { simulation_ = on; }
  // The configuration's logLevel (5 unless set, so tests can look for detail lines).
  void setLogLevel(int level) { logLevel_ = level; }
  // How long a silent connection waits before the greeting, and how long a web request's head may
  // take (10 s unless set, as in the daemon). Only a test none of whose clients sends a first line
  // may make it short: a client that sends late is otherwise taken for a silent one.
  void setFirstInputWait(std::chrono::milliseconds wait);

  // The text start() writes into the configuration file: port, log level, simulation settings and
  // the lines of addConfig.
  std::string configText() const;
  // The root file: the user and group the test runs as, so the daemon needs no switch.
  std::string rootConfigText() const;

  // Writes the configuration, starts the daemon and waits until its port listens and (at log
  // level 5 and above) it waits for its first request. False (with the reason in failure()) when
  // the daemon ended first or did not get there in time.
  bool start(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends signal and waits for the daemon to end; returns its exit status, or 128 + the signal
  // that ended it, or -1 when it had to be killed after the time-out.
  int stop(int signal = 15, std::chrono::milliseconds timeout = std::chrono::seconds(15));
  bool running();
  pid_t pid() const { return pid_; }
  const std::string& failure() const { return failure_; }

  // Captured standard output and error of the daemon so far.
  std::string output() const;
  std::string errors() const;
  // Waits until the captured standard output contains text.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  // A plain TCP connection to the daemon.
  LineClient connect() const { return LineClient(port_); }
  // A client-protocol connection: sends "VynP" and reads the greeting up to its final line, which
  // is left in greeting().
  LineClient connectClient();
  const std::vector<std::string>& greeting() const { return greeting_; }

  // Runs the daemon binary under name with args to its end (for usage texts and exit codes), with
  // the fixture's environment.
  ProgramRun runProgram(const std::string& name, const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The build's bin directory and source tree.
  static std::string binDir();
  static std::string sourceDir();
  // A TCP port nothing listens on right now, which no other test process on this machine is
  // given until this fixture (for its own port) or this process ends: a daemon of another test
  // never takes it, so nothing answers there unless this test starts something.
  static int freePort();
  // The file whose lock keeps a port handed out by freePort from the other test processes; it is
  // removed when the port is given back.
  static std::string portLockFile(int port);

 private:
  void writeTree();
  std::vector<std::string> environment() const;
  pid_t spawn(const std::string& name, const std::vector<std::string>& args,
              const std::string& outFile, const std::string& errFile);
  bool portListens() const;

  std::string root_;
  int port_;
  pid_t pid_ = -1;
  std::string program_ = "Vedizodez";
  std::vector<std::string> args_ = {"--fg", "--stdout"};
  int logLevel_ = 5;
  bool simulation_ = true;
  std::vector<std::string> configLines_;
  // What writeTree last wrote into the configuration files.
  std::string writtenConfig_;
  std::string writtenRootConfig_;
  std::map<std::string, std::string> env_;
  std::string failure_;
  std::vector<std::string> greeting_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace vz::test
