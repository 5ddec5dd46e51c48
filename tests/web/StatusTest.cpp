#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "WebFixture.h"
#include "config/Config.h"
#include "core/Socket.h"
#include "core/UniqueFd.h"
#include "core/WriterStatus.h"
#include "web/Status.h"
#include "web/StatusServer.h"

namespace vz::test {
namespace {

const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

std::string cell(const std::string& text) { return kCell + text + "</td>"; }

class StatusTables : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSite>();
    installSite(site_);
  }
  void TearDown() override {
    for (int i = 0; i < WriterStatusTable::kEntries; i++) {
      WriterStatusTable::instance().entry(i).release();
    }
  }
  void set(const char* name, const char* value) {
    config_.setFileValue(name, value);
    config_.commit();
  }
  void addWriter(const char* prefix, int no, const char* ident, const char* media) {
    WriterConfig writer;
    writer.itemPrefix = prefix;
    writer.ident = ident;
    writer.media = media;
    std::vector<WriterConfig> writers = config_.writers();
    writers.push_back(writer);
    config_.setWriters(writers);
    config_.addItem(ConfigItem(String(prefix) + ".no", no));
  }

  std::shared_ptr<FakeSite> site_;
  Config config_{[](const char*) -> const char* { return nullptr; }};
  Status status_{config_};
  time_t now_ = 1'800'000'000;
};

TEST_F(StatusTables, ConnectionsAndStoreShowTheSourcesOrAQuestionMark) {
  set("maxOpenConnections", "12");
  set("maxOpenSessions", "4");
  set("maxMBytesPerSession", "700");
  EXPECT_EQ(status_.connectsTable().str(),
            "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("?") + cell("12") + "</tr><tr>\n" +
                cell("<i18n>Projects</i18n>") + cell("?") + cell("4") + "</tr>\n");
  EXPECT_EQ(status_.storeTable().str(), "<tr>" + cell("? <i18n>projects</i18n>") +
                                            cell("700 <i18n>MB</i18n> <i18n>per project</i18n>") +
                                            "</tr><tr>" + cell("? <i18n>MB</i18n>") +
                                            cell("? <i18n>MB</i18n>") + "</tr>\n");

  StatusSources sources;
  sources.openConnections = [] { return 3; };
  sources.store = [] {
    return std::optional<StoreFigures>(StoreFigures{2, 5 * 1024 + 1000, 4096000});
  };
  status_.setSources(sources);
  EXPECT_EQ(status_.connectsTable().str(),
            "<tr>\n" + cell("<i18n>Connections</i18n>") + cell("3") + cell("12") + "</tr><tr>\n" +
                cell("<i18n>Projects</i18n>") + cell("2") + cell("4") + "</tr>\n");
  EXPECT_EQ(status_.storeTable().str(), "<tr>" + cell("2 <i18n>projects</i18n>") +
                                            cell("700 <i18n>MB</i18n> <i18n>per project</i18n>") +
                                            "</tr><tr>" + cell("5 <i18n>MB</i18n>") +
                                            cell("4000 <i18n>MB</i18n>") + "</tr>\n");
}

TEST_F(StatusTables, WritersInEveryState) {
  StatusSources sources;
  sources.now = [this] { return now_; };
  status_.setSources(sources);
  const char* states[] = {"",
                          "",
                          "<i18n>blanking CD-RW</i18n> (cdrecord)",
                          "<i18n>creating image</i18n> (mkisofs)",
                          "<i18n>writing</i18n> (cdrecord)",
                          "<i18n>fixating</i18n> (cdrecord)",
                          "<i18n>verifying</i18n>",
                          "<i18n>reading</i18n>"};
  addWriter("device.SIM-0", 4, "SIM <b>Writer</b> 1.0", "CD-R, CD-RW");
  WriterStatus& entry = WriterStatusTable::instance().entry(0);
  std::string front =
      "<tr>" + cell("4") + cell("SIM &lt;b&gt;Writer&lt;/b&gt; 1.0") + cell("CD-R, CD-RW");

  EXPECT_EQ(status_.writersTable().str(),
            front + cell("<i18n>free</i18n>") + cell("&nbsp;") + "</tr>");

  entry.reserve(nullptr, 7, "<script>", "10.0.0.9", now_ + 90);
  EXPECT_EQ(status_.writersTable().str(),
            front + cell("<i18n>reserved</i18n> <i18n>by</i18n> &lt;script&gt;@10.0.0.9") +
                cell("00:01:30") + "</tr>");
  entry.setDeadline(now_ + 3 * 3600 + 61);
  EXPECT_NE(status_.writersTable().indexOf(cell("03:01:01")), -1);
  entry.setDeadline(now_ - 5);
  EXPECT_NE(status_.writersTable().indexOf(cell("00:00:00")), -1);
  set("showUsers", "off");
  EXPECT_EQ(status_.writersTable().str(),
            front + cell("<i18n>reserved</i18n>") + cell("00:00:00") + "</tr>");

  for (int state = 2; state <= 7; state++) {
    SCOPED_TRACE(state);
    entry.setState(static_cast<WriterState>(state));
    entry.setPercent(state * 10);
    EXPECT_EQ(
        status_.writersTable().str(),
        front + cell(states[state]) + cell("&nbsp;" + std::to_string(state * 10) + "%") + "</tr>");
  }
  entry.setState(static_cast<WriterState>(9));
  EXPECT_EQ(status_.writersTable().str(), front + cell("") + cell("&nbsp;70%") + "</tr>");
}

TEST_F(StatusTables, WriterRowsFollowTheWriterTable) {
  addWriter("device.A-0", 1, "A", "CD-R");
  addWriter("device.B-1", 2, "B", "DVD-R");
  WriterStatusTable::instance().entry(1).setState(WriterState::kWriting);
  WriterStatusTable::instance().entry(1).setPercent(42);
  std::string table = status_.writersTable().str();
  size_t a = table.find(cell("A")), b = table.find(cell("B"));
  ASSERT_NE(a, std::string::npos);
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_NE(table.find(cell("B") + cell("DVD-R") + cell("<i18n>writing</i18n> (cdrecord)") +
                       cell("&nbsp;42%")),
            std::string::npos)
      << table;
  config_.setWriters({});
  EXPECT_EQ(status_.writersTable().str(), "");
}

TEST_F(StatusTables, AboutPageIsAWholeDocument) {
  site_->httpDir_ = "/nonexistent";
  std::string page = status_.aboutPage().str();
  EXPECT_TRUE(page.starts_with("<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\""))
      << page;
  EXPECT_NE(page.find("<title>Vedizodez - <i18n>About</i18n></title>"), std::string::npos);
  EXPECT_NE(page.find("<h2 align=\"center\">Vedizodez 2.6.94b</h2>"), std::string::npos);
  EXPECT_NE(page.find("<th><i18n>The local</i18n> Vedizodez <i18n>uses</i18n></th>"),
            std::string::npos);
  for (const char* program :
       {"cdrdao", "cdrecord", "dvd+rw-tools", "mkisofs", "mpg123", "ogg123", "sox"}) {
    EXPECT_NE(page.find(std::string("\">") + program + "</a>"), std::string::npos) << program;
  }
  EXPECT_NE(page.find("<th><i18n>Translation</i18n></th><th><i18n>Translator(s)</i18n></th>"),
            std::string::npos);
  EXPECT_NE(page.find("<head>"), std::string::npos) << "the site's head part goes there";
  EXPECT_NE(page.find("<body>"), std::string::npos);
  EXPECT_TRUE(page.ends_with("</html>\n"));
}

TEST(StatusServerRedirect, OnlyPlainHostsSteerTheLocation) {
  struct {
    const char* host;
    const char* location;
  } cases[] = {
      {"cd.example.org", "http://cd.example.org:12411/status.html"},
      {"cd-1.example.org:8080", "http://cd-1.example.org:12411/status.html"},
      {"10.1.2.3", "http://10.1.2.3:12411/status.html"},
      {"", "http://self:12411/status.html"},
      {"evil.example/x", "http://self:12411/status.html"},
      {"evil.example\r\nSet-Cookie: a=b", "http://self:12411/status.html"},
      {"a..b", "http://self:12411/status.html"},
      {"a:b", "http://self:12411/status.html"},
      {"host:", "http://self:12411/status.html"},
      {"user@evil.example", "http://self:12411/status.html"},
      {"[::1]:80", "http://self:12411/status.html"},
  };
  for (auto& c : cases) {
    EXPECT_EQ(StatusServer::redirectUrl(c.host, 12411, "self").str(), c.location) << c.host;
  }
}

TEST(StatusServerRedirect, AnswersOneRequestWithAMove) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::string request = "GET /anything HTTP/1.0\r\nHost: cd.example.org:9999\r\n\r\n";
  ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  StatusServer::Options options;
  options.mainPort = [] { return 12411; };
  StatusServer server(options);
  {
    Socket::Closing closing;
    closing.chunkTimeout = std::chrono::milliseconds(0);
    closing.totalLimit = std::chrono::milliseconds(0);
    Socket socket{UniqueFd(fds[0]), closing};
    server.serve(socket, 1);
  }
  std::string answer;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[1], buf, sizeof buf)) > 0) answer.append(buf, n);
  close(fds[1]);
  EXPECT_TRUE(answer.starts_with("HTTP/1.0 301")) << answer;
  EXPECT_NE(answer.find("Location: http://cd.example.org:12411/status.html\r\n"), std::string::npos)
      << answer;
}

}  // namespace
}  // namespace vz::test
