/*
 * Sends whole requests through PageServer::serve() over a temporary document directory and
 * compares the pages that come out. A test writes files and sets fields of the FakeSite; get()
 * then parses a head, serves it to a Wire and returns all bytes, and page() reduces them to the
 * body. The installed site, LaunchArguments and MarkerBuilders outlive a single test, so the
 * fixture sets or clears them around each one. The tests at the end work on single pieces without
 * the fixture: waiting launch requests, text replacement and dictionary look-up.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "WebFixture.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "support/Thrown.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageServer.h"

namespace vz {
namespace {

using test::bodyOf;
using test::FakeSite;
using test::headOf;
using test::TempDir;
using test::Wire;

class PageServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSite>();
    site_->httpDir_ = dir_.path();
    installSite(site_);
    // Arguments captured by an earlier test would otherwise be put into a page served to the same
    // peer here.
    LaunchArguments::instance().clear();
  }
  void TearDown() override {
    // A null builder takes the entry away. Left in place, it would fill markers that other tests
    // expect to find unchanged in the page.
    for (const char* key :
         {"about", "status.connects", "status.writers", "config", "config.writers"}) {
      MarkerBuilders::instance().set(key, nullptr);
    }
    MarkerBuilders::instance().setWidgetBuilder(nullptr);
    // A test may install clock functions that refer to its own local variables. These are gone by
    // now, so the functions must not stay behind.
    LaunchArguments::instance().setTiming(LaunchArguments::Timing());
  }

  // The whole answer to a request head, served for peer.
  std::string get(const std::string& head, const String& peer = "127.0.0.1", bool withLog = false,
                  bool asConfigPage = false) {
    // An exception from serve() goes straight to the test, and whatever had been written is lost
    // with the Wire. The peer matters for launch arguments, which are kept by address.
    HTTPRequest request = test::parseHead(head);
    Wire wire;
    PageServer::serve(peer, request, wire.writer(), withLog, asConfigPage);
    return wire.take();
  }
  // Each line in headers needs its own CR LF, as only the blank line that ends the head is added
  // here.
  std::string page(const std::string& path, const std::string& headers = "") {
    return bodyOf(get("GET " + path + " HTTP/1.0\r\n" + headers + "\r\n"));
  }

  std::shared_ptr<FakeSite> site_;
  TempDir dir_;
};

TEST_F(PageServerTest, PlainFilesAndRedirects) {
  dir_.file("docs/readme.txt", "hello");
  dir_.file("sub/index.html", "<p>sub</p>");
  // A directory asked for without its final slash is redirected to the name with one; otherwise a
  // browser would resolve relative links against the parent directory.
  std::string answer = get("GET /docs HTTP/1.0\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 301 Moved Permanently");
  EXPECT_NE(answer.find("\r\nLocation: /docs/\r\n"), std::string::npos);

  EXPECT_EQ(page("/docs/readme.txt"), "hello");
  EXPECT_EQ(page("/sub/"), "<p>sub</p>");

  answer = get("GET /Pelmora/doc/guide.html HTTP/1.0\r\n\r\n");
  EXPECT_NE(answer.find("\r\nLocation: http://localhost/Pelmora/doc/guide.html\r\n"),
            std::string::npos);

  // A missing file leaves serve() as an exception, so a 404 answer is up to the caller.
  try {
    get("GET /missing.png HTTP/1.0\r\n\r\n");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "Cannot open " + dir_.path() + "/missing.png");
  }
}

TEST_F(PageServerTest, NotModifiedFileAndHeadRequest) {
  dir_.file("pic.png", "PNGDATA");
  dir_.touch("pic.png", 784111777);
  std::string answer =
      get("GET /pic.png HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.0 304 Not Modified");
  EXPECT_EQ(answer.find("Content-Length"), std::string::npos);
  EXPECT_EQ(answer.find("Last-Modified"), std::string::npos);

  dir_.file("index.html", "<html><body>x</body></html>");
  std::string full = get("GET /index.html HTTP/1.0\r\n\r\n");
  std::string head = get("HEAD /index.html HTTP/1.0\r\n\r\n");
  // A HEAD answer has to equal the head of the GET answer byte for byte, including the
  // Content-Length of the body it leaves out.
  EXPECT_EQ(head, headOf(full));
  EXPECT_NE(head.find("Content-Type: text/html\r\n"), std::string::npos);
}

TEST_F(PageServerTest, StatusPageIsTheHomePageWithoutIndex) {
  dir_.file("status.html", "<html>No. @STATUSNO@ <!-- connects --></html>");
  // The counter belongs to the process and other tests raise it too, so the expected numbers are
  // relative to its value here: the first page shows before + 1, the second before + 2.
  int before = PageServer::statusPagesServed();
  std::string body = page("/");
  EXPECT_EQ(body, "<html>No. " + std::to_string(before + 1) + " <!-- connects --></html>");

  MarkerBuilders::instance().set("status.connects", [](const String&) { return String("<tr/>"); });
  body = page("/status.html");
  EXPECT_EQ(body, "<html>No. " + std::to_string(before + 2) + " <tr/></html>");
}

TEST_F(PageServerTest, StatusPageRequestsReloadWhenConfigurationIsInError) {
  dir_.file("status.html", "<html></html>");
  // The threshold lies between 99 and 100: the first page asks for no reload, the second for one.
  site_->errorSeverity_ = 99;
  page("/status.html");
  EXPECT_EQ(site_->reloads_, 0);
  site_->errorSeverity_ = 100;
  page("/status.html");
  EXPECT_EQ(site_->reloads_, 1);
}

TEST_F(PageServerTest, RefreshIntervalAndHostVariables) {
  dir_.file("status.html", "<html><head><title>s</title></head>@SERVER@:@PORT@</html>");
  // The interval becomes a Refresh tag right after <head>, and its URL repeats the query so that
  // the reloaded page refreshes again. The port does not depend on the request, as the page
  // without a Host header below shows it too.
  std::string body = page("/status.html?interval=30", "Host: burner:12411\r\n");
  EXPECT_EQ(body,
            "<html><head>\n<meta http-equiv=\"Refresh\" content=\"30; "
            "url=http://burner:12411/status.html?interval=30\"><title>s</title></head>"
            "burner:12411</html>");
  // Without a Host header @SERVER@ stays.
  EXPECT_EQ(page("/status.html"), "<html><head><title>s</title></head>@SERVER@:12411</html>");
  // The host is the peer's word: it cannot add markup to the page.
  dir_.file("h.html", "<a href=\"http://@SERVER@/\">");
  EXPECT_EQ(page("/h.html", "Host: x\"><script>'&\r\n"),
            "<a href=\"http://x&quot;&gt;&lt;script&gt;&#39;&amp;/\">");
}

TEST_F(PageServerTest, PartsWrapThePage) {
  dir_.file("head", "<head><link href=\"/default.css\">");
  dir_.file("header", "<body><h1>@PRODUCT@ @VERSION@</h1>");
  dir_.file("footer", "<p>end</p></body>");
  dir_.file("p.html", "<html><head></head><body>text</body></html>");
  site_->css_ = "/site.css";
  // The part "head" takes the place of <head>, "header" that of <body> and "footer" that of
  // </body>. Variables and the style sheet name are replaced after the parts are in, since
  // "@PRODUCT@" and "/default.css" occur only there.
  EXPECT_EQ(page("/p.html"),
            "<html><head><link href=\"/site.css\"></head><body><h1>Vedizodez 2.6.94b</h1>"
            "text<p>end</p></body></html>");

  site_->errorMessage_ = "Bad thing";
  site_->errorSeverity_ = 100;
  site_->errorHelp_ = "/config/error/x.html";
  std::string body = page("/p.html");
  EXPECT_NE(body.find("<table bgcolor=#FF8080 cellspacing=5 width=\"100%\">\n"
                      "<tr><td><b>Server Configuration Error</b></td></tr>\n"
                      "<tr><td>Bad thing&nbsp;&nbsp;<a href=\"/config/error/x.html\">Solve..."
                      "</a></td></tr>\n</table>\n<br>\n"),
            std::string::npos)
      << body;
  // Severity 100 gave an error box, 50 gives a warning. The help text is now no page path, so the
  // link leads to the general help page instead.
  site_->errorSeverity_ = 50;
  site_->errorHelp_ = "a hint";
  body = page("/p.html");
  EXPECT_NE(body.find("Server Configuration Warning"), std::string::npos);
  EXPECT_NE(body.find("<a href=\"/config/error/help.html\">"), std::string::npos);
}

TEST_F(PageServerTest, TranslationAndLanguageChoice) {
  // Each text is looked up from the most specific dictionary to the most general. Name is found in
  // messages_de_DE, Size only in messages_de, and Other only in messages, where a backslash at the
  // line end joins the next line to the value.
  dir_.file("index.html", "<body><i18n>Name</i18n>|<i18n>Size</i18n>|<i18n>Other</i18n></body>");
  dir_.file("messages_de_DE", "Name = Name-DE\n");
  dir_.file("messages_de", "Size=Groesse\nName=Name-de\n");
  dir_.file("messages", "Other   =  Anderes \\\nzweite Zeile\nSize = Size\n");
  // No German variant of index.html: the page itself, translated by the German dictionaries.
  EXPECT_EQ(page("/index.html", "Accept-Language: de-de, de;q=0.8, en;q=0.5\r\n"),
            "<body>Name-DE|Groesse|Anderes zweite Zeile</body>");
  // An English browser stops at messages_en (absent) and uses messages only.
  EXPECT_EQ(page("/index.html", "Accept-Language: en, de\r\n"),
            "<body>Name|Size|Anderes zweite Zeile</body>");

  // With a German file present, that file is sent in place of the translated original.
  // "/index_en.html" does not exist on disk and is answered with index.html, which gives links a
  // way to ask for the original.
  dir_.file("index_de.html", "<body>deutsch</body>");
  EXPECT_EQ(page("/index.html", "Accept-Language: de\r\n"), "<body>deutsch</body>");
  EXPECT_EQ(page("/index_en.html"), "<body>Name|Size|Anderes zweite Zeile</body>");
}

TEST_F(PageServerTest, OutdatedTranslationShowsTheBox) {
  dir_.file("header", "<body>");
  dir_.file("index.html", "<body>english</body>");
  dir_.file("index_fr.html", "<body>francais</body>");
  // The original is newer than its translation, which brings up the box. Later the translation is
  // set one second past the original, and the box has to go.
  dir_.touch("index.html", 2000000000);
  dir_.touch("index_fr.html", 1000000000);
  std::string body = page("/index.html", "Accept-Language: fr\r\n");
  EXPECT_NE(body.find("Translation outdated. Compare with the <a href=\"/index_en.html\">original"),
            std::string::npos)
      << body;
  dir_.touch("index_fr.html", 2000000001);
  body = page("/index.html", "Accept-Language: fr\r\n");
  EXPECT_EQ(body, "<body>francais</body>");
}

TEST_F(PageServerTest, DirectoryListing) {
  // The directory has no index.html, so toc.html serves as its page and the marker in it becomes
  // the listing. The listing leaves out toc.html itself.
  dir_.file("files/toc.html", "<!-- directory -->");
  dir_.file("files/b.iso", "12345");
  dir_.file("files/a dir/x", "");
  dir_.touch("files/b.iso", 1000000000);
  setenv("TZ", "UTC", 1);
  tzset();
  std::string body = page("/files/");
  EXPECT_EQ(body.substr(0, body.find("<tr><td>")),
            "<h1>Directory /files/</h1>\n<table>\n<tr><th>Name</th><th>Size</th><th>Date</th>"
            "</tr>\n");
  size_t dotdot = body.find("<a href=\"../\">../</a>");
  size_t adir = body.find("<a href=\"a dir/\">a dir/</a>");
  size_t iso = body.find(
      "<tr><td><a href=\"b.iso\">b.iso</a></td><td align=\"right\">5</td><td align=\"right\">"
      "20010909 01:46:40</td></tr>\n");
  EXPECT_NE(dotdot, std::string::npos) << body;
  EXPECT_LT(dotdot, adir);
  EXPECT_LT(adir, iso);
  // npos is the largest size_t, so a missing file row would pass the order check above; this check
  // catches it.
  EXPECT_NE(iso, std::string::npos) << body;
  EXPECT_EQ(body.find("toc.html"), std::string::npos);
  EXPECT_EQ(body.find("\">./<"), std::string::npos);
}

TEST_F(PageServerTest, PerHostDocumentRoots) {
  dir_.file("index.html", "main");
  dir_.file("cd.example.org/index.html", "per host");
  dir_.file("secret.txt", "not for hosts");
  // The port is cut from the Host header, and the rest names a subdirectory that serves as
  // document root. A host without such a directory gets the main one.
  EXPECT_EQ(page("/index.html", "Host: cd.example.org:80\r\n"), "per host");
  EXPECT_EQ(page("/index.html", "Host: other.example.org\r\n"), "main");
  struct {
    const char* host;
    bool plain;
  } cases[] = {
      {"cd.example.org", true}, {"a-b.c1", true},  {"", false},     {"..", false}, {"a..b", false},
      {"a/b", false},           {"%2e%2e", false}, {"x\\y", false}, {"x_y", false}};
  // The host name becomes part of a file path, so only letters, digits, single dots and hyphens
  // pass. Empty names, "..", slashes, backslashes and percent signs are refused, and so is an
  // underscore.
  for (auto& c : cases) EXPECT_EQ(PageServer::isPlainHostName(c.host), c.plain) << c.host;
}

TEST_F(PageServerTest, ConfigurationPages) {
  // The menu and write box come from files beside the page, and the write box is translated as
  // well. Markers without a builder stay as they are. The bracketed part of the error message
  // turns into a table.
  dir_.file("config/menu", "<ul>menu</ul>");
  dir_.file("config/writeBox", "<i18n>Save</i18n>");
  dir_.file("config/a.html",
            "<!-- menu -->|@GROUP@/@USER@|@maxCopies@|@spoolDir@|<!-- writers -->|"
            "<!-- writeBox -->|<!-- simulation -->|<!-- SELECTverify -->|<!-- log -->|"
            "<!-- firstErrorHelp -->");
  site_->errorMessage_ = "see [help]";
  EXPECT_EQ(page("/config/a.html"),
            "<ul>menu</ul>|vyngroup/vynuser|10|/var/spool/vz|<!-- writers -->|Save|"
            "<!-- simulation -->|<!-- SELECTverify -->|<!-- log -->|see \n<table "
            "bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\nhelp\n</tr></td></table>\n");

  MarkerBuilders::instance().set("config.writers", [](const String&) { return String("W"); });
  MarkerBuilders::instance().setWidgetBuilder([](const String& name) {
    // Thrown at the "log" marker, after simulation and SELECTverify have been filled. The error
    // help is still replaced, so it does not depend on the widget step that was cut short.
    if (name == "log") throw Exception("log does not exist");
    return "[" + name + "]";
  });
  // A widget error ends the marker replacement, the page still goes out.
  EXPECT_EQ(page("/config/a.html"),
            "<ul>menu</ul>|vyngroup/vynuser|10|/var/spool/vz|W|Save|[simulation]|[SELECTverify]|"
            "<!-- log -->|see \n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n"
            "help\n</tr></td></table>\n");

  // An item variable that names no item is an error of the page.
  dir_.file("config/bad.html", "@noSuchItem@");
  EXPECT_THROW(page("/config/bad.html"), Exception);
  // Pairs of "@" farther apart are left alone.
  dir_.file("config/far.html", "mail me@example.org and someone@example.org");
  EXPECT_EQ(page("/config/far.html"), "mail me@example.org and someone@example.org");
  // Outside "/config/" the substitutions apply only when asked for.
  dir_.file("support.html", "@USER@");
  EXPECT_EQ(page("/support.html"), "@USER@");
  // The last argument asks for the configuration substitutions, which is why @USER@ is filled here
  // but stayed as it was in the GET above.
  EXPECT_EQ(bodyOf(get("POST /support.html HTTP/1.0\r\n\r\n", "1.2.3.4", false, true)), "vynuser");
}

TEST_F(PageServerTest, LogLinesAreShownAsText) {
  TempDir logDir;
  Log& log = Log::instance();
  log.setLogDir(logDir.path().c_str());
  log.open(false);
  log.setSupportForm(true);
  // The result is dropped: the call is there to empty the memory log, so that the page shows only
  // lines from this test.
  log.takeMemoryLog();
  // Makes a marker that slips through visible, since it would appear as "[SELECTverify]" in the
  // page.
  MarkerBuilders::instance().setWidgetBuilder([](const String& name) { return "[" + name + "]"; });
  dir_.file("support.html", "<div class=\"log\"><!-- log --></div>");
  // Request paths reach the log as the peer sent them: markup, form markers, item variables.
  vz::log(1, "GET /<script>x</script>&@noSuchItem@ <!-- SELECTverify --> HTTP/1.0");
  std::string body = bodyOf(get("POST /support.html HTTP/1.0\r\n\r\n", "1.2.3.4", true, true));
  log.setSupportForm(false);
  // Besides the markup characters, "@" is written as "&#64;". An unescaped @noSuchItem@ would be
  // looked up as an item and end the page with an exception, as on the page config/bad.html.
  EXPECT_NE(body.find("GET /&lt;script&gt;x&lt;/script&gt;&amp;&#64;noSuchItem&#64; "
                      "&lt;!-- SELECTverify --&gt; HTTP/1.0\n</div>"),
            std::string::npos)
      << body;
  EXPECT_EQ(body.find("<script>"), std::string::npos) << body;
}

TEST_F(PageServerTest, AboutAndConfigMarkersComeFromBuilders) {
  dir_.file("about.html", "site about");
  dir_.file("config.html", "<!-- config -->");
  EXPECT_EQ(page("/about.html"), "site about");
  EXPECT_EQ(page("/config.html"), "<!-- config -->");
  MarkerBuilders::instance().set("about", [](const String&) { return String("built about"); });
  MarkerBuilders::instance().set("config", [](const String&) { return String("cfg"); });
  // A builder for "about" supplies the whole page even though about.html exists, while "config"
  // only fills its marker inside config.html.
  EXPECT_EQ(page("/about.html"), "built about");
  EXPECT_EQ(page("/config.html"), "cfg");
}

TEST_F(PageServerTest, VariablesDatesAndRecoding) {
  // The logo URL holds variables itself, so it has to be inserted before @SERVER@ and @PORT@ are
  // replaced.
  site_->logo_ = "http://@SERVER@:@PORT@/penguin.png";
  dir_.file("v.html",
            "@CONFIGDIR@/x @HTTPDIR@ <!-- logo --> @LOCALES@ @PROJECTHOME@ <yyyy/>-<mm/>-<dd/> "
            "<time/> utf-8 \xF6");
  std::string body = page("/v.html", "Host: h\r\nAccept-Language: de-at, fr;q=0.5\r\n");
  // Compares only up to the project address, because the date and time after it change with each
  // run; for those the test checks that the tags are gone.
  EXPECT_EQ(body.substr(0, body.find(" http://localhost/")),
            "/etc/vz/x " + dir_.path() +
                " <img align=\"right\" src=\"http://h:12411/penguin.png\" alt=\"Logo\"> de_AT, fr");
  // The file holds the single byte F6, which is recoded to the two bytes C3 B6 in UTF-8.
  EXPECT_NE(body.find("utf-8 \xC3\xB6"), std::string::npos);
  EXPECT_EQ(body.find("<time/>"), std::string::npos);
  EXPECT_EQ(body.find("<yyyy/>"), std::string::npos);

  dir_.file("Pelmora/i18n/Messages_fr.properties", "");
  dir_.file("l.html", "[@LANGUAGE@|@COUNTRY@]");
  // The language is the first accepted one that has a Messages file. "de-at" is preferred but has
  // none yet, so French is chosen with an empty country; once the de_AT file exists, it wins.
  EXPECT_EQ(page("/l.html", "Accept-Language: de-at, fr;q=0.5\r\n"), "[fr|]");
  dir_.file("Pelmora/i18n/Messages_de_AT.properties", "");
  EXPECT_EQ(page("/l.html", "Accept-Language: de-at, fr;q=0.5\r\n"), "[de|AT]");
}

TEST_F(PageServerTest, LaunchArgumentsGoToTheNextJnlpOfTheSamePeer) {
  // Time is simulated: the clock reads this variable and each sleep adds one second, so waits cost
  // no real time and end at exact values.
  time_t now = 1000;
  LaunchArguments::Timing timing;
  timing.clock = [&now] { return now; };
  timing.sleep = [&now] { now += 1; };
  LaunchArguments::instance().setTiming(timing);
  dir_.file("Pelmora/start.jnlp",
            "<jnlp><application-desc><argument>last</argument></application-desc></jnlp>");

  // The query is split at "&" into "a" and "b<x>", which are escaped and placed before the
  // argument already in the file.
  std::string first = bodyOf(get("GET /Pelmora/start.jnlp?a&b<x> HTTP/1.0\r\n\r\n", "10.0.0.1"));
  std::string inserted =
      "<jnlp><application-desc><argument>a</argument>\n\t\t<argument>b&lt;x&gt;</argument>\n\t\t"
      "<argument>last</argument></application-desc></jnlp>";
  EXPECT_EQ(first, inserted);
  // At 1005 another peer gets the plain file, while the first peer gets its arguments again, so
  // delivery does not use them up. At 1020, twenty seconds after the capture, they have expired.
  now += 5;
  EXPECT_EQ(bodyOf(get("GET /Pelmora/start.jnlp HTTP/1.0\r\n\r\n", "10.0.0.2")),
            "<jnlp><application-desc><argument>last</argument></application-desc></jnlp>");
  EXPECT_EQ(bodyOf(get("GET /Pelmora/start.jnlp HTTP/1.0\r\n\r\n", "10.0.0.1")), inserted);
  now += 15;
  EXPECT_EQ(bodyOf(get("GET /Pelmora/start.jnlp HTTP/1.0\r\n\r\n", "10.0.0.1")),
            "<jnlp><application-desc><argument>last</argument></application-desc></jnlp>");

  // A second capture waits while younger arguments are pending.
  now = 5000;
  get("GET /Pelmora/start.jnlp?one HTTP/1.0\r\n\r\n", "10.0.0.1");
  now += 3;
  std::string second = bodyOf(get("GET /Pelmora/start.jnlp?two HTTP/1.0\r\n\r\n", "10.0.0.3"));
  // "one" was captured at 5000 and this request came at 5003. Eight sleeps of one second take the
  // clock to 5011, so the wait ends once the pending arguments are more than ten seconds old.
  EXPECT_EQ(now, 5011);
  EXPECT_NE(second.find("<argument>two</argument>"), std::string::npos);
  EXPECT_EQ(second.find("one"), std::string::npos);
}

// A request waiting for its turn ends as soon as its peer has gone, and only a bounded number may
// wait at once; the clock never advances here, so without that they would wait for ever.
TEST(LaunchArgumentsWait, WaitersEndWithTheirPeerAndAreBounded) {
  LaunchArguments& arguments = LaunchArguments::instance();
  LaunchArguments::Timing timing;
  timing.clock = [] { return time_t{1000}; };
  timing.sleep = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
  arguments.setTiming(timing);
  arguments.clear();
  String first = "/Pelmora/start.jnlp?one";
  // Leaves arguments pending at the fixed time 1000, so each later capture has to wait.
  arguments.capture("10.0.0.1", first);

  // Both are atomic because the waiting threads read the flag and raise the count while this
  // thread uses them.
  std::atomic<bool> gone{false};
  std::atomic<int> ended{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < LaunchArguments::kMaxWaiters; i++) {
    waiters.emplace_back([&] {
      String path = "/Pelmora/start.jnlp?two";
      std::string error =
          test::thrownBy([&] { arguments.capture("10.0.0.2", path, [&] { return gone.load(); }); });
      if (error == "launch request: the peer has gone") ended++;
    });
  }
  // Once all wait, one more is refused at once.
  for (int i = 0; i < 10000 && arguments.waiting() < LaunchArguments::kMaxWaiters; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(arguments.waiting(), LaunchArguments::kMaxWaiters);
  String extra = "/Pelmora/start.jnlp?three";
  // This peer is reported as gone too, yet the message is about the number of waiters, so the
  // limit is checked first.
  EXPECT_EQ(test::thrownBy([&] { arguments.capture("10.0.0.3", extra, [] { return true; }); }),
            "too many launch requests waiting");
  // Has to be set before the joins, as it is the only thing that lets the waiters end.
  gone = true;
  for (auto& t : waiters) t.join();
  EXPECT_EQ(ended.load(), LaunchArguments::kMaxWaiters);
  // There is no fixture here, so the pending arguments and the fixed clock are removed by hand.
  arguments.clear();
  arguments.setTiming(LaunchArguments::Timing());
}

TEST(PageServerText, ReplaceAllNeverSearchesInsertedText) {
  std::string page = "aXbXc";
  PageServer::replaceAll(page, "X", "XX");
  EXPECT_EQ(page, "aXXbXXc");
  // The first two characters become one "@", and the search goes on behind it, where a single "@"
  // is left: the result is "@@". Searching the inserted text again would find another pair and
  // leave just "@".
  page = "@@@";
  PageServer::replaceAll(page, "@@", "@");
  EXPECT_EQ(page, "@@");
}

TEST(PageServerText, DictionaryLookUp) {
  // A key counts only if a blank follows it, so neither "Names" nor the line with the tab matches
  // "Name", and the first match wins. "Long" joins "one ", "two" and the empty line to "one two";
  // that line has no backslash, so the value ends before "three".
  std::string dict =
      "Names = wrong\n"
      "Name\t= tab is no blank\n"
      "Name = first\n"
      "Name = second\n"
      "Long = one \\\n"
      "two\\\n"
      "\n"
      "three\n"
      "Empty =\n";
  struct {
    const char* key;
    bool found;
    const char* value;
  } cases[] = {{"Name", true, "first"}, {"Long", true, "one two"}, {"Empty", true, ""},
               {"name", false, ""},     {"Nam", false, ""},        {"three", false, ""}};
  for (auto& c : cases) {
    // A key that is not found leaves the value as it was.
    std::string value = "(before)";
    EXPECT_EQ(PageServer::lookup(dict, c.key, value), c.found) << c.key;
    EXPECT_EQ(value, c.found ? c.value : "(before)") << c.key;
  }
}

}  // namespace
}  // namespace vz
