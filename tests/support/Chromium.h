// Headless Chromium for the tests that look at pages as a browser shows them: the DOM it built
// (--dump-dom) and a screenshot. Each run gets its own new profile directory below workDir and the
// flags that keep the browser from reaching the network on its own; the sandbox is switched off
// only when running as root, where Chromium refuses it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vz::test {

struct BrowserRun {
  bool ended = false;  // false when it had to be killed at its time-out
  int status = -1;     // exit status; 127 when the program is not there
  std::string out, err;
};

class Chromium {
 public:
  // workDir must exist and stay while the object is used.
  explicit Chromium(std::string workDir, std::chrono::seconds timeout = std::chrono::seconds(90));

  // Empty when the browser shows an empty page; else why it cannot be used here.
  std::string cannotStart();
  BrowserRun dumpDom(const std::string& url);
  // Writes a PNG of the page, 1280 pixels wide, to file.
  BrowserRun screenshot(const std::string& url, const std::string& file);

  // Where the tests leave their screenshots: "browser" in the build directory.
  static std::string screenshotDir();

 private:
  std::vector<std::string> command();
  BrowserRun run(const std::vector<std::string>& argv);

  std::string workDir_;
  std::chrono::seconds timeout_;
  int runs_ = 0;
};

}  // namespace vz::test
