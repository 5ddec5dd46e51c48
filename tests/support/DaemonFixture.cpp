#include "support/DaemonFixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

extern char** environ;

namespace vz::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kPollPause = std::chrono::milliseconds(20);
// The daemon's log line when it begins to wait for a connection.
constexpr const char* kServing = "waiting for request...";

std::string currentUser() {
  passwd* pw = getpwuid(geteuid());
  return pw ? pw->pw_name : std::to_string(geteuid());
}

std::string currentGroup() {
  group* gr = getgrgid(getegid());
  return gr ? gr->gr_name : std::to_string(getegid());
}

// Writes through a new file and a rename, so that a daemon reading its configuration at that
// moment sees the old text or the new one, never an empty or half-written file (which it would
// take for a missing configuration and replace with its defaults).
void replaceText(const std::string& path, const std::string& text) {
  std::string fresh = path + ".new";
  {
    std::ofstream out(fresh, std::ios::trunc);
    out << text;
  }
  std::filesystem::rename(fresh, path);
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string DaemonFixture::binDir() { return VZ_BIN_DIR; }
std::string DaemonFixture::sourceDir() { return VZ_SOURCE_DIR; }

namespace {

// The ports this process has handed out. Each is held by an open lock file, which keeps it from
// the other test processes, and by a socket bound to it without listening, which keeps the
// kernel from giving it to anyone else: a connection there is refused until the daemon, which
// binds with SO_REUSEADDR as well, listens on it. The lock file is removed when the port is given
// back, while it is still locked: a process that opened it just before then finds its lock on a
// file that is no longer under that name, and takes another port.
struct HeldPort {
  int lock;
  int socket;
  std::string path;
  pid_t owner;  // the process that claimed it (a forked child inherits the table)
};
std::mutex portsLock;
std::map<int, HeldPort>& heldPorts() {
  static auto* const held = new std::map<int, HeldPort>;
  return *held;
}

// A socket bound to a port the kernel found free (-1 when there is none); port is set to it.
int boundSocket(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = 0;
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t size = sizeof address;
  if (::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Claims the port the socket is bound to among all test processes on the machine (every suite of
// every build): an exclusive lock on a file named after it, held with the socket until
// releasePort or the end of the process. False (and the socket closed) when another process
// holds it.
bool claimPort(int port, int socket) {
  std::string path = DaemonFixture::portLockFile(port);
  std::string dir = fs::path(path).parent_path().string();
  std::error_code ignored;
  if (fs::create_directory(dir, ignored)) {
    fs::permissions(dir, fs::perms::all | fs::perms::sticky_bit, ignored);
  }
  // Read-only and without O_CREAT first: a lock file another user made (with its umask, in a
  // sticky directory) serves as well.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  // Without the shared directory the bound socket alone keeps the port.
  if (fd >= 0) {
    struct stat locked {};
    struct stat named {};
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &locked) != 0 ||
        ::lstat(path.c_str(), &named) != 0 || locked.st_ino != named.st_ino ||
        locked.st_dev != named.st_dev) {
      ::close(fd);
      ::close(socket);
      return false;
    }
  }
  std::lock_guard<std::mutex> lock(portsLock);
  heldPorts()[port] = HeldPort{fd, socket, path, ::getpid()};
  return true;
}

// Gives the port back and removes its lock file (which fails, harmlessly, for a file another user
// made in the sticky directory).
void giveBack(const HeldPort& held) {
  ::close(held.socket);
  if (held.lock < 0) return;
  ::unlink(held.path.c_str());
  ::close(held.lock);
}

void releasePort(int port) {
  std::lock_guard<std::mutex> lock(portsLock);
  auto it = heldPorts().find(port);
  if (it == heldPorts().end()) return;
  giveBack(it->second);
  heldPorts().erase(it);
}

// The ports still held when the process ends (those freePort handed out for a test's own use)
// are given back then as well. A forked child that ends through exit() leaves the ports of its
// parent alone.
void releaseAllAtExit() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit([] {
      std::lock_guard<std::mutex> lock(portsLock);
      for (const auto& [port, held] : heldPorts()) {
        if (held.owner == ::getpid()) giveBack(held);
      }
    });
  });
}

}  // namespace

std::string DaemonFixture::portLockFile(int port) {
  static const std::string dir = (fs::temp_directory_path() / "vz-test-ports").string();
  return dir + "/" + std::to_string(port);
}

int DaemonFixture::freePort() {
  releaseAllAtExit();
  for (int attempt = 0; attempt < 100; attempt++) {
    int port = -1;
    int socket = boundSocket(port);
    if (socket < 0) return -1;
    if (claimPort(port, socket)) return port;
  }
  return -1;
}

DaemonFixture::DaemonFixture() : port_(freePort()) {
  std::string pattern = (fs::temp_directory_path() / "vz-daemon-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    failure_ = "cannot create a temporary directory";
    return;
  }
  root_ = pattern;
  for (const std::string& dir : {configDir(), logDir(), spoolDir(), projectsDir(), exportDir()}) {
    fs::create_directories(dir);
  }
  std::error_code ignored;
  // A daemon that does not run as root refuses to start without an accounts file it can write.
  { std::ofstream accounts(configDir() + "/accounts"); }
  fs::permissions(configDir() + "/accounts", fs::perms::owner_read | fs::perms::owner_write,
                  ignored);
  fs::create_directory_symlink(sourceDir() + "/share/http", httpDir(), ignored);
  // The tools the daemon always takes from its tools directory, linked to the system's own.
  fs::create_directories(toolsDir());
  const std::pair<const char*, const char*> tools[] = {{"mkisofs", "genisoimage"},
                                                       {"readcd", "readom"},
                                                       {"cdrecord", "wodim"},
                                                       {"cdrdao", "cdrdao"}};
  for (const auto& [name, alternative] : tools) {
    for (const char* candidate : {name, alternative}) {
      std::string system = std::string("/usr/bin/") + candidate;
      if (fs::exists(system)) {
        fs::create_symlink(system, toolsDir() + "/" + name, ignored);
        break;
      }
    }
  }
  // A client that sends its first line late on a busy machine must not be taken for a silent
  // one; tests of silent connections and of heads that stop set a short wait themselves.
  setFirstInputWait(std::chrono::seconds(10));
}

DaemonFixture::~DaemonFixture() {
  if (pid_ > 0) stop(SIGTERM, std::chrono::seconds(5));
  releasePort(port_);
  if (!root_.empty() && !std::getenv("VZ_KEEP_TEST_TREE")) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

void DaemonFixture::setFirstInputWait(std::chrono::milliseconds wait) {
  setEnv("VZ_TEST_FIRST_INPUT_MS", std::to_string(wait.count()));
}

std::string DaemonFixture::configText() const {
  std::string config =
      "portNo = " + std::to_string(port_) + "\n" + "logLevel = " + std::to_string(logLevel_) + "\n";
  if (simulation_) {
    config += "simulation = on\n";
  }
  for (const std::string& line : configLines_) config += line + "\n";
  return config;
}

std::string DaemonFixture::rootConfigText() const {
  return "user = " + currentUser() + "\n" + "group = " + currentGroup() + "\n";
}

void DaemonFixture::writeTree() {
  // Every program run comes here, while the daemon may be reading its configuration; a text the
  // files already hold is left alone.
  std::string config = configText();
  if (config != writtenConfig_) {
    replaceText(configFile(), config);
    writtenConfig_ = config;
  }
  std::string rootConfig = rootConfigText();
  if (rootConfig != writtenRootConfig_) {
    replaceText(configFile() + "-root", rootConfig);
    writtenRootConfig_ = rootConfig;
  }
}

std::vector<std::string> DaemonFixture::environment() const {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; e++) {
    std::string entry(*e);
    size_t eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  vars.erase("VedizodezConfig");
  vars["CONFIGDIR"] = configDir();
  vars["LOGDIR"] = logDir();
  vars["SPOOLDIR"] = spoolDir();
  vars["PROJECTSDIR"] = projectsDir();
  vars["EXPORTDIR"] = exportDir();
  vars["HTTPDIR"] = httpDir();
  vars["pidFile"] = pidFile();
  vars["BINDIR"] = binDir();
  vars["TOOLSDIR"] = toolsDir();
  vars["DRIVESIM_DIR"] = drivesDir();
  vars["DRIVESIM_SPEED"] = "0";
  vars["VZ_TEST_BIND_ATTEMPTS"] = "3";
  vars["VZ_TEST_BIND_PAUSE_MS"] = "100";
  // Failed logins wait milliseconds instead of seconds.
  vars["VZ_TEST_LOGIN_DELAY_MS"] = "10";
  for (const auto& [name, value] : env_) {
    if (value.empty()) {
      vars.erase(name);
    } else {
      vars[name] = value;
    }
  }
  std::vector<std::string> result;
  for (const auto& [name, value] : vars) result.push_back(name + "=" + value);
  return result;
}

pid_t DaemonFixture::spawn(const std::string& name, const std::vector<std::string>& args,
                           const std::string& outFile, const std::string& errFile) {
  std::string path = binDir() + "/" + name;
  std::vector<std::string> env = environment();
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = fork();
  if (child == 0) {
    // A test process that dies without its destructors takes its daemon with it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    if (chdir(root_.c_str()) != 0) _exit(127);
    execve(path.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  return child;
}

bool DaemonFixture::portListens() const {
  char local[32];
  std::snprintf(local, sizeof local, ":%04X", port_);
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddress, remote, state;
    fields >> slot >> localAddress >> remote >> state;
    if (state == "0A" && localAddress.size() > 5 &&
        localAddress.compare(localAddress.size() - 5, 5, local) == 0) {
      return true;
    }
  }
  return false;
}

bool DaemonFixture::start(std::chrono::milliseconds timeout) {
  if (root_.empty()) return false;
  writeTree();
  pid_ = spawn(program_, args_, root_ + "/stdout", root_ + "/stderr");
  if (pid_ < 0) {
    failure_ = "fork failed";
    return false;
  }
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (!running()) {
      failure_ = "the daemon ended before it listened: " + errors();
      return false;
    }
    if (portListens()) break;
    std::this_thread::sleep_for(kPollPause);
  }
  if (!portListens()) {
    failure_ = "port " + std::to_string(port_) + " did not listen in time";
    return false;
  }
  // The port listens before the daemon has read its configuration and found its writers; it
  // serves once it waits for its first request. Only a log level of 5 or more shows that line.
  if (logLevel_ < 5) return true;
  while (Clock::now() < deadline) {
    if (!running()) {
      failure_ = "the daemon ended before it served: " + errors();
      return false;
    }
    if (output().find(kServing) != std::string::npos ||
        readFile(logDir() + "/log").find(kServing) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  failure_ = "the daemon did not begin to serve in time";
  return false;
}

bool DaemonFixture::running() {
  if (pid_ <= 0) return false;
  int status;
  pid_t r = waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    pid_ = -1;
    return false;
  }
  return true;
}

int DaemonFixture::stop(int signal, std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, signal);
  auto deadline = Clock::now() + timeout;
  int status;
  while (Clock::now() < deadline) {
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return exitStatusOf(status);
    }
    std::this_thread::sleep_for(kPollPause);
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return -1;
}

std::string DaemonFixture::output() const { return readFile(root_ + "/stdout"); }
std::string DaemonFixture::errors() const { return readFile(root_ + "/stderr"); }

bool DaemonFixture::waitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(kPollPause);
  }
  return output().find(text) != std::string::npos;
}

LineClient DaemonFixture::connectClient() {
  LineClient client(port_);
  client.send("VynP");
  greeting_ = client.readReply();
  return client;
}

ProgramRun DaemonFixture::runProgram(const std::string& name, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout) {
  ProgramRun run;
  if (root_.empty()) return run;
  writeTree();
  static int runs = 0;
  std::string base = root_ + "/run" + std::to_string(++runs);
  pid_t child = spawn(name, args, base + ".out", base + ".err");
  auto deadline = Clock::now() + timeout;
  int status = 0;
  bool ended = false;
  while (Clock::now() < deadline) {
    if (waitpid(child, &status, WNOHANG) == child) {
      ended = true;
      break;
    }
    std::this_thread::sleep_for(kPollPause);
  }
  if (!ended) {
    ::kill(child, SIGKILL);
    waitpid(child, &status, 0);
  } else {
    run.exitStatus = exitStatusOf(status);
  }
  run.out = readFile(base + ".out");
  run.err = readFile(base + ".err");
  return run;
}

}  // namespace vz::test
