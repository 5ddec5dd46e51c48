/*
 * Builds HTTPResponse objects, writes them to a test::Wire and compares the bytes that arrive. A
 * response gets its content from a factory such as notFound() or from setFile(), which takes size,
 * type and time from the file and may change the status to 304. After that write() sends head and
 * body, writeHeader() sends the head alone, and getBytesSent() counts only body bytes. The fixture
 * installs a FakeSite that points at a temporary directory before each test.
 */
#include <gtest/gtest.h>

#include "WebFixture.h"
#include "core/Exception.h"
#include "web/HTTPResponse.h"

namespace vz {
namespace {

using test::bodyOf;
using test::FakeSite;
using test::TempDir;
using test::Wire;

class HTTPResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site_ = std::make_shared<FakeSite>();
    site_->httpDir_ = dir_.path();
    installSite(site_);
  }
  std::shared_ptr<FakeSite> site_;
  TempDir dir_;
};

TEST_F(HTTPResponseTest, CannedAnswersByteForByte) {
  std::string page404 =
      "<html>\n<head><title>Not Found</title></head>\n"
      "<body><h1>Error 404: Not Found</h1></body>\n</html>\n";
  std::string page501 =
      "<html>\n<head><title>Not Implemented</title></head>\n"
      "<body><h1>Error 501: Not Implemented</h1></body>\n</html>\n";
  std::string page301 =
      "<html>\n<head><title>Moved Permanently</title></head>\n"
      "<body><h1>Error 301: Moved Permanently</h1></body>\n</html>\n";
  struct Case {
    std::unique_ptr<HTTPResponse> response;
    std::string expected;
  } cases[] = {
      {HTTPResponse::notFound(),
       "HTTP/1.0 404 Not Found\r\nServer: Vedizodez/2.6.94b\r\nConnection: close\r\n"
       "Content-Length: " +
           std::to_string(page404.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page404},
      {HTTPResponse::notImplemented(),
       "HTTP/1.0 501 Not Implemented\r\nServer: Vedizodez/2.6.94b\r\nConnection: close\r\n"
       "Content-Length: " +
           std::to_string(page501.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page501},
      {HTTPResponse::movedPermanently("/dir/"),
       "HTTP/1.0 301 Moved Permanently\r\nLocation: /dir/\r\nServer: Vedizodez/2.6.94b\r\n"
       "Connection: close\r\nContent-Length: " +
           std::to_string(page301.size()) + "\r\nContent-Type: text/html\r\n\r\n" + page301},
  };
  // Taken by reference because a unique_ptr cannot be copied. Each row has its own Wire, so take()
  // returns a single answer, and the bytes sent must equal the page length without the head.
  for (auto& c : cases) {
    Wire wire;
    c.response->write(wire.writer());
    EXPECT_EQ(wire.take(), c.expected);
    EXPECT_EQ(c.response->getBytesSent(), static_cast<int64_t>(bodyOf(c.expected).size()));
  }
}

TEST_F(HTTPResponseTest, FreshResponseAndStatusCodes) {
  HTTPResponse response;
  // Without a file or page there is no Content-Length line, and the type falls back to
  // application/octet-stream.
  EXPECT_EQ(response.headText(),
            "HTTP/1.0 200 OK\r\nServer: Vedizodez/2.6.94b\r\nConnection: close\r\n"
            "Content-Type: application/octet-stream\r\n\r\n");
  struct {
    int code;
    const char* reason;
  } cases[] = {{304, "Not Modified"},   {200, "OK"},        {302, "OK"},
               {404, "Not Found"},      {999, "Not Found"}, {301, "Moved Permanently"},
               {501, "Not Implemented"}};
  // One response is reused, so each setStatus() has to replace the reason of the code before it.
  // Codes without a reason text of their own still get one: 302 gives "OK" and 999 gives "Not
  // Found".
  for (auto& c : cases) {
    response.setStatus(c.code);
    EXPECT_EQ(response.getReason(), c.reason) << c.code;
  }
}

TEST_F(HTTPResponseTest, FileBodyHeadersAndBytes) {
  // A body of this size shows lost or repeated blocks, since the answer has to match it to the
  // last byte.
  std::string content(200000, 'x');
  std::string path = dir_.file("README", content);
  // Writing the file sets its time to now, so the fixed time must be set afterwards for
  // Last-Modified to be predictable.
  dir_.touch("README", 784111777);
  HTTPResponse response;
  response.setFile(path, 0);
  Wire wire;
  response.write(wire.writer());
  std::string answer = wire.take();
  EXPECT_EQ(test::headOf(answer),
            "HTTP/1.0 200 OK\r\nServer: Vedizodez/2.6.94b\r\nConnection: close\r\n"
            "Content-Length: 200000\r\nContent-Type: text/plain\r\n"
            "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n\r\n");
  EXPECT_EQ(bodyOf(answer), content);
  EXPECT_EQ(response.getBytesSent(), 200000);
}

TEST_F(HTTPResponseTest, HeaderOnlyForHead) {
  std::string path = dir_.file("a.css", "body{}");
  HTTPResponse response;
  response.setFile(path, 0);
  Wire wire;
  response.writeHeader(wire.writer());
  std::string answer = wire.take();
  EXPECT_EQ(bodyOf(answer), "");
  EXPECT_NE(answer.find("Content-Length: 6\r\n"), std::string::npos);
  // The head announces six bytes, but none of them was sent, so the count stays at zero.
  EXPECT_EQ(response.getBytesSent(), 0);
}

TEST_F(HTTPResponseTest, TypesByPath) {
  struct {
    const char* path;
    const char* type;
  } cases[] = {
      {"/a/index.html", "text/html"},
      {"/s.css", "text/css"},
      {"/Pelmora/Pelmora.jar", "application/x-jar"},
      {"/x.jnlp", "application/x-java-jnlp-file"},
      {"/i18n/Messages.properties", "text/plain"},
      {"/penguin.png", "image/png"},
      {"/main.c", "text/x-c"},
      {"/x.unknown", "application/octet-stream"},
      {"/x.PNG", "application/octet-stream"},
      {"/README", "text/plain"},
  };
  // The extension is compared with its case, so ".PNG" is unknown while ".png" is an image. README
  // has no extension and still counts as text.
  for (auto& c : cases) EXPECT_EQ(contentTypeOf(c.path), c.type) << c.path;
}

TEST_F(HTTPResponseTest, NotModifiedSince) {
  std::string path = dir_.file("pic.png", "PNG");
  dir_.touch("pic.png", 1000000000);
  struct {
    int since;
    int code;
    bool epochFile;
  } cases[] = {{1000000000, 304, false}, {1000000001, 304, false}, {999999999, 200, false},
               {0, 200, false},          {0, 200, true},           {1, 304, true}};
  std::string epoch = dir_.file("epoch.png", "PNG");
  dir_.touch("epoch.png", 0);
  // A file is unmodified if its time is not later than the given one: for a file of 1000000000 the
  // same value gives 304 and 999999999 gives 200. Zero stands for no condition, so even a file
  // dated 0 is sent in full, while a condition of 1 gives 304 for it.
  for (auto& c : cases) {
    HTTPResponse response;
    response.setFile(c.epochFile ? epoch : path, c.since);
    EXPECT_EQ(response.getCode(), c.code) << c.since << " " << c.epochFile;
    Wire wire;
    response.write(wire.writer());
    std::string answer = wire.take();
    if (c.code == 304) {
      // A 304 carries neither length, type nor Last-Modified, and its head ends right after the
      // Connection line.
      EXPECT_EQ(answer,
                "HTTP/1.0 304 Not Modified\r\nServer: Vedizodez/2.6.94b\r\nConnection: close\r\n"
                "\r\n");
    } else {
      EXPECT_EQ(bodyOf(answer), "PNG");
    }
  }
}

TEST_F(HTTPResponseTest, MissingFileThrows) {
  HTTPResponse response;
  try {
    response.setFile(dir_.path() + "/nothing.html", 0);
    // Reached only if setFile() did not throw. The try block is used in place of EXPECT_THROW
    // because the message is checked too.
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "Cannot open " + dir_.path() + "/nothing.html");
  }
}

TEST_F(HTTPResponseTest, AccessLine) {
  // The access line prints local time, so the zone is fixed, and tzset() makes the C library take
  // up the change.
  setenv("TZ", "UTC", 1);
  tzset();
  HTTPRequest request = test::parseHead("GET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(HTTPResponse::accessLine("10.0.0.7", request, 200, 1234, 784111777),
            "10.0.0.7 - - [1994-11-06 08:49:37] \"GET /index.html HTTP/1.0\" 200 1234");
  HTTPRequest head = test::parseHead("HEAD / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(HTTPResponse::accessLine("unknown", head, 404, 0, 0),
            "unknown - - [1970-01-01 00:00:00] \"HEAD / HTTP/1.1\" 404 0");
}

}  // namespace
}  // namespace vz
