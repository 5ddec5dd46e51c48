/*
 * Feeds literal request heads to the HTTPRequest constructor and checks what the getters return or
 * which Exception message comes out. The string tests wrap the head in a TextHeadSource, whose
 * consumed() tells how far the parser read and so shows that the body is left for a later reader.
 * The ReaderHeadTest fixture puts a MarkableReader over a socket pair in its place, where the byte
 * and time limits of HeadLimits matter. Errors surface in the constructor, so the input, or a
 * thread that sends it, has to be in place before the request is built.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/Exception.h"
#include "core/MarkableReader.h"
#include "web/HTTPRequest.h"

namespace vz {
namespace {

// Gives the message of the Exception thrown while parsing, or an empty string if the head parses.
// An exception of another type is not caught here and fails the calling test.
std::string parseError(const std::string& head) {
  TextHeadSource source(head);
  try {
    HTTPRequest request(source);
  } catch (const Exception& e) {
    return e.getMessage().str();
  }
  return "";
}

TEST(HTTPRequestTest, RequestLines) {
  struct Case {
    std::string head, method, path, protocol;
  } cases[] = {
      {"GET / HTTP/1.0\r\n\r\n", "GET", "/", "HTTP/1.0"},
      {"GET /index.html HTTP/1.1\n\n", "GET", "/index.html", "HTTP/1.1"},
      {"get /a HTTP/1.0\r\r", "get", "/a", "HTTP/1.0"},
      {"HEAD  /x\t HTTP/1.0 \r\n\r\n", "HEAD", "/x", "HTTP/1.0"},
      // Colons split words; the path is rebuilt whole.
      {"GET http://host:80/a:b HTTP/1.0\n\n", "GET", "http://host:80/a:b", "HTTP/1.0"},
      {"POST /config/x.html HTTP/1.0\r\nContent-Length: 3\r\n\r\nabc", "POST", "/config/x.html",
       "HTTP/1.0"},
      // Other methods: only the method word is read.
      {"PUT / HTTP/1.0\r\n\r\n", "PUT", "", ""},
      {"VynP\r\n", "VynP", "", ""},
      {"VynPS\n", "VynPS", "", ""},
  };
  // The rows end lines with CR LF, bare LF and bare CR, and each must count as one line end. The
  // method keeps the case it was sent in, so "get" does not become "GET".
  for (const Case& c : cases) {
    TextHeadSource source(c.head);
    HTTPRequest request(source);
    EXPECT_EQ(request.getMethod(), c.method.c_str()) << c.head;
    EXPECT_EQ(request.getPath(), c.path.c_str()) << c.head;
    EXPECT_EQ(request.getProtocol(), c.protocol.c_str()) << c.head;
    EXPECT_EQ(request.getHost(), "") << c.head;
    EXPECT_EQ(request.getLanguages().count(), 0) << c.head;
  }
}

TEST(HTTPRequestTest, OtherMethodsLeaveTheRestUnread) {
  std::string head = "VynP\r\nuser x\n";
  TextHeadSource source(head);
  HTTPRequest request(source);
  // Four characters are the method word alone. The CR after it stays in the source, so whoever
  // reads on meets the line end before "user x".
  EXPECT_EQ(source.consumed(), 4u);
}

TEST(HTTPRequestTest, BodyStaysUnread) {
  std::string head = "POST /cgi-bin/x HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello";
  TextHeadSource source(head);
  HTTPRequest request(source);
  EXPECT_EQ(request.getContentLength(), 5);
  EXPECT_EQ(head.substr(source.consumed()), "hello");

  // A bare CR ends the head without swallowing the body's first byte.
  std::string crOnly = "POST /x HTTP/1.0\rContent-Length: 2\r\rab";
  TextHeadSource crSource(crOnly);
  HTTPRequest crRequest(crSource);
  EXPECT_EQ(crOnly.substr(crSource.consumed()), "ab");
}

// The error tells which element was due when the head broke off or went wrong. A comma, unlike a
// colon, is not joined back into the path, so "/a,b HTTP/1.0" has words left over where the line
// should end. A head without its closing blank line fails as well: after "Host: x" and one line
// end another header is due, which gives ": expected".
TEST(HTTPRequestTest, MalformedHeads) {
  struct Case {
    std::string head, error;
  } cases[] = {
      {"", "method expected"},
      {"\r\n", "method expected"},
      // A source that ends inside a word gives END, not the word.
      {"GET", "method expected"},
      {"GET ", "URI expected"},
      {"GET /", "URI expected"},
      {"GET\r\n", "URI expected"},
      {"GET /\r\n\r\n", "protocol expected"},
      {"GET / HTTP/1.0 extra\r\n\r\n", "EOL expected"},
      {"GET /a,b HTTP/1.0\r\n\r\n", "EOL expected"},
      {"GET /a: HTTP/1.0\r\n\r\n", "protocol expected"},
      {"GET /a:\r\n", "protocol expected"},
      {"GET / HTTP/1.0", "protocol expected"},
      {"GET / HTTP/1.0 ", "EOL expected"},
      {"GET / HTTP/1.0\r\nHost x\r\n\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: x\r\n", ": expected"},
      {"GET / HTTP/1.0\r\nHost: x", ": expected"},
      {"GET / HTTP/1.0\r\n: x\r\n\r\n", ": expected"},
      {"POST / HTTP/1.0\r\nContent-Length: abc\r\n\r\n", "invalid integer <abc>"},
      {"POST / HTTP/1.0\r\nContent-Length: 1 2\r\n\r\n", "invalid integer <1 2>"},
      {"GET / HTTP/1.0\r\nIf-Modified-Since: Sun, xx Nov 1994 08:49:37 GMT\r\n\r\n",
       "invalid integer <xx>"},
  };
  for (const Case& c : cases) EXPECT_EQ(parseError(c.head), c.error) << c.head;
}

TEST(HTTPRequestTest, HeaderForms) {
  std::string head =
      "GET / HTTP/1.0\r\n"
      "host: example.org:8080\r\n"
      "X-Empty:\r\n"
      "User-Agent: a b, c\r\n"
      "Content-Type: text/plain; charset=x\r\n"
      "CONTENT-LENGTH:   42\r\n"
      "\r\n";
  TextHeadSource source(head);
  HTTPRequest request(source);
  // The port is cut off, and the lower-case "host" and upper-case "CONTENT-LENGTH" show that
  // header names match in any case. "X-Empty:" before them must end at its own line, or it would
  // take in the next header.
  EXPECT_EQ(request.getHost(), "example.org");
  EXPECT_EQ(request.getContentLength(), 42);
  EXPECT_EQ(request.getContentType(), "text/plain; charset=x");
  EXPECT_EQ(request.getIfModifiedSince(), 0);
}

TEST(HTTPRequestTest, LongWordsSplitAt1024) {
  std::string head = "GET /" + std::string(2000, 'a') + " HTTP/1.0\r\n\r\n";
  // The path word ends after 1024 characters; the rest is the protocol, then "HTTP/1.0" is extra.
  EXPECT_EQ(parseError(head), "EOL expected");
  // With the slash this path has 1023 characters, one below the limit, so it stays a single word.
  // The path above has 2001, which leaves 977 of them to be taken as the protocol.
  std::string fits = "GET /" + std::string(1022, 'a') + " HTTP/1.0\r\n\r\n";
  TextHeadSource source(fits);
  HTTPRequest request(source);
  EXPECT_EQ(request.getPath().length(), 1023);
}

TEST(HTTPRequestTest, AcceptLanguageLists) {
  // The country is two blanks if none was sent or if it is not two letters, as in "pt-b". The
  // quality is the q value in hundredths, so 0.75 gives 75.
  struct Entry {
    const char* lang;
    const char* country;
    int quality;
  };
  struct Case {
    std::string value;
    std::vector<Entry> entries;
  } cases[] = {
      {"de-de, en;q=0.5, fr;q=0.8", {{"de", "DE", 100}, {"fr", "  ", 80}, {"en", "  ", 50}}},
      {"EN", {{"en", "  ", 100}}},
      {"en_us;q=0.75", {{"en", "US", 75}}},
      {"de;q=1, fr;q=1.0, it;q=0", {{"de", "  ", 100}, {"fr", "  ", 100}, {"it", "  ", 100}}},
      {"es;q=0.0", {{"es", "  ", 0}}},
      {"a, 12, e1, de-1x, *, nl", {{"nl", "  ", 100}}},
      {"fr;q=0.5, de;q=0.5, it", {{"it", "  ", 100}, {"fr", "  ", 50}, {"de", "  ", 50}}},
      {"pt-b", {{"pt", "  ", 100}}},
  };
  // Entries are ordered by falling quality, and equal ones keep the order of the header:
  // "fr;q=0.5, de;q=0.5, it" gives it, fr, de. A q without a decimal point counts as 100, even
  // "q=0", while "q=0.0" gives 0. Items that are no language tag, such as "12" or "*", are dropped
  // without an error.
  for (const Case& c : cases) {
    std::string head = "GET / HTTP/1.0\r\nAccept-Language: " + c.value + "\r\n\r\n";
    TextHeadSource source(head);
    HTTPRequest request(source);
    const AcceptLanguage& languages = request.getLanguages();
    // A fatal check, because the loop below would otherwise index past the end of a shorter list.
    ASSERT_EQ(languages.count(), static_cast<int>(c.entries.size())) << c.value;
    for (size_t i = 0; i < c.entries.size(); i++) {
      EXPECT_EQ(languages[i].lang, c.entries[i].lang) << c.value << " #" << i;
      EXPECT_EQ(languages[i].country, c.entries[i].country) << c.value << " #" << i;
      EXPECT_EQ(languages[i].quality, c.entries[i].quality) << c.value << " #" << i;
    }
  }
}

TEST(HTTPRequestTest, AcceptLanguageKeepsTwentyEntries) {
  std::string value;
  // Builds "ax, bx, cx" and so on, all of equal quality. Index 19 is 't', so "tx" as the last
  // entry kept shows that the first twenty stay and later ones are dropped.
  for (int i = 0; i < 30; i++) value += std::string(i ? ", " : "") + char('a' + i % 26) + "x";
  std::string head = "GET / HTTP/1.0\r\nAccept-Language: " + value + "\r\n\r\n";
  TextHeadSource source(head);
  HTTPRequest request(source);
  EXPECT_EQ(request.getLanguages().count(), 20);
  EXPECT_EQ(request.getLanguages()[19].lang, "tx");
}

TEST(HTTPRequestTest, IfModifiedSinceDates) {
  struct Case {
    std::string value;
    int expected;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"06 Nov 1994 08:49:37 GMT", 784111777},
      {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
      {"Fri, 02 Jan 1970 00:00:01 GMT", 86401},
      {"Tue, 29 Feb 2000 12:00:00 GMT", 951825600},
      {"Sun, 20 Dec 2026 23:00:00 GMT", 1797807600},
      // Any unknown month counts as December.
      {"Mon, 01 Xyz 2001 00:00:00 GMT", 1007164800},
      {"Wed, 31 Dec 1969 23:59:59 GMT", 0},
      {"Sun, 06 Nov 1994 08:49", 0},
      {"Sun, 06", 0},
  };
  // The weekday is optional, and the result is in seconds since 1970: 2 January at 00:00:01 is
  // 86400 + 1. A date before 1970 or one that breaks off gives 0, the same value as a missing
  // header.
  for (const Case& c : cases) {
    std::string head = "GET / HTTP/1.0\r\nIf-Modified-Since: " + c.value + "\r\nHost: h\r\n\r\n";
    TextHeadSource source(head);
    HTTPRequest request(source);
    EXPECT_EQ(request.getIfModifiedSince(), c.expected) << c.value;
    // A date cut short by the line end must not swallow the next header.
    EXPECT_EQ(request.getHost(), "h") << c.value;
  }
}

TEST(HTTPRequestTest, HugeYearsDoNotOverflow) {
  std::string head =
      "GET / HTTP/1.0\r\nIf-Modified-Since: Sun, 06 Nov 2000000000 99999:99:99 GMT\r\n\r\n";
  TextHeadSource source(head);
  HTTPRequest request(source);
  // That year is some 6.3e16 seconds away, far beyond an int. The result has to stop at INT_MAX,
  // since a wrapped value could turn negative or look like an early date.
  EXPECT_EQ(request.getIfModifiedSince(), INT_MAX);
}

TEST(HTTPRequestTest, ManyHeadersAndTokensStayBounded) {
  std::string head = "GET / HTTP/1.0\r\n";
  for (int i = 0; i < 5000; i++) head += "X-" + std::to_string(i) + ": v\r\n";
  head += "X-Long: ";
  for (int i = 0; i < 3000; i++) head += "t ";
  head += "\r\nHost: last\r\n\r\n";
  TextHeadSource source(head);
  HTTPRequest request(source);
  EXPECT_EQ(request.getHost(), "last");
}

// The bounded head over a real descriptor: too long, and too slow.
class ReaderHeadTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  // A test that closes the reading end itself sets it to -1, so that the descriptor is not closed
  // twice.
  void TearDown() override {
    if (fds_[0] >= 0) close(fds_[0]);
    close(fds_[1]);
  }
  int fds_[2];
};

TEST_F(ReaderHeadTest, ParsesFromTheReaderAndLeavesTheBody) {
  std::string head = "POST /x HTTP/1.0\r\nContent-Length: 4\r\n\r\nbody";
  ASSERT_EQ(write(fds_[1], head.data(), head.size()), static_cast<ssize_t>(head.size()));
  MarkableReader reader(fds_[0]);
  HTTPRequest request(reader);
  EXPECT_EQ(request.getContentLength(), 4);
  std::string body;
  for (int i = 0; i < 4; i++) body += static_cast<char>(reader.read());
  EXPECT_EQ(body, "body");
}

TEST_F(ReaderHeadTest, EndlessHeadIsRefused) {
  // The headers come to 200 times 1005 bytes, which may exceed what the socket buffers. Sent from
  // the test's own thread, they could block before anything reads them.
  std::thread writer([fd = fds_[1]] {
    std::string line = "GET / HTTP/1.0\r\n";
    // MSG_NOSIGNAL turns a closed reading end into an error return; without it SIGPIPE would end
    // the whole test process.
    if (send(fd, line.data(), line.size(), MSG_NOSIGNAL) < 0) return;
    std::string header = "X: " + std::string(1000, 'y') + "\r\n";
    for (int i = 0; i < 200; i++) {
      if (send(fd, header.data(), header.size(), MSG_NOSIGNAL) < 0) return;
    }
  });
  MarkableReader reader(fds_[0]);
  HeadLimits limits;
  // The request line takes 16 bytes and each header 1005, so the limit of 16384 is crossed within
  // the seventeenth header.
  limits.maxBytes = 16 * 1024;
  try {
    HTTPRequest request(reader, limits);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "request head too long");
  }
  // Has to come before join(): the writer may be blocked in send(), and closing this end makes
  // that call fail so the thread can finish.
  close(fds_[0]);
  fds_[0] = -1;
  writer.join();
}

TEST_F(ReaderHeadTest, StalledHeadTimesOut) {
  std::string part = "GET / HTTP/1.0\r\nHost: x";
  ASSERT_EQ(write(fds_[1], part.data(), part.size()), static_cast<ssize_t>(part.size()));
  MarkableReader reader(fds_[0]);
  HeadLimits limits;
  limits.timeoutMs = 200;
  // The writing end stays open, so the parser sees no end of input and only the 200 ms limit can
  // stop it. The bound of five seconds at the end leaves room for a slow machine.
  auto start = std::chrono::steady_clock::now();
  try {
    HTTPRequest request(reader, limits);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "request head timeout");
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace vz
