// How the daemon starts and serves.
//
// Start-up runs single-threaded in the order the administrator expects: configuration, detach, pid
// file, listening socket (while still root), identity switch, log, server-wide initialisation,
// signal handlers, accept loop.
//
// Signals: SIGHUP, SIGTERM and SIGPIPE are blocked in every thread and unblocked only while the
// main thread waits for the next connection (ppoll). Their handlers therefore always run in the
// main thread, at a point where it holds no lock, and they only set flags; the main thread acts on
// the flags when ppoll returns (reopen the log, log a broken pipe, exit normally). The fatal
// signals (SIGABRT, SIGBUS, SIGSEGV) write their line straight to standard error and to the log
// file and end the process at once.

#include "daemon/Daemon.h"

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <exception>
#include <memory>
#include <string>
#include <thread>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "config/EnvironmentChecks.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/ServerSocket.h"
#include "core/SessionHistory.h"
#include "core/Thread.h"
#include "core/Version.h"
#include "core/WriterStatus.h"
#include "core/format.h"
#include "daemon/Accounts.h"
#include "daemon/HTTPServer.h"
#include "daemon/LoginGuard.h"
#include "daemon/Server.h"
#include "daemon/Vedizodez.h"
#include "spool/AudioToWAV.h"
#include "spool/Store.h"
#include "web/EditorPages.h"
#include "web/Status.h"
#include "writing/WriterQueues.h"

namespace vz {

namespace {

constexpr const char* kDefaultPidFile = "/var/run/Vedizodez.pid";

std::atomic<bool> termRequested{false};
// The pid file this process wrote, removed again when it stops normally.
std::string writtenPidFile;
std::atomic<int> brokenPipes{0};
Thread* mainThread = nullptr;

int envInt(const char* name, int fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  long value = std::strtol(text, &end, 10);
  return (*end == '\0' && value >= 0) ? static_cast<int>(value) : fallback;
}

void writeRaw(const char* text) {
  ssize_t ignored = ::write(STDERR_FILENO, text, strlen(text));
  (void)ignored;
}

// A crash must not look like a clean stop to whoever supervises the daemon (a service manager
// restarts on failure), so after its line the signal ends the process with its default action.
void fatalSignal(int sig, const char* line) {
  writeRaw(line);
  Log::writeFromSignal(line);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

extern "C" void onSigAbrt(int sig) {
  fatalSignal(sig, "sigAbrtHandler: preparing for termination\n");
}
extern "C" void onSigBus(int sig) {
  fatalSignal(sig, "sigBusHandler: preparing for termination\n");
}
extern "C" void onSigSegv(int sig) {
  fatalSignal(sig, "sigSegvHandler: preparing for termination\n");
}
extern "C" void onSigHup(int) { Log::requestReopen(); }
extern "C" void onSigPipe(int) { brokenPipes.fetch_add(1); }
extern "C" void onSigTerm(int) {
  if (Thread::currentThread() != mainThread) {
    writeRaw("sigTermHandler: not main thread\n");
    Log::writeFromSignal("sigTermHandler: not main thread\n");
    _exit(0);
  }
  termRequested.store(true);
}

sigset_t flagSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGPIPE);
  return set;
}

void installSignalHandlers() {
  struct Entry {
    int signal;
    void (*handler)(int);
  };
  const Entry entries[] = {{SIGABRT, onSigAbrt}, {SIGBUS, onSigBus},   {SIGSEGV, onSigSegv},
                           {SIGHUP, onSigHup},   {SIGPIPE, onSigPipe}, {SIGTERM, onSigTerm}};
  for (const Entry& e : entries) {
    struct sigaction action {};
    action.sa_handler = e.handler;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART: the main thread's ppoll must return to act on the flag.
    action.sa_flags = 0;
    sigaction(e.signal, &action, nullptr);
  }
}

// Runs on the main thread between two waits for a connection.
void actOnSignalFlags() {
  Log::instance().reopenIfRequested();
  if (brokenPipes.exchange(0) > 0) log(5, "sigPipeHandler: broken pipe");
  if (termRequested.load()) {
    log(1, "sigTermHandler: preparing for termination");
    // Connection threads may be inside the TLS library or any other at this moment, so nothing is
    // torn down under them: the log and the streams are flushed, the pid file goes, and the
    // process ends without running the exit handlers.
    std::fflush(nullptr);
    if (!writtenPidFile.empty()) ::unlink(writtenPidFile.c_str());
    _exit(0);
  }
}

void writePidFile() {
  const char* path = std::getenv("pidFile");
  if (!path) path = kDefaultPidFile;
  if (std::FILE* file = std::fopen(path, "w")) {
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    std::fclose(file);
    writtenPidFile = path;
  }
}

// The log files are handed over while still root; lchown so that a link planted in the log
// directory cannot make root give away some other file.
void giveLogFiles(const Config& config) {
  String logDir = config.getActiveValue("logDir");
  for (const char* name : {"connects", "log"}) {
    String path = format("%s/%s", logDir.bytes(), name);
    int ignored = lchown(path.bytes(), config.uid(), config.gid());
    (void)ignored;
  }
}

void switchIdentity(const Config& config) {
  gid_t gid = config.gid();
  int ignored;
  if (geteuid() == 0) ignored = setgroups(1, &gid);  // drop root's supplementary groups
  ignored = setgid(gid);
  ignored = setuid(config.uid());
  (void)ignored;
  umask(077);
  unsetenv("HOME");
}

String bannerLine() {
  time_t now = time(nullptr);
  struct tm local;
  localtime_r(&now, &local);
  return String::seed + "*** " + kProgramName + kEdition + " " + kVersion + ", " +
         format("%d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min);
}

void logIdentity() {
  log(1, String::seed + "uid = " + static_cast<int>(getuid()) +
             ", euid = " + static_cast<int>(geteuid()) + ", gid = " + static_cast<int>(getgid()) +
             ", egid = " + static_cast<int>(getegid()));
}

// After every reload that leaves the configuration out of error, what is built from the settings
// in force is built anew: the writer queues (the writer table may have changed), the spool store
// (its directory, session limit and quotas) and the accounts object. Sessions that hold the old
// store keep it until they close. Whatever else must follow a reload belongs here.
void initQueues(Config& config) {
  if (config.inError()) return;
  WriterQueues::initQueues(config);
  try {
    Store::Options storeOptions;
    storeOptions.writerFifoLow = [] { return WriterStatusTable::instance().anyFifoLow(); };
    Store::setCurrent(Store::create(config, std::move(storeOptions)));
  } catch (const Exception& e) {
    log(1, e.getMessage());
    Store::setCurrent(nullptr);
  }
  Accounts::setCurrent(std::make_shared<Accounts>(config.accountsFile()));
}

void initialiseServer(Config& config) {
  // Configuration reload with its environment checks; the writer queues, the spool store, the
  // accounts and the status data follow it in this order. Every later reload runs the same checks
  // and hands the sox version on to the WAV converter.
  installReloadChecks(config);
  config.addReloadCheck(Config::ReloadStage::AfterCommit, [](Config& c) {
    AudioToWAV::setSoxMajorVersion(c.toolVersions().soxMajorVersion);
  });
  config.addReloadCheck(Config::ReloadStage::AfterReload, initQueues);
  config.reload();
  if (std::shared_ptr<Store> store = Store::current()) {
    // Anonymous sessions of an earlier run (a crash, a kill) belong to nobody now.
    if (int removed = store->removeAnonymousSessions(); removed > 0) {
      log(2, String::seed + removed + " anonymous sessions of an earlier run removed");
    }
  }
  // The history of the status page starts with what the sessions file recorded before.
  try {
    SessionHistory::instance().loadHistory(config.getActiveValue("logDir"));
  } catch (const Exception& e) {
    log(1, e.getMessage());
  }
  registerEditorPages(ConfigEditor::instance());
  Status& status = Status::instance();
  StatusSources sources;
  sources.openConnections = [] { return Server::connectedClients(); };
  sources.store = []() -> std::optional<StoreFigures> {
    std::shared_ptr<Store> store = Store::current();
    if (!store) return std::nullopt;
    return StoreFigures{store->sessionsTotal(), store->sizeInKBytes(), store->maxSizeInKBytes()};
  };
  status.setSources(std::move(sources));
  registerStatusPages(status);
  status.init();
  // From now on every reload moves the status server along with statusPortNo.
  config.addReloadCheck(Config::ReloadStage::AfterReload,
                        [](Config&) { Status::instance().followStatusPort(); });
}

// Waits until a connection is ready on the listening socket, acting on signal flags meanwhile.
// The flag signals are unblocked only inside ppoll.
void waitForConnection(int listenFd) {
  sigset_t open;
  pthread_sigmask(SIG_SETMASK, nullptr, &open);
  for (int s : {SIGHUP, SIGTERM, SIGPIPE}) sigdelset(&open, s);
  for (;;) {
    actOnSignalFlags();
    pollfd p{listenFd, POLLIN, 0};
    int r = ppoll(&p, 1, nullptr, &open);
    if (r > 0) {
      actOnSignalFlags();
      return;
    }
  }
}

[[noreturn]] void acceptLoop(ServerSocket& server, const DaemonTuning& tuning) {
  Socket::Closing refused;
  refused.chunkTimeout = std::chrono::milliseconds(0);
  refused.totalLimit = std::chrono::milliseconds(0);
  for (long counter = 1;; counter++) {
    log(5, "waiting for request...");
    waitForConnection(server.getFd());
    bool full = Vedizodez::liveConnections() >= tuning.maxConnectionThreads;
    std::unique_ptr<Socket> socket;
    try {
      socket = full ? server.accept(refused) : server.accept();
    } catch (const Exception& e) {
      log(1, e.getMessage());
      std::this_thread::sleep_for(std::chrono::milliseconds(tuning.acceptFailurePauseMs));
      continue;
    }
    log(4, String::seed + "Connection " + counter + " accepted");
    if (full) {
      log(1, String::seed + "Connection " + counter + " closed: " + tuning.maxConnectionThreads +
                 " connections are open");
      continue;
    }
    // One address may not hold every thread (slow or silent peers, floods); others stay served.
    int perPeer = Config::instance().getActiveInt("maxConnectionsPerPeer");
    String peer = socket->getPeerName();
    if (perPeer > 0 && Vedizodez::connectionsFrom(peer) >= perPeer) {
      socket->setClosing(refused);
      log(1, String::seed + "Connection " + counter + " closed: " + perPeer + " connections from " +
                 peer + " are open");
      continue;
    }
    auto* thread = new Vedizodez(std::move(socket));
    if (!thread->start()) {
      log(1, String::seed + "Connection " + counter + " closed: cannot start a thread");
      delete thread;
    }
  }
}

int runPasswordOrAccountTool(const char* argv0, int argc, char** argv) {
  if (argc != 2) {
    std::printf("Usage: %s <userid>\n", argv0);
    return 1;
  }
  if (programModeFor(argv0) == ProgramMode::kPasswordTool) return runPasswordTool(argv[1]);
  return runAccountTool(argv[1]);
}

int runDaemon(int argc, char** argv) {
  DaemonOptions options;
  if (!parseDaemonOptions(argc, argv, options)) {
    printUsage(stdout, argv[0]);
    return 0;
  }
  DaemonTuning tuning = DaemonTuning::fromEnvironment();
  Vedizodez::firstInputWaitMs.store(tuning.firstInputWaitMs);
  HTTPServer::Limits limits = HTTPServer::defaultLimits();
  limits.headTimeout = std::chrono::milliseconds(tuning.firstInputWaitMs);
  limits.maxCgiTotalBytes = tuning.maxCgiTotalBytes;
  HTTPServer::setDefaultLimits(limits);
  LoginGuard::Timing guard;
  guard.baseDelay = std::chrono::milliseconds(tuning.loginDelayMs);
  guard.maxDelay = 30 * guard.baseDelay;
  LoginGuard::instance().setTiming(guard);

  Config& config = Config::instance();
  config.load(options.configFile);
  StringBuffer::setReporter([](const char* line) { log(1, line); });

  if (!options.foreground) {
    pid_t child = fork();
    if (child < 0) throw Exception(String::seed + "fork() failed: " + strerror(errno));
    if (child > 0) std::exit(0);
    Thread::forked(getpid());
  }
  writePidFile();
  giveLogFiles(config);

  int port = config.getActiveInt("portNo");
  ServerSocket::Binding binding;
  binding.attempts = tuning.bindAttempts;
  binding.pause = std::chrono::milliseconds(tuning.bindPauseMs);
  ServerSocket server(port, binding);

  switchIdentity(config);
  Log::instance().open(options.logToStdout);
  log(1, bannerLine());
  logIdentity();
  if (existsNoFollow(config.firstPasswordFile())) {
    log(1, "the first password of the configuration editor is in " + config.firstPasswordFile() +
               " until a new one is set");
  }

  // Threads started from here on (the status server, connection threads and theirs) inherit the
  // blocked flag signals, so only the main thread ever runs their handlers.
  sigset_t flags = flagSignals();
  pthread_sigmask(SIG_BLOCK, &flags, nullptr);
  initialiseServer(config);
  mainThread = Thread::currentThread();
  installSignalHandlers();
  acceptLoop(server, tuning);
}

}  // namespace

ProgramMode programModeFor(const char* argv0) {
  String name(argv0 ? argv0 : "");
  if (name.endsWith("Rodovuruz")) return ProgramMode::kPasswordTool;
  if (name.endsWith("Zararirevo")) return ProgramMode::kAccountTool;
  return ProgramMode::kDaemon;
}

bool parseDaemonOptions(int argc, char** argv, DaemonOptions& options) {
  for (int i = 1; i < argc; i++) {
    String arg(argv[i]);
    if (arg.startsWith("--config=")) {
      options.configFile = arg.substring(9);
    } else if (arg == "--fg") {
      options.foreground = true;
    } else if (arg == "--stdout") {
      options.logToStdout = true;
    } else {
      return false;
    }
  }
  return true;
}

void printUsage(std::FILE* out, const char* argv0) {
  std::fprintf(out, "%s%s %s\n", kProgramName, kEdition, kVersion);
  std::fprintf(out, "A network CD and DVD writing server; see the README for its setup.\n");
  std::fprintf(out, "Usage: %s [options]\n", argv0);
  std::fprintf(out, "\t--config=FILE\tthe configuration file to use\n");
  std::fprintf(out, "\t--fg\t\tdo not go to the background\n");
  std::fprintf(out, "\t--stdout\twrite the log to stdout\n");
  std::fprintf(out, "\n");
}

DaemonTuning DaemonTuning::fromEnvironment() {
  DaemonTuning t;
  t.firstInputWaitMs = envInt("VZ_TEST_FIRST_INPUT_MS", t.firstInputWaitMs);
  t.bindAttempts = envInt("VZ_TEST_BIND_ATTEMPTS", t.bindAttempts);
  t.bindPauseMs = envInt("VZ_TEST_BIND_PAUSE_MS", t.bindPauseMs);
  t.maxConnectionThreads = envInt("VZ_TEST_MAX_CONNECTION_THREADS", t.maxConnectionThreads);
  t.acceptFailurePauseMs = envInt("VZ_TEST_ACCEPT_PAUSE_MS", t.acceptFailurePauseMs);
  t.maxCgiTotalBytes = envInt("VZ_TEST_CGI_TOTAL_BYTES", static_cast<int>(t.maxCgiTotalBytes));
  t.loginDelayMs = envInt("VZ_TEST_LOGIN_DELAY_MS", t.loginDelayMs);
  return t;
}

int programMain(int argc, char** argv) {
  const char* argv0 = argc > 0 ? argv[0] : kProgramName;
  switch (programModeFor(argv0)) {
    case ProgramMode::kPasswordTool:
    case ProgramMode::kAccountTool:
      return runPasswordOrAccountTool(argv0, argc, argv);
    case ProgramMode::kDaemon:
      break;
  }
  try {
    return runDaemon(argc, argv);
  } catch (const Exception& e) {
    std::fprintf(stderr, "%s\n", e.getMessage().bytes());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  }
  return 1;
}

}  // namespace vz
