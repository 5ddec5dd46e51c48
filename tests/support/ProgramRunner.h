// Runs a program of the build (argument vector, no shell) with an environment of the test's
// choosing, standard input from /dev/null, standard output and error into files, so a test can
// let it run, signal it, and read what it printed and how it ended.
//
//   ProgramRunner run(binDir + "/pelmora", {"info"}, {{"HOME", home}});
//   ASSERT_TRUE(run.start());
//   int status = run.wait();   // exit status, 128 + signal, or -1 after the time-out
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace vz::test {

class ProgramRunner {
 public:
  // env replaces the whole environment of the program; PATH is taken from the test's own
  // environment when env does not name it.
  ProgramRunner(std::string program, std::vector<std::string> args,
                std::map<std::string, std::string> env);
  ~ProgramRunner();
  ProgramRunner(const ProgramRunner&) = delete;
  ProgramRunner& operator=(const ProgramRunner&) = delete;

  bool start();
  void signal(int number);
  // Waits for the end; kills the program after timeout and answers -1 then.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until the captured standard output or error contains text.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
  std::string out() const;
  std::string err() const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::map<std::string, std::string> env_;
  std::string outFile_, errFile_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Runs to the end and returns {status, out, err}.
struct Finished {
  int status = -1;
  std::string out, err;
};
Finished runToEnd(const std::string& program, const std::vector<std::string>& args,
                  const std::map<std::string, std::string>& env,
                  std::chrono::milliseconds timeout = std::chrono::seconds(120));

}  // namespace vz::test
