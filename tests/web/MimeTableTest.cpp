// The MIME table shipped for the configuration directory (etc/mime.types), as the page server of
// the running daemon uses it: the logo and the other files of the shipped web directory are
// answered with their own types, so a browser shows them instead of saving them, and so are the
// kinds of file a page or a download links.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "WebFixture.h"
#include "config/Config.h"
#include "support/DaemonFixture.h"
#include "web/ConfigSite.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageServer.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

const fs::path kShippedTable = fs::path(VZ_SOURCE_DIR) / "etc" / "mime.types";
const fs::path kWebDir = fs::path(VZ_SOURCE_DIR) / "share" / "http";

class ShippedMimeTable : public ::testing::Test {
 protected:
  void SetUp() override {
    table_ = test::readFile(kShippedTable.string());
    ASSERT_FALSE(table_.empty()) << kShippedTable << " is missing or empty";
    Config::instance().setMimeTypes(String(table_));
    installSite(std::make_shared<ConfigSite>([] {}));
  }
  void TearDown() override { Config::instance().setMimeTypes(String()); }

  // The status line and the Content-Type of the answer to a GET of path from the web directory
  // dir, and its body.
  struct Answer {
    std::string status;
    std::string type;
    std::string body;
  };
  Answer get(const std::string& dir, const std::string& path) {
    Config& config = Config::instance();
    config.setFileValue("httpDir", dir);
    config.commit();
    HTTPRequest request = test::parseHead("GET " + path + " HTTP/1.0\r\n\r\n");
    test::Wire wire;
    PageServer::serve("127.0.0.1", request, wire.writer(), false, false);
    std::string answer = wire.take();
    std::string head = test::headOf(answer);
    Answer a{head.substr(0, head.find("\r\n")), "", test::bodyOf(answer)};
    const std::string field = "\r\nContent-Type: ";
    size_t at = head.find(field);
    if (at != std::string::npos) {
      at += field.size();
      a.type = head.substr(at, head.find("\r\n", at) - at);
    }
    return a;
  }

  std::string table_;
};

// The file the default logo address names, as a browser that opens it directly asks for it.
TEST_F(ShippedMimeTable, TheLogoIsAnsweredAsAPicture) {
  std::string logo = Config::instance().getActiveValue("logoURL").str();
  ASSERT_NE(logo.rfind('/'), std::string::npos) << logo;
  std::string path = logo.substr(logo.rfind('/'));
  Answer a = get(kWebDir.string(), path);
  EXPECT_EQ(a.status, "HTTP/1.0 200 OK");
  EXPECT_EQ(a.type, "image/png") << path;
  EXPECT_EQ(a.body.substr(0, 4), "\x89PNG") << path << " is no PNG file";
}

// No file of the shipped web directory is sent as something to save.
TEST_F(ShippedMimeTable, EveryShippedWebFileHasItsType) {
  int named = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kWebDir)) {
    if (!entry.is_regular_file()) continue;
    std::string path = "/" + fs::relative(entry.path(), kWebDir).generic_string();
    if (entry.path().extension().empty()) continue;
    named++;
    EXPECT_NE(contentTypeOf(String(path)).str(), "application/octet-stream") << path;
  }
  EXPECT_GT(named, 0) << "no file with an extension in " << kWebDir;
}

// What pages and downloads link, served from a web directory of such files.
TEST_F(ShippedMimeTable, PagesPicturesDocumentsImagesAndSound) {
  struct Case {
    const char* name;
    const char* type;
  } cases[] = {
      {"page.htm", "text/html"},
      {"page.html", "text/html"},
      {"style.css", "text/css"},
      {"menu.js", "text/javascript"},
      {"figures.json", "application/json"},
      {"feed.xml", "application/xml"},
      {"readme.txt", "text/plain"},
      {"logo.png", "image/png"},
      {"anim.gif", "image/gif"},
      {"photo.jpg", "image/jpeg"},
      {"photo.jpeg", "image/jpeg"},
      {"drawing.svg", "image/svg+xml"},
      {"favicon.ico", "image/vnd.microsoft.icon"},
      {"manual.pdf", "application/pdf"},
      {"disc.iso", "application/x-iso9660-image"},
      {"track.wav", "audio/wav"},
      {"track.mp3", "audio/mpeg"},
      {"track.ogg", "audio/ogg"},
      {"sources.tar.gz", "application/gzip"},
      // Names the table does not know stay downloads.
      {"image.qqq", "application/octet-stream"},
      {"archive.", "application/octet-stream"},
  };
  test::TempDir web;
  for (const Case& c : cases) web.file(c.name, "content of " + std::string(c.name));
  for (const Case& c : cases) {
    Answer a = get(web.path(), std::string("/") + c.name);
    EXPECT_EQ(a.status, "HTTP/1.0 200 OK") << c.name;
    EXPECT_EQ(a.type, c.type) << c.name;
  }
}

// The form the look-up relies on: a comment starts its line, every other line starts with a
// type/subtype word and lists its extensions; an extension listed twice would only ever find its
// first line.
TEST_F(ShippedMimeTable, EveryLineIsACommentOrATypeWithItsExtensions) {
  std::istringstream lines(table_);
  std::string line;
  std::set<std::string> seen;
  int no = 0;
  while (std::getline(lines, line)) {
    no++;
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, extension;
    words >> type;
    EXPECT_FALSE(line[0] == ' ' || line[0] == '\t') << "line " << no << " starts with a blank";
    size_t slash = type.find('/');
    EXPECT_TRUE(slash != std::string::npos && slash > 0 && slash + 1 < type.size() &&
                type.find('/', slash + 1) == std::string::npos)
        << "line " << no << ": '" << type << "' is no type/subtype";
    int extensions = 0;
    while (words >> extension) {
      extensions++;
      EXPECT_EQ(extension.find_first_of("./#"), std::string::npos)
          << "line " << no << ": '" << extension << "'";
      EXPECT_TRUE(seen.insert(extension).second) << "line " << no << ": " << extension << " again";
    }
    EXPECT_GT(extensions, 0) << "line " << no << " lists no extension";
  }
  EXPECT_GT(seen.size(), 0u);
}

}  // namespace
}  // namespace vz
