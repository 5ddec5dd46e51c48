// Points the process-wide log at a fresh directory for the life of the object, so a test can read
// what was logged; afterwards the log is left without a file, as it was before.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "core/Log.h"

namespace vz::test {

class CapturedLog {
 public:
  explicit CapturedLog(int level = 1, const char* debugTopics = "") {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-log-XXXXXX").string();
    if (mkdtemp(pattern.data())) dir_ = pattern;
    Log& log = Log::instance();
    log.setLevel(level);
    log.setDebugTopics(debugTopics);
    log.setLogDir(dir_.c_str());
    log.open(false);
  }
  ~CapturedLog() {
    Log& log = Log::instance();
    log.setLogDir((dir_ + "/gone").c_str());
    log.open(false);
    log.setDebugTopics("");
    log.setLevel(1);
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  std::string text() const {
    std::ifstream in(dir_ + "/log");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  std::string dir_;
};

}  // namespace vz::test
