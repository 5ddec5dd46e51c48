/*
 * Checks the HTML that Status builds from configuration, session history and writer states, and
 * the redirect that StatusServer gives to a plain HTTP request. The table tests share a fixture: a
 * test changes the configuration, adds sessions or sets writer entries, then asks Status for a
 * table and compares the markup, often character for character. Translation keys appear in the
 * expected text as raw <i18n> tags, because these tables are examined before any translation. The
 * writer states live in one process-wide table, so the fixture frees its entries after each test.
 * The redirect tests need no fixture and talk to the server through a socket pair.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <thread>

#include "WebFixture.h"
#include "config/Config.h"
#include "core/SessionHistory.h"
#include "core/Socket.h"
#include "core/UniqueFd.h"
#include "core/WriterStatus.h"
#include "web/Status.h"
#include "web/StatusServer.h"

namespace vz::test {
namespace {

// The colour is itself a translation key, so it stands here as a tag and not as a colour value.
const std::string kCell = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";

// Inserts the text as it is. Callers must pass text that is already escaped, as in "&lt;b&gt;", to
// match what the page holds.
std::string cell(const std::string& text) { return kCell + text + "</td>"; }

class StatusTables : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSite>();
    installSite(site_);
  }
  // WriterStatusTable is a singleton, so a state left behind by one test would show up in the
  // writer rows of the next.
  void TearDown() override {
    for (int i = 0; i < WriterStatusTable::kEntries; i++) {
      WriterStatusTable::instance().entry(i).release();
    }
  }
  void set(const char* name, const char* value) {
    config_.setFileValue(name, value);
    config_.commit();
  }
  // Appends to a copy of the current list and sets it again, so the call order decides the row
  // order. The number goes in as a separate item: prefix "device.SIM-0" with no 4 adds
  // "device.SIM-0.no", which fills the first column of the row.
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

  // Date and time are fixed so that whole rows can be compared as text. The size is in kilobytes,
  // and any result other than "OK" serves as a failed session.
  void addSession(const char* user, int64_t kb, const char* result,
                  std::array<String, 4> info = {"-", "-", "-", "-"}) {
    SessionRecord r;
    r.date = "20261221";
    r.time = "05:00:00";
    r.user = user;
    r.kilobytes = kb;
    r.result = result;
    r.projectInfo = info;
    history_.addSession(r);
  }
  // The "No" cells of the history rows, in page order.
  std::vector<int> rowNumbers() {
    std::vector<int> numbers;
    // The heading row opens with "<tr bgcolor=", so searching for "<tr>" directly followed by a
    // plain cell finds history rows only.
    std::string table = status_.sessionsTable().str();
    for (size_t at = table.find("<tr>" + kCell); at != std::string::npos;
         at = table.find("<tr>" + kCell, at + 1)) {
      // Skips the 4 characters of "<tr>" and the cell tag. atoi then stops at the "<" that closes
      // the cell.
      numbers.push_back(std::atoi(table.c_str() + at + 4 + kCell.size()));
    }
    return numbers;
  }

  std::shared_ptr<FakeSite> site_;
  // The lookup function returns null for every name, so no value from outside reaches a test this
  // way.
  Config config_{[](const char*) -> const char* { return nullptr; }};
  SessionHistory history_;
  // Must stay below config_ and history_: members are initialised in declaration order, and Status
  // is built from both.
  Status status_{config_, history_};
  // A fixed clock, in effect only where a test installs it as sources.now. It makes remaining
  // times exact.
  time_t now_ = 1'800'000'000;
};

TEST_F(StatusTables, ConnectionsAndStoreShowTheSourcesOrAQuestionMark) {
  set("maxOpenConnections", "12");
  set("maxOpenSessions", "4");
  set("maxMBytesPerSession", "700");
  // With no sources installed the current figures are "?", while the configured limits still
  // appear.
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
    // The sizes are kilobytes, shown as whole megabytes rounded down: 5 * 1024 + 1000 = 6120 KB
    // gives 5 MB, and 4096000 KB gives exactly 4000 MB. The first figure, 2, is the project count
    // and is used by both tables.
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
  // Indexed by the numeric writer state. The first two are left empty because free and reserved
  // have cells of their own and are checked separately below.
  const char* states[] = {"",
                          "",
                          "<i18n>blanking CD-RW</i18n> (cdrecord)",
                          "<i18n>creating image</i18n> (mkisofs)",
                          "<i18n>writing</i18n> (cdrecord)",
                          "<i18n>fixating</i18n> (cdrecord)",
                          "<i18n>verifying</i18n>",
                          "<i18n>reading</i18n>"};
  // The markup in the name must come out escaped, as the expected front of the row shows.
  addWriter("device.SIM-0", 4, "SIM <b>Writer</b> 1.0", "CD-R, CD-RW");
  // Entry 0 belongs to the first configured writer. It is a reference, so each change below shows
  // in the next table.
  WriterStatus& entry = WriterStatusTable::instance().entry(0);
  std::string front =
      "<tr>" + cell("4") + cell("SIM &lt;b&gt;Writer&lt;/b&gt; 1.0") + cell("CD-R, CD-RW");

  EXPECT_EQ(status_.writersTable().str(),
            front + cell("<i18n>free</i18n>") + cell("&nbsp;") + "</tr>");

  // 90 seconds before the deadline reads 00:01:30. The user name has to be escaped here too.
  entry.reserve(nullptr, 7, "<script>", "10.0.0.9", now_ + 90);
  EXPECT_EQ(status_.writersTable().str(),
            front + cell("<i18n>reserved</i18n> <i18n>by</i18n> &lt;script&gt;@10.0.0.9") +
                cell("00:01:30") + "</tr>");
  // 3 * 3600 + 61 seconds is 3 hours, 1 minute and 1 second.
  entry.setDeadline(now_ + 3 * 3600 + 61);
  EXPECT_NE(status_.writersTable().indexOf(cell("03:01:01")), -1);
  // A deadline in the past is shown as zero, not as a negative time.
  entry.setDeadline(now_ - 5);
  EXPECT_NE(status_.writersTable().indexOf(cell("00:00:00")), -1);
  set("showUsers", "off");
  // Hiding users drops the "by" part with name and address but keeps the state and the remaining
  // time.
  EXPECT_EQ(status_.writersTable().str(),
            front + cell("<i18n>reserved</i18n>") + cell("00:00:00") + "</tr>");

  // For the working states the last column holds a percentage in place of the remaining time:
  // state 2 shows 20%, state 7 shows 70%.
  for (int state = 2; state <= 7; state++) {
    SCOPED_TRACE(state);
    entry.setState(static_cast<WriterState>(state));
    entry.setPercent(state * 10);
    EXPECT_EQ(
        status_.writersTable().str(),
        front + cell(states[state]) + cell("&nbsp;" + std::to_string(state * 10) + "%") + "</tr>");
  }
  // A number outside the known states must give an empty text. The 70% is left over from the last
  // round of the loop.
  entry.setState(static_cast<WriterState>(9));
  EXPECT_EQ(status_.writersTable().str(), front + cell("") + cell("&nbsp;70%") + "</tr>");
}

TEST_F(StatusTables, WriterRowsFollowTheWriterTable) {
  addWriter("device.A-0", 1, "A", "CD-R");
  addWriter("device.B-1", 2, "B", "DVD-R");
  // Only entry 1 is changed, so the state must turn up in the row of the second writer, B. This
  // ties the index in the status table to the position in the configured list.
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
  // Rows come from the configured writers alone: entry 1 is still set to writing, yet the table is
  // empty.
  config_.setWriters({});
  EXPECT_EQ(status_.writersTable().str(), "");
}

TEST_F(StatusTables, SessionRowsAsThePageShowsThem) {
  const std::string heading =
      "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n<th><i18n>No</i18n></th>"
      "<th><i18n>Date</i18n></th><th><i18n>Time</i18n></th><th><i18n>User</i18n></th>"
      "<th><i18n>Size</i18n></th><th><i18n>Result</i18n></th>";
  // An empty history still yields the heading row.
  EXPECT_EQ(status_.sessionsTable().str(), heading + "\n</tr>\n");

  addSession("alice@10.0.0.1", 1000, "OK");
  // The at signs in "@PORT@" are expected as &#64;, so text typed by a user cannot be taken for a
  // page variable. The project info stays out of the rows until askForProjectInfo is on.
  addSession("<script>@10.0.0.2", 5000, "cdrecord error: no disc", {"a", "b<", "c", "@PORT@"});
  const std::string user =
      "<td align=\"center\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  const std::string size =
      "<td align=\"right\" bgcolor=\"<i18n>colorTableCellBackground</i18n>\" nowrap=\"nowrap\">";
  // Numbers count from the oldest session, but the newest row comes first. 5000 KB is 4.88 MB and
  // is shown as 4 MB.
  std::string second = "<tr>" + cell("2") + cell("20261221") + cell("05:00:00") + user +
                       "&lt;script&gt;&#64;10.0.0.2</td>" + size + "4 MB</td>" +
                       cell("cdrecord error: no disc");
  std::string first = "<tr>" + cell("1") + cell("20261221") + cell("05:00:00") + user +
                      "alice&#64;10.0.0.1</td>" + size + "1000 KB</td>" + cell("OK");
  EXPECT_EQ(status_.sessionsTable().str(),
            heading + "\n</tr>\n" + second + "</tr>\n" + first + "</tr>\n");

  set("askForProjectInfo", "on");
  set("showUsers", "off");
  // Switching the options changes rows already recorded: names turn into "anonymous" and four info
  // columns appear, although the first session holds only dashes there.
  EXPECT_EQ(status_.sessionsTable().str(),
            heading +
                "<th><i18n>Initiator</i18n></th><th><i18n>Addressee</i18n></th>"
                "<th><i18n>Project</i18n></th><th><i18n>Contents</i18n></th>\n</tr>\n" +
                "<tr>" + cell("2") + cell("20261221") + cell("05:00:00") + user +
                "<i18n>anonymous</i18n></td>" + size + "4 MB</td>" +
                cell("cdrecord error: no disc") + cell("a") + cell("b&lt;") + cell("c") +
                cell("&#64;PORT&#64;") + "</tr>\n" + "<tr>" + cell("1") + cell("20261221") +
                cell("05:00:00") + user + "<i18n>anonymous</i18n></td>" + size + "1000 KB</td>" +
                cell("OK") + cell("-") + cell("-") + cell("-") + cell("-") + "</tr>\n");

  // The unit changes just above 1024 KB: 1024 stays in KB, while 1025 becomes 1 MB.
  addSession("bob@h", 1024, "OK");
  addSession("bob@h", 1025, "OK");
  EXPECT_NE(status_.sessionsTable().indexOf(size + "1024 KB</td>"), -1);
  EXPECT_NE(status_.sessionsTable().indexOf(size + "1 MB</td>"), -1);
}

TEST_F(StatusTables, HistoryShowsTheNewestRowsOfTheRing) {
  set("historyLength", "5");
  // Eight sessions with a length of 5 leave numbers 8 down to 4.
  for (int i = 0; i < 8; i++) addSession("u@h", 1, "OK");
  EXPECT_EQ(rowNumbers(), (std::vector<int>{8, 7, 6, 5, 4}));
  set("historyLength", "200");
  // Continues from the eight above to 101 sessions in total. The history keeps 100, so a length of
  // 200 still shows 100 rows, and number 1 has dropped out.
  for (int i = 8; i < 101; i++) addSession("u@h", 1, "OK");
  std::vector<int> numbers = rowNumbers();
  // Has to be an ASSERT, since front() and back() on an empty vector are undefined.
  ASSERT_EQ(numbers.size(), 100u);
  EXPECT_EQ(numbers.front(), 101);
  EXPECT_EQ(numbers.back(), 2);
  set("historyLength", "0");
  EXPECT_TRUE(rowNumbers().empty());
}

TEST_F(StatusTables, StatisticsCountSuccessfulSessionsSinceStartAndInTotal) {
  TempDir logs;
  // The log gives sizes in bytes: 3221225472 is 3 GB. The line whose size is not a number is
  // expected to be skipped altogether.
  logs.file("sessions",
            "20261220 10:00:00 alice@10.0.0.1 00:00:10 00:05:00 3221225472 S OK\n"
            "20261220 11:00:00 bob@10.0.0.2 00:00:10 00:05:00 1073741824 S cdrecord_failed\n"
            "20261220 12:00:00 carol@10.0.0.3 00:00:10 00:05:00 not-a-number S OK\n");
  history_.loadHistory(logs.path());
  addSession("dave@10.0.0.4", 2 * 1024 * 1024, "OK");
  addSession("erin@10.0.0.5", 9 * 1024 * 1024, "write error");
  // Since start only dave counts, with 2 GB. The total adds alice's 3 GB from the log, giving 2
  // sessions and 5 GB. Failed sessions count in neither column.
  EXPECT_EQ(status_.statisticsTable().str(),
            "<tr>" + cell("<i18n>Sessions</i18n>") + cell("1") + cell("2") + "</tr>\n" + "<tr>" +
                cell("<i18n>GB written</i18n>") + cell("2") + cell("5") + "</tr>\n");
  // Two usable log lines plus two new sessions make four rows. Failed ones are listed even though
  // the statistics leave them out.
  std::vector<int> numbers = rowNumbers();
  EXPECT_EQ(numbers, (std::vector<int>{4, 3, 2, 1}));
  // The log writes the result as one word, "cdrecord_failed", and the page shows the underscore as
  // a blank.
  EXPECT_NE(status_.sessionsTable().indexOf(cell("cdrecord failed")), -1);
}

TEST_F(StatusTables, WriterRowsDuringReloadsAreWholeTables) {
  // One thread replaces the writer table again and again, as reloads do, while pages are built.
  addWriter("device.A-0", 1, "A", "CD-R");
  addWriter("device.B-1", 2, "B", "CD-R");
  addWriter("device.C-2", 3, "C", "CD-R");
  std::vector<WriterConfig> three = config_.writers();
  std::vector<WriterConfig> one(three.begin(), three.begin() + 1);
  std::atomic<bool> stop{false};
  // Even rounds set three writers and odd rounds set one, so these are the only row counts a page
  // may show.
  std::thread reloads([&] {
    for (int i = 0; !stop; i++) config_.setWriters(i % 2 ? one : three);
  });
  // Counts are collected and checked only after the join. Leaving the test while the thread is
  // still joinable would end the whole program.
  std::set<int> counts;
  for (int i = 0; i < 2000; i++) {
    std::string table = status_.writersTable().str();
    int rows = 0;
    for (size_t at = table.find("<tr>"); at != std::string::npos; at = table.find("<tr>", at + 1)) {
      rows++;
    }
    counts.insert(rows);
  }
  stop = true;
  reloads.join();
  // Any other count, such as 2, would mean a page was built from a list that changed halfway.
  for (int rows : counts) EXPECT_TRUE(rows == 1 || rows == 3) << rows;
}

TEST_F(StatusTables, AboutPageIsAWholeDocument) {
  // With a directory that does not exist, the page must be complete without any file from the web
  // directory.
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

// A usable Host value keeps its name but loses its port, which is replaced by the main port.
// Anything else falls back to the server's own name: an empty value, a path, a line break that
// would start another header, an empty label, a port that is missing or not a number, a user part
// or a bracketed address.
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
  // The whole request waits in the socket buffer before serve() runs, so a single thread can play
  // both client and server.
  ASSERT_EQ(write(fds[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  StatusServer::Options options;
  options.mainPort = [] { return 12411; };
  StatusServer server(options);
  {
    // The inner block destroys the socket before the answer is read. The loop below ends only when
    // the server's end is closed, and otherwise this thread would block in read(). The closing
    // limits are zero because the client does nothing until the block is left.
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
  // The Host port 9999 gives way to 12411 from mainPort, and the requested path to /status.html.
  EXPECT_NE(answer.find("Location: http://cd.example.org:12411/status.html\r\n"), std::string::npos)
      << answer;
}

}  // namespace
}  // namespace vz::test
