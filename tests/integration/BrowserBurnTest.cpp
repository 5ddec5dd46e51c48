// The status page of a running daemon in a real browser while a client's burn writes a disc on the
// drive simulator: headless Chromium loads it from the daemon's port, the test checks the writer
// row of the DOM it built ("writing" and a percent) and leaves a screenshot in the build
// directory. Skipped, saying why, where Chromium cannot start.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "support/Chromium.h"
#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The table row of the writer whose identity contains ident, as far as its "</tr>".
std::string rowOf(const std::string& page, const std::string& ident) {
  size_t at = page.find(ident);
  if (at == std::string::npos) return "";
  return page.substr(at, page.find("</tr>", at) - at);
}

TEST(BrowserBurn, StatusPageShowsTheWriterWriting) {
  std::string work = (fs::temp_directory_path() / "browser-burn-XXXXXX").string();
  ASSERT_NE(mkdtemp(work.data()), nullptr);
  Chromium browser(work);
  std::string why = browser.cannotStart();
  if (!why.empty()) {
    fs::remove_all(work);
    GTEST_SKIP() << why;
  }

  DaemonFixture daemon;
  // The simulated CD writer writes at its own speed, so the burn lasts some seconds.
  daemon.setEnv("DRIVESIM_SPEED", "1");
  ASSERT_TRUE(daemon.start()) << daemon.failure();
  LineClient client = daemon.connectClient();
  client.setTimeout(std::chrono::minutes(3));
  ASSERT_EQ(client.command("newSession"), std::vector<std::string>{"OK "});
  std::string data(8 << 20, 'd');
  std::vector<std::string> stored = putFile(client, "big.bin", data);
  ASSERT_FALSE(stored.empty());
  ASSERT_EQ(stored.back().rfind("OK", 0), 0u) << stored.back();
  client.send("burnSession");

  // Until the writer row says so over plain HTTP, then the browser's view of it.
  std::string row;
  for (auto deadline = Clock::now() + std::chrono::seconds(60); Clock::now() < deadline;) {
    std::string page = httpExchange(daemon.port(), "GET /status.html HTTP/1.0\r\n\r\n");
    row = rowOf(page, "VIRTUAL CDRW-8432");
    if (row.find("writing") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_NE(row.find("writing"), std::string::npos) << row;

  std::string url = "http://127.0.0.1:" + std::to_string(daemon.port()) + "/status.html";
  BrowserRun seen = browser.dumpDom(url);
  ASSERT_TRUE(seen.ended) << seen.err;
  std::string domRow = rowOf(seen.out, "VIRTUAL CDRW-8432");
  EXPECT_NE(domRow.find("writing (cdrecord)"), std::string::npos) << domRow;
  EXPECT_TRUE(std::regex_search(domRow, std::regex(">&nbsp;[0-9]{1,3}%<"))) << domRow;

  std::string shot = Chromium::screenshotDir() + "/status-burning.png";
  BrowserRun taken = browser.screenshot(url, shot);
  EXPECT_TRUE(fs::exists(shot)) << taken.err;

  // The burn ends well and the history shows it.
  std::vector<std::string> reply = client.readReply();
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back().rfind("OK", 0), 0u) << reply.back();
  std::string after = httpExchange(daemon.port(), "GET /status.html HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(std::regex_search(after, std::regex(">[89] MB</td>"))) << after;
  fs::remove_all(work);
}

}  // namespace
}  // namespace vz::test
