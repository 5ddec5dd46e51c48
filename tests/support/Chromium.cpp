/*
 * Starts the browser as a child process for each page, waits for it with a time limit and hands
 * back its exit status and output. command() picks the number of the run and builds the common
 * arguments, the public methods add their own, and run() starts the program and collects the
 * results. The number in runs_ ties them together: it names the profile directory and the two
 * output files, so command() has to be called before each run().
 */
#include "support/Chromium.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace vz::test {

namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string.
std::string readWhole(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

Chromium::Chromium(std::string workDir, std::chrono::seconds timeout)
    : workDir_(std::move(workDir)), timeout_(timeout) {}

std::string Chromium::screenshotDir() {
  fs::path dir = fs::path(VZ_BIN_DIR).parent_path() / "browser";
  fs::create_directories(dir);
  return dir.string();
}

std::vector<std::string> Chromium::command() {
  std::string profile = workDir_ + "/profile" + std::to_string(++runs_);
  std::vector<std::string> argv = {"chromium",
                                   "--headless",
                                   "--disable-gpu",
                                   "--disable-quic",
                                   "--no-first-run",
                                   "--disable-background-networking",
                                   "--disable-component-update",
                                   "--disable-sync",
                                   "--user-data-dir=" + profile};
  if (geteuid() == 0) argv.push_back("--no-sandbox");
  return argv;
}

// The output goes to files instead of pipes, so a browser that writes a lot cannot block on a full
// pipe while this process just polls for its end.
BrowserRun Chromium::run(const std::vector<std::string>& argv) {
  BrowserRun result;
  fs::path out = fs::path(workDir_) / ("out" + std::to_string(runs_));
  fs::path err = fs::path(workDir_) / ("err" + std::to_string(runs_));
  pid_t pid = fork();
  if (pid == 0) {
    FILE* o = fopen(out.c_str(), "w");
    FILE* e = fopen(err.c_str(), "w");
    if (o) dup2(fileno(o), 1);
    if (e) dup2(fileno(e), 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Reached only when execvp fails, for instance because the program is not on the PATH. _exit
    // leaves the child without running exit handlers or flushing stream buffers copied from the
    // test process.
    _exit(127);
  }
  if (pid < 0) return result;
  auto deadline = std::chrono::steady_clock::now() + timeout_;
  int status = 0;
  for (;;) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      result.ended = true;
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      // Collects the killed child so that no zombie remains. ended stays false and status stays
      // -1, which tells a time-out from a normal end.
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // A browser that died from a signal has ended but has no exit status, so status keeps its -1.
  if (result.ended && WIFEXITED(status)) result.status = WEXITSTATUS(status);
  result.out = readWhole(out);
  result.err = readWhole(err);
  return result;
}

std::string Chromium::cannotStart() {
  // A data URL needs no server. The exit status alone is not enough: the word from the page must
  // also appear in the DOM.
  BrowserRun probe = dumpDom("data:text/html,<p>ready</p>");
  if (probe.ended && probe.status == 0 && probe.out.find("ready") != std::string::npos) return "";
  if (probe.status == 127) return "chromium is not installed (scripts/install-deps.sh installs it)";
  return "chromium cannot start here: " + probe.err.substr(0, 400);
}

BrowserRun Chromium::dumpDom(const std::string& url) {
  std::vector<std::string> argv = command();
  argv.push_back("--dump-dom");
  argv.push_back(url);
  return run(argv);
}

BrowserRun Chromium::screenshot(const std::string& url, const std::string& file) {
  std::vector<std::string> argv = command();
  argv.push_back("--window-size=1280,1400");
  argv.push_back("--hide-scrollbars");
  argv.push_back("--screenshot=" + file);
  argv.push_back(url);
  std::error_code ignored;
  // Removes the picture of an earlier run, so that a file found afterwards comes from this one.
  fs::remove(file, ignored);
  return run(argv);
}

}  // namespace vz::test
