// The status page and a configuration page of the default web directory as a real browser shows
// them: headless Chromium loads them from a page server in this process, the test looks at the
// DOM the browser built, and a screenshot of each page is left in the build directory. The writer
// rows come from entries set through the writer status table, as a burn sets them. Where Chromium
// is not installed or cannot start, the test is skipped and says why.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "core/PrintWriter.h"
#include "core/ServerSocket.h"
#include "core/Socket.h"
#include "core/WriterStatus.h"
#include "support/Chromium.h"
#include "web/ConfigSite.h"
#include "web/EditorPages.h"
#include "web/HTTPRequest.h"
#include "web/PageServer.h"
#include "web/Site.h"
#include "web/Status.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A page server on a free port of the loopback interface, answering one request after the other
// until it is destroyed.
class LocalPages {
 public:
  LocalPages() : server_(0) {
    thread_ = std::thread([this] {
      while (!stop_) {
        try {
          std::unique_ptr<Socket> socket = server_.accept();
          if (stop_) break;
          HTTPRequest request(*socket->getReader());
          PrintWriter writer(socket->getFd());
          try {
            PageServer::serve(*socket, request, writer, false, false);
          } catch (const Exception& e) {
            failures_ += e.getMessage().str() + "\n";
          }
          writer.close();
        } catch (const Exception&) {
        }
      }
    });
  }
  ~LocalPages() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    stop_ = true;
    Socket wake("127.0.0.1", port());
    thread_.join();
  }
  int port() const { return server_.getLocalPort(); }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Texts of the exceptions pages threw. REQUIRES: stop() was called.
  const std::string& failures() const { return failures_; }

 private:
  ServerSocket server_;
  std::atomic<bool> stop_{false};
  std::string failures_;
  std::thread thread_;
};

class Browser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "browser-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;

    Config& config = Config::instance();
    config.setFileValue("httpDir", (fs::path(VZ_SOURCE_DIR) / "share" / "http").string());
    config.commit();
    WriterConfig cd, dvd;
    cd.itemPrefix = "device.SIM_CD-RW-0";
    cd.ident = "SIMDRIVE CD-RW 8x 1.00";
    cd.media = "CD-R, CD-RW";
    dvd.itemPrefix = "device.SIM_DVD-RW-1";
    dvd.ident = "SIMDRIVE DVD-RW 16x 2.00";
    dvd.media = "CD-R, CD-RW, DVD-R, DVD+R";
    config.setWriters({cd, dvd});
    for (const char* no : {"device.SIM_CD-RW-0.no", "device.SIM_DVD-RW-1.no"}) {
      if (!config.hasItem(no)) config.addItem(ConfigItem(no, 1));
    }
    config.setFileValue("device.SIM_DVD-RW-1.no", "2");
    config.commit();

    installSite(std::make_shared<ConfigSite>([] {}));
    Status& status = Status::instance();
    StatusSources sources;
    sources.openConnections = [] { return 2; };
    sources.store = [] {
      return std::optional<StoreFigures>(StoreFigures{1, 700 * 1024, 4000 * 1024});
    };
    status.setSources(sources);
    registerStatusPages(status);
    registerEditorPages(ConfigEditor::instance());

    WriterStatus& writing = WriterStatusTable::instance().entry(0);
    writing.reserve(nullptr, 1, "alice", "10.0.0.5", time(nullptr) + 600);
    writing.setState(WriterState::kWriting);
    writing.setPercent(42);
    WriterStatusTable::instance().entry(1).reserve(nullptr, 2, "bob", "10.0.0.6",
                                                   time(nullptr) + 300);
  }
  void TearDown() override {
    for (int i = 0; i < 2; i++) WriterStatusTable::instance().entry(i).release();
    std::error_code ignored;
    fs::remove_all(home_, ignored);
  }

  void screenshot(Chromium& browser, const std::string& url, const std::string& name) {
    std::string file = Chromium::screenshotDir() + "/" + name;
    BrowserRun run = browser.screenshot(url, file);
    EXPECT_TRUE(fs::exists(file)) << run.err;
    EXPECT_GT(fs::exists(file) ? fs::file_size(file) : 0, 10000u)
        << "a screenshot of a filled page";
  }

  fs::path home_;
};

TEST_F(Browser, StatusPageDuringABurnAndTheFeaturesPage) {
  Chromium browser(home_.string());
  std::string why = browser.cannotStart();
  if (!why.empty()) GTEST_SKIP() << why;
  std::string failures;
  {
    LocalPages pages;
    // The logo's address names the main port.
    Config::instance().setFileValue("portNo", std::to_string(pages.port()));
    Config::instance().commit();

    BrowserRun status = browser.dumpDom(pages.url("/status.html"));
    ASSERT_TRUE(status.ended);
    const std::string& dom = status.out;
    // The writer row as the browser parsed it: number, identity, media, state, progress.
    size_t row = dom.find("SIMDRIVE CD-RW 8x 1.00");
    ASSERT_NE(row, std::string::npos) << dom;
    size_t rowEnd = dom.find("</tr>", row);
    std::string writerRow = dom.substr(row, rowEnd - row);
    EXPECT_NE(writerRow.find("writing (cdrecord)"), std::string::npos) << writerRow;
    EXPECT_NE(writerRow.find("&nbsp;42%"), std::string::npos) << writerRow;
    size_t second = dom.find("SIMDRIVE DVD-RW 16x 2.00");
    ASSERT_NE(second, std::string::npos);
    std::string reservedRow = dom.substr(second, dom.find("</tr>", second) - second);
    EXPECT_NE(reservedRow.find("reserved by bob@10.0.0.6"), std::string::npos) << reservedRow;
    EXPECT_NE(reservedRow.find("00:0"), std::string::npos) << "time left" << reservedRow;
    EXPECT_NE(dom.find("Connections"), std::string::npos);
    EXPECT_NE(dom.find("700 MB"), std::string::npos) << "store in use";
    EXPECT_EQ(dom.find("&lt;!--"), std::string::npos);
    EXPECT_EQ(dom.find("i18n"), std::string::npos) << "every text translated";

    BrowserRun general = browser.dumpDom(pages.url("/config/general.html"));
    ASSERT_TRUE(general.ended);
    const std::string& form = general.out;
    EXPECT_NE(form.find("<input type=\"checkbox\" name=\"audioCDSupport\" value=\"on\" "
                        "checked=\"checked\">"),
              std::string::npos)
        << form;
    EXPECT_NE(form.find("<input type=\"hidden\" name=\"simulation\" value=\"off\">"),
              std::string::npos);
    EXPECT_NE(form.find("<select name=\"verify\" size=\"1\">"), std::string::npos);
    EXPECT_NE(form.find("<option selected=\"\" value=\"2\">Option (on)</option>"),
              std::string::npos)
        << form;
    EXPECT_NE(form.find("name=\"password\""), std::string::npos) << "the write box";

    screenshot(browser, pages.url("/status.html"), "status.png");
    screenshot(browser, pages.url("/config/general.html"), "config-general.png");
    pages.stop();
    failures = pages.failures();
  }
  EXPECT_EQ(failures, "") << "pages the server could not build";
}

}  // namespace
}  // namespace vz::test
