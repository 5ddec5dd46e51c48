// One run of a CGI program for a POST: the program runs directly (no shell) through the core
// Process with its own environment and standard error discarded, is fed the request body while
// its output is read, and is bounded three ways: the output one request keeps, the output all
// requests keep together (process-wide), and the time the run may take. Destroying the run kills a
// program that is still running and gives back the memory its answer held.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "core/Process.h"
#include "core/String.h"

namespace vz {

struct CgiLimits {
  int64_t maxOutputBytes = 16 * 1024 * 1024;
  int64_t maxTotalBytes = 64 * 1024 * 1024;
  std::chrono::milliseconds timeout = std::chrono::minutes(10);
};

class CgiRun {
 public:
  // Starts program with exactly environment. name is the request path the log lines show.
  CgiRun(const String& program, std::vector<std::string> environment, const String& name,
         const CgiLimits& limits);
  ~CgiRun();
  CgiRun(const CgiRun&) = delete;
  CgiRun& operator=(const CgiRun&) = delete;

  // Feeds body and collects the answer: "HTTP/1.0 200 OK\n" and the program's output, cut at
  // maxOutputBytes (the program is then stopped). False when the answers of all requests would
  // hold more than maxTotalBytes; the answer is then dropped and the request is to be refused.
  bool run(const std::string& body);
  // The answer collected by run; held (and counted) until the run is destroyed.
  const std::string& answer() const { return answer_; }
  // Waits for the program to end until the run's deadline, then stops it; a program that closed
  // its output but goes on running cannot hold the connection.
  void finish();

  // Bytes of CGI answers held by all runs now.
  static int64_t bytesHeld();

 private:
  // False, taking nothing, when n more bytes would exceed the total.
  bool take(int64_t n);

  Process process_;
  String name_;
  CgiLimits limits_;
  std::chrono::steady_clock::time_point deadline_;
  std::string answer_;
  int64_t taken_ = 0;
};

}  // namespace vz
