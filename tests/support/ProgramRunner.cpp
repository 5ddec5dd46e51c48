/*
 * Starts a child with fork and execve, sends its two output streams into temporary files and polls
 * for its end, so the parent has no pipe to drain while the child runs. The order is construct,
 * start, then signal, waitForOutput or wait as needed. These share pid_ and status_: a positive
 * pid_ with status_ at -1 is a child not yet reaped. The destructor kills such a child and removes
 * the files, so output has to be read before it runs.
 */
#include "support/ProgramRunner.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "support/DaemonFixture.h"

namespace vz::test {

namespace {

// mkstemp picks an unused name by creating the file; the suffix is appended to the returned text
// only.
std::string temporaryName(const char* what) {
  std::string name = std::filesystem::temp_directory_path().string() + "/program-run-XXXXXX";
  int fd = mkstemp(name.data());
  if (fd >= 0) close(fd);
  return name + what;
}

}  // namespace

ProgramRunner::ProgramRunner(std::string program, std::vector<std::string> args,
                             std::map<std::string, std::string> env)
    : program_(std::move(program)), args_(std::move(args)), env_(std::move(env)) {
  if (!env_.count("PATH") && getenv("PATH")) env_["PATH"] = getenv("PATH");
  // env_ replaces the whole environment, so the sanitizer settings would be lost if they were not
  // carried over; a value given by the caller wins.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (!env_.count(keep) && getenv(keep)) env_[keep] = getenv(keep);
  }
  std::string base = temporaryName("");
  unlink(base.c_str());
  outFile_ = base + ".out";
  errFile_ = base + ".err";
}

ProgramRunner::~ProgramRunner() {
  if (pid_ > 0 && status_ == -1) {
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, which would otherwise stay a zombie until the test program exits.
    waitpid(pid_, nullptr, 0);
  }
  unlink(outFile_.c_str());
  unlink(errFile_.c_str());
}

bool ProgramRunner::start() {
  std::vector<std::string> envText;
  for (const auto& [k, v] : env_) envText.push_back(k + "=" + v);
  pid_ = fork();
  if (pid_ < 0) return false;
  if (pid_ == 0) {
    int in = open("/dev/null", O_RDONLY);
    int out = open(outFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(errFile_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // A new process group, so no terminal signal meant for the test reaches it.
    setpgid(0, 0);
    std::vector<char*> argv{const_cast<char*>(program_.c_str())};
    for (auto& a : args_) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envText) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    execve(program_.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; _exit skips the atexit handlers and stream buffers copied
    // from the parent.
    _exit(127);
  }
  return true;
}

void ProgramRunner::signal(int number) {
  // Once the child is reaped, the system may give its number to another process.
  if (pid_ > 0 && status_ == -1) ::kill(pid_, number);
}

int ProgramRunner::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (status_ != -1) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int raw = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    pid_t r = waitpid(pid_, &raw, WNOHANG);
    if (r == pid_) {
      // A child ended by SIGTERM, signal 15, gives 143.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      return status_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ::kill(pid_, SIGKILL);
  waitpid(pid_, &raw, 0);
  // Differs from -1, so later calls see a reaped child; a second wait then answers -2.
  status_ = -2;
  return -1;
}

bool ProgramRunner::waitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos || err().find(text) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ProgramRunner::out() const { return readFile(outFile_); }
std::string ProgramRunner::err() const { return readFile(errFile_); }

Finished runToEnd(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds timeout) {
  ProgramRunner run(program, args, env);
  Finished f;
  if (!run.start()) return f;
  f.status = run.wait(timeout);
  f.out = run.out();
  f.err = run.err();
  return f;
}

}  // namespace vz::test
