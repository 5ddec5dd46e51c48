// The status page, the status port and the configuration editor of a running daemon, over HTTP:
// filled tables, the redirect and its Host rule, the status port following a reload, the editor's
// round trip through the file, the reload that waits for the last client, and posts the editor
// must refuse.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <thread>

#include "support/DaemonFixture.h"
#include "support/HttpClient.h"

namespace vz::test {
namespace {

using Clock = std::chrono::steady_clock;

// Runs a real daemon and checks it from outside: through its HTTP pages, its configuration file
// and its output. A test first adds its configuration lines, then calls start(), which also
// fetches the password that every accepted editor post must carry. Pages are then read with get()
// and changed with post(), and config() shows what reached the file. A saved change takes effect
// only through a reload, which waits while a LineClient is connected, so the lifetime of such
// clients steers several tests and the checks after a reload poll up to a deadline.
class StatusEditor : public ::testing::Test {
 protected:
  // Returns void because the ASSERT macros need that. Configuration lines are added before this
  // call in the tests, so that the daemon comes up with them.
  void start() {
    ASSERT_TRUE(daemon_.start()) << daemon_.failure();
    // The first password the daemon made up, kept for the administrator beside the hash.
    password_ = readFile(daemon_.configDir() + "/firstPassword");
    while (!password_.empty() && password_.back() == '\n') password_.pop_back();
    // regex_match compares the whole string, so a newline left at the end would fail here. Eight
    // capital letters also need no percent-encoding, which lets the tests paste password_ straight
    // into form bodies.
    ASSERT_TRUE(std::regex_match(password_, std::regex("[A-Z]{8}"))) << password_;
  }
  // Each header passed in must bring its own CR LF, as in "Accept-Language: de\r\n"; the empty
  // line that ends the request is added here.
  std::string get(const std::string& path, const std::string& headers = "") {
    return httpExchange(daemon_.port(), "GET " + path + " HTTP/1.0\r\n" + headers + "\r\n");
  }
  // The body goes out exactly as given, so callers percent-encode it themselves. Content-Length
  // counts its bytes, which keeps bodies with raw non-text bytes whole.
  std::string post(const std::string& path, const std::string& body,
                   const std::string& type = "application/x-www-form-urlencoded") {
    return httpExchange(daemon_.port(), "POST " + path + " HTTP/1.0\r\nContent-Type: " + type +
                                            "\r\nContent-Length: " + std::to_string(body.size()) +
                                            "\r\n\r\n" + body);
  }
  // Reads the file anew on each call, so two calls around a post show whether the daemon wrote to
  // it.
  std::string config() const { return readFile(daemon_.configFile()); }
  // Waits until the status page contains text.
  bool statusShows(const std::string& text) {
    auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
      if (bodyOf(get("/status.html")).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  DaemonFixture daemon_;
  std::string password_;
};

TEST_F(StatusEditor, StatusPageShowsEveryTableFilledAndTranslated) {
  daemon_.addConfig("maxOpenConnections = 7");
  // Sessions of an earlier run, one of a user whose name is markup.
  std::ofstream(daemon_.logDir() + "/sessions")
      << "20261220 10:00:00 <script>alert(1)</script>@10.0.0.1 00:00:10 00:05:00 3221225472 S OK\n"
      << "20261220 11:00:00 bob@10.0.0.2 00:00:10 00:05:00 1048576 S write_error\n";
  start();
  // This open connection is the 1 expected in the Connections row, beside the limit of 7. The
  // request that fetches the page must not be counted.
  LineClient client = daemon_.connectClient();
  std::string page = bodyOf(get("/status.html"));
  EXPECT_EQ(page.find("<!--"), std::string::npos) << "every marker filled";
  EXPECT_EQ(page.find("<i18n>"), std::string::npos);
  std::string cellStart = "<td bgcolor=\"#FFFFFF\">";
  EXPECT_NE(page.find(cellStart + "Connections</td>" + cellStart + "1</td>" + cellStart + "7</td>"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("MB per project"), std::string::npos);
  EXPECT_NE(page.find(cellStart + "free</td>" + cellStart + "&nbsp;</td></tr>"), std::string::npos)
      << page;
  // The history: newest first, the name as text, the failed session not counted.
  size_t bob = page.find("bob&#64;10.0.0.2");
  // The angle brackets and the @ must arrive as character references, so a browser shows the name
  // instead of running it.
  size_t script = page.find("&lt;script&gt;alert(1)&lt;/script&gt;&#64;10.0.0.1");
  EXPECT_NE(bob, std::string::npos) << page;
  EXPECT_NE(script, std::string::npos) << page;
  EXPECT_LT(bob, script);
  EXPECT_EQ(page.find("<script>"), std::string::npos);
  // The history file separates its fields by spaces and therefore holds write_error; the page
  // shows it with a space.
  EXPECT_NE(page.find(cellStart + "write error</td>"), std::string::npos);
  // The successful session wrote 3221225472 bytes, which is 3 * 1073741824, hence the 3 in the
  // last cell.
  EXPECT_NE(page.find(cellStart + "GB written</td>" + cellStart + "0</td>" + cellStart + "3</td>"),
            std::string::npos)
      << page;

  std::string german = bodyOf(get("/status.html", "Accept-Language: de\r\n"));
  EXPECT_EQ(german.find("<!--"), std::string::npos);
  EXPECT_EQ(german.find(">free<"), std::string::npos) << "translated";

  std::string about = bodyOf(get("/about.html"));
  EXPECT_NE(about.find("<h2 align=\"center\">Vedizodez 2.6.94b</h2>"), std::string::npos) << about;
  EXPECT_NE(about.find("href=\"/default.css\""), std::string::npos) << "the site's head part";
}

TEST_F(StatusEditor, StatusPortRedirectsByPlainHostsOnly) {
  int statusPort = DaemonFixture::freePort();
  daemon_.addConfig("statusPortNo = " + std::to_string(statusPort));
  start();
  std::string answer;
  // The status port may open a little after start() returns, so the request is repeated until
  // something that looks like HTTP comes back.
  auto deadline = Clock::now() + std::chrono::seconds(15);
  do {
    answer = httpExchange(statusPort, "GET / HTTP/1.0\r\nHost: cd.example.org:4242\r\n\r\n");
    if (answer.starts_with("HTTP/")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (Clock::now() < deadline);
  std::string port = std::to_string(daemon_.port());
  EXPECT_EQ(statusLine(answer), "HTTP/1.0 301 Moved Permanently");
  // The host name is taken from the request but its port 4242 is not: the redirect names the port
  // the daemon itself serves.
  EXPECT_NE(answer.find("Location: http://cd.example.org:" + port + "/status.html\r\n"),
            std::string::npos)
      << answer;

  // A Host value with a slash is no plain host name. The redirect must then carry the server's own
  // name, which the pattern below captures.
  answer = httpExchange(statusPort, "GET / HTTP/1.0\r\nHost: evil.example/phish\r\n\r\n");
  EXPECT_EQ(answer.find("evil"), std::string::npos) << answer;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      answer, m, std::regex("Location: http://([^:/]+):" + port + "/status.html\r\n")))
      << answer;
  // The match refers into answer, which the next request overwrites, so the name is copied out
  // first.
  const std::string ownName = m[1].str();
  answer = httpExchange(statusPort, "GET / HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("Location: http://" + ownName + ":" + port + "/status.html\r\n"),
            std::string::npos)
      << "no Host: the server's own name";
}

TEST_F(StatusEditor, AReloadMovesTheStatusPortOrClosesIt) {
  const std::string request = "GET / HTTP/1.0\r\nHost: cd.example.org\r\n\r\n";
  // Waits until port answers with the redirect (open) or refuses connections (not open).
  auto becomes = [&](int port, bool open) {
    for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
      std::string answer = httpExchange(port, request);
      // Any other answer, such as an empty one, counts for neither state and leads to another try.
      if (open ? statusLine(answer) == "HTTP/1.0 301 Moved Permanently" : answer == "no connection")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  };
  // The administrator changes the line in the file; saving any editor page reloads, at once
  // while no client is connected.
  bool showUsers = true;
  auto moveTo = [&](int port) {
    // The pattern allows for spaces around the equals sign or none, because the editor writes its
    // lines without them. It also matches the value 0, so a closed port can be opened again by the
    // same call.
    std::string text = std::regex_replace(config(), std::regex("statusPortNo *= *[0-9]+"),
                                          "statusPortNo = " + std::to_string(port));
    std::ofstream(daemon_.configFile(), std::ios::trunc) << text;
    // The calls post off, on and off in turn, so each post changes a value against the one before.
    showUsers = !showUsers;
    post("/config/options.html",
         std::string("showUsers=") + (showUsers ? "on" : "off") + "&password=" + password_);
  };
  int first = DaemonFixture::freePort();
  daemon_.addConfig("statusPortNo = " + std::to_string(first));
  start();
  ASSERT_TRUE(becomes(first, true));

  // The two ports must differ, or the check that the old one closes could not hold while the new
  // one is open.
  int second = DaemonFixture::freePort();
  while (second == first) second = DaemonFixture::freePort();
  moveTo(second);
  EXPECT_TRUE(becomes(second, true));
  EXPECT_TRUE(becomes(first, false)) << "the old port is let go of";
  moveTo(0);
  EXPECT_TRUE(becomes(second, false)) << "0 closes the status port";
  moveTo(first);
  EXPECT_TRUE(becomes(first, true)) << "a port where there was none opens it";
  EXPECT_TRUE(daemon_.waitForOutput("Config::reload() started"));
}

TEST_F(StatusEditor, EditorSavesThroughTheFileAndReloadsWhenTheLastClientLeaves) {
  daemon_.addConfig("# kept comment");
  daemon_.addConfig("#historyLength = 10");
  start();
  std::string page = bodyOf(get("/config/options.html"));
  EXPECT_NE(page.find("<input type=\"checkbox\" name=\"showUsers\" value=\"on\" "
                      "checked=\"checked\"> showUsers"),
            std::string::npos)
      << page;
  EXPECT_EQ(page.find("<!-- "), std::string::npos) << page;
  std::string writers = bodyOf(get("/config/writers.html"));
  EXPECT_NE(writers.find("<option value=\"0\">-</option><option"), std::string::npos) << writers;

  {
    // Connected until the end of this block, which holds back the reload; leaving the block closes
    // the connection and lets it run.
    LineClient client = daemon_.connectClient();
    std::string answer =
        post("/config/options.html",
             "showUsers=off&maxOpenConnections=6&historyLength=20&password=" + password_);
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_NE(bodyOf(answer).find("Reload config pending"), std::string::npos);
    std::string saved = config();
    EXPECT_NE(saved.find("\n# kept comment\n"), std::string::npos) << saved;
    // The line breaks on both sides make this match a whole line, so neither a commented line nor
    // a longer value can pass for it.
    EXPECT_NE(saved.find("\nshowUsers=off\n"), std::string::npos) << saved;
    EXPECT_NE(saved.find("\nhistoryLength=20\n"), std::string::npos) << "example line replaced";
    EXPECT_EQ(saved.find("#historyLength"), std::string::npos) << saved;
    EXPECT_EQ(saved.find(password_), std::string::npos);
    // Not in force while the client is connected.
    EXPECT_NE(bodyOf(get("/status.html")).find("<td bgcolor=\"#FFFFFF\">10</td></tr>"),
              std::string::npos);
  }
  // The limit shown goes from 10 to the posted 6 only now that the client is gone.
  EXPECT_TRUE(statusShows("<td bgcolor=\"#FFFFFF\">6</td></tr>"));
  EXPECT_EQ(bodyOf(get("/status.html")).find("Reload config pending"), std::string::npos);
  EXPECT_EQ(daemon_.output().find(password_), std::string::npos) << "never logged";
}

TEST_F(StatusEditor, EditorRefusesBadPosts) {
  start();
  std::string before = config();
  // Each body holds the right password and a valid showUsers=off beside its bad field. An
  // unchanged file therefore shows that one bad field refuses the whole post. In the first, %0A
  // decodes to a line break, so the value would add a line portNo=1 to the file if it were written
  // as it is. The content types vary, though the bodies are all written as form fields.
  struct {
    std::string body;
    std::string type;
  } cases[] = {
      {"showUsers=off&password=" + password_ + "&cdrecordArgs=x%0AportNo%3D1",
       "application/x-www-form-urlencoded"},
      {"showUsers=off&password=" + password_ + "&cdrecordArgs=a%00b", "text/plain"},
      {"showUsers=off&password=" + password_ + "&cdrecordArgs=" + std::string(2000, 'a'),
       "application/x-www-form-urlencoded"},
      {"showUsers=off&password=" + password_ + "&historyLength=\x01\xff\xfe",
       "application/octet-stream"},
      {"showUsers=off&password=" + password_ + "&newPassword=a&newPassword2=b",
       "multipart/form-data"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    std::string answer = post("/config/options.html", c.body, c.type);
    // A refused post is still answered with 200, so only the file tells whether anything was
    // saved.
    EXPECT_EQ(statusLine(answer), "HTTP/1.0 200 OK");
    EXPECT_EQ(config(), before);
  }
  // The message about the two differing new passwords is still there when another page is fetched
  // by a separate request.
  EXPECT_NE(bodyOf(get("/config/index.html")).find("Do not match"), std::string::npos)
      << "shown beside the password fields";
  EXPECT_TRUE(daemon_.waitForOutput("cdrecordArgs: a value must not contain a line break"));
  // 65537 bytes, one more than 64 KiB: refused by status, unlike the bad fields above.
  EXPECT_EQ(statusLine(post("/config/options.html", std::string(64 * 1024 + 1, 'x'))),
            "HTTP/1.0 501 Not Implemented");

  // A post without the password, and a wrong one: nothing saved, and that address waits a
  // second for its next check.
  EXPECT_NE(bodyOf(post("/config/options.html", "showUsers=off")).find("Invalid password"),
            std::string::npos);
  // Longer than the pause of one second, so that the next post has its password checked and is not
  // turned away for coming too early.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_NE(bodyOf(post("/config/options.html", "password=guess")).find("Invalid password"),
            std::string::npos);
  // Sent straight after the wrong guess. The same post succeeds below once the pause is over, so
  // only its timing can have refused it here.
  post("/config/options.html", "showUsers=off&password=" + password_);
  EXPECT_EQ(config(), before) << "right password within the pause";
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  post("/config/options.html", "showUsers=off&password=" + password_);
  EXPECT_NE(config().find("\nshowUsers=off\n"), std::string::npos);
  EXPECT_EQ(daemon_.output().find("guess"), std::string::npos);
}

TEST_F(StatusEditor, SupportPageShowsTheLogToThePasswordOnly) {
  start();
  std::string shown = bodyOf(post("/config/support.html", "password=" + password_));
  // This line serves as the mark of the log. No reload was asked for, so it comes from the
  // daemon's start.
  EXPECT_NE(shown.find("Config::reload() started"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Invalid password"), std::string::npos);

  // A wrong password is answered with the support page again, which says why the log is not
  // shown.
  std::string refused = bodyOf(post("/config/support.html", "password=guess"));
  EXPECT_NE(refused.find("name=\"password\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("Invalid password"), std::string::npos) << refused;
  EXPECT_EQ(refused.find("Config::reload() started"), std::string::npos);
}

TEST_F(StatusEditor, AReloadGivesTheSpoolStoreItsNewQuota) {
  daemon_.addConfig("maxMBytesPerSession = 1");
  start();
  // 1048577 bytes: one byte over the first quota of 1 MB and well within the later 5 MB, so the
  // same upload shows both.
  const std::string big(1024 * 1024 + 1, 'b');
  // Uses EXPECT because the lambda returns a value, which ASSERT does not allow. The reply to the
  // upload is left to the caller to judge.
  auto uploadBig = [&](LineClient& c) {
    EXPECT_EQ(c.command("newSession"), std::vector<std::string>{"OK "});
    return putFile(c, "big", big);
  };
  {
    LineClient client = daemon_.connectClient();
    EXPECT_EQ(uploadBig(client), std::vector<std::string>{"ERR session to big"});
    std::string answer = post("/config/cache.html", "maxMBytesPerSession=5&password=" + password_);
    EXPECT_NE(bodyOf(answer).find("Reload config pending"), std::string::npos);
  }
  // The reload runs when the last client leaves; from then on new sessions live in a store
  // built with the new quota. The reload checks the tools and writers again, which a loaded
  // machine takes its time over: the store it builds logs its figures, the second time here.
  auto storesBuilt = [&] {
    // Counts how often the figures occur in the whole output so far: 1 after the start, 2 once the
    // reload has built its store.
    std::string log = daemon_.output();
    int n = 0;
    for (size_t at = log.find("sessionsTotal="); at != std::string::npos;
         at = log.find("sessionsTotal=", at + 1)) {
      n++;
    }
    return n;
  };
  for (auto deadline = Clock::now() + std::chrono::seconds(60);
       storesBuilt() < 2 && Clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GE(storesBuilt(), 2) << "the reload built no new store";
  std::vector<std::string> reply;
  // Each try takes a new connection and a new session, since a session opened earlier could still
  // be under the old quota. The last reply is kept for the check after the loop.
  for (auto deadline = Clock::now() + std::chrono::seconds(20); Clock::now() < deadline;) {
    LineClient client = daemon_.connectClient();
    reply = uploadBig(client);
    if (reply == std::vector<std::string>{"OK file stored"}) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(reply, std::vector<std::string>{"OK file stored"});
}

}  // namespace
}  // namespace vz::test
