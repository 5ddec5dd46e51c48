// Checks the shipped web directory against the rules the page server applies to it: the page
// parts a page pulls in, the markers and variables of configuration pages, the translation keys of
// both dictionaries, the help pages that configuration errors link to, local links and the logo.
// The pages are read as text; only the configuration item table is taken from the code, because
// a form that names an unknown item is silently ignored by the editor.

// GCC 12 reports std::function inside std::regex as maybe uninitialised under optimisation; the
// warning is a known false positive of the library headers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "config/Config.h"
#include "config/ConfigItem.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

const fs::path kWebDir = fs::path(VZ_SOURCE_DIR) / "share" / "http";

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

bool startsWith(const std::string& s, const std::string& prefix) {
  return s.compare(0, prefix.size(), prefix) == 0;
}

// The web path of a file below the web directory, as a browser asks for it.
std::string webPath(const fs::path& file) {
  return "/" + fs::relative(file, kWebDir).generic_string();
}

// Pages and page parts: every file that the page server reads as a template. Dictionaries, the
// style sheet and pictures are data.
std::vector<fs::path> templateFiles() {
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(kWebDir)) {
    if (!entry.is_regular_file()) continue;
    const std::string name = entry.path().filename().string();
    const std::string ext = entry.path().extension().string();
    if (startsWith(name, "messages")) continue;
    if (ext == ".html" || ext == ".htm" || ext == ".jnlp" || ext.empty())
      files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<fs::path> htmlPages() {
  std::vector<fs::path> pages;
  for (const auto& f : templateFiles()) {
    if (f.extension() == ".html") pages.push_back(f);
  }
  return pages;
}

// Pages below /config/, and the support page, which the editor answers as a configuration page.
bool isConfigPage(const fs::path& file) {
  const std::string path = webPath(file);
  return startsWith(path, "/config/") || path == "/support.html";
}

// A configuration page as the page server sees it when it replaces item variables and form
// markers: the menu and the save box are already in place.
std::string expandedConfigPage(const fs::path& file) {
  std::string page = readFile(file);
  const std::array<std::pair<std::string, std::string>, 2> parts = {{
      {"<!-- menu -->", "config/menu"},
      {"<!-- writeBox -->", "config/writeBox"},
  }};
  for (const auto& [marker, part] : parts) {
    const std::string text = readFile(kWebDir / part);
    for (size_t at = page.find(marker); at != std::string::npos; at = page.find(marker, at)) {
      page.replace(at, marker.size(), text);
      at += text.size();
    }
  }
  return page;
}

// A dictionary read the way the translation reads it: a line matches a key when it starts with
// exactly the key, then blanks and "="; a trailing backslash joins the next line.
class Dictionary {
 public:
  explicit Dictionary(const fs::path& file) {
    std::istringstream in(readFile(file));
    for (std::string line; std::getline(in, line);) lines_.push_back(line);
  }

  std::optional<std::string> lookup(const std::string& key) const {
    for (size_t i = 0; i < lines_.size(); ++i) {
      const std::string& line = lines_[i];
      if (!startsWith(line, key)) continue;
      size_t p = key.size();
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      if (p >= line.size() || line[p] != '=') continue;
      ++p;
      while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
      std::string value = line.substr(p);
      for (size_t j = i + 1; !value.empty() && value.back() == '\\' && j < lines_.size(); ++j) {
        value.pop_back();
        if (lines_[j].empty()) break;
        value += lines_[j];
      }
      return value;
    }
    return std::nullopt;
  }

  // Keys that occur on more than one line: only the first line ever counts.
  std::vector<std::string> duplicateKeys() const {
    static const std::regex kKeyLine(R"(^([^#\s][^=]*?)[ \t]*=)");
    std::map<std::string, int> seen;
    bool continued = false;
    for (const auto& line : lines_) {
      std::smatch m;
      if (!continued && std::regex_search(line, m, kKeyLine)) ++seen[m[1]];
      continued = !line.empty() && line.back() == '\\';
    }
    std::vector<std::string> dups;
    for (const auto& [key, count] : seen) {
      if (count > 1) dups.push_back(key);
    }
    return dups;
  }

 private:
  std::vector<std::string> lines_;
};

// The keys between "<i18n>" and "</i18n>", found as the translation finds them.
struct I18nScan {
  std::vector<std::string> keys;
  std::vector<std::string> faults;
};

I18nScan scanI18n(const std::string& text) {
  static const std::string kOpen = "<i18n>", kClose = "</i18n>";
  I18nScan scan;
  size_t from = 0;
  for (size_t open = text.find(kOpen); open != std::string::npos; open = text.find(kOpen, from)) {
    const size_t close = text.find(kClose, open);
    if (close == std::string::npos) {
      scan.faults.push_back("unclosed <i18n> at offset " + std::to_string(open));
      return scan;
    }
    const std::string key = text.substr(open + kOpen.size(), close - open - kOpen.size());
    if (key.find(kOpen) != std::string::npos || key.find('\n') != std::string::npos) {
      scan.faults.push_back("key spans a tag or a line: " + key.substr(0, 40));
    } else {
      scan.keys.push_back(key);
    }
    from = close + kClose.size();
  }
  size_t closes = 0;
  for (size_t at = text.find(kClose); at != std::string::npos; at = text.find(kClose, at + 1)) {
    ++closes;
  }
  if (closes != scan.keys.size() + scan.faults.size()) scan.faults.push_back("stray </i18n>");
  return scan;
}

// Keys that the daemon itself writes into pages: status tables, widgets, boxes, listings and the
// about page.
const std::vector<std::string> kDaemonKeys = {"colorTableCellBackground",
                                              "colorTableHeaderBackground",
                                              "colorTableGrid",
                                              "Connections",
                                              "Projects",
                                              "No",
                                              "Date",
                                              "Time",
                                              "User",
                                              "Size",
                                              "Result",
                                              "Initiator",
                                              "Addressee",
                                              "Project",
                                              "Contents",
                                              "Sessions",
                                              "GB written",
                                              "projects",
                                              "MB",
                                              "per project",
                                              "free",
                                              "reserved",
                                              "by",
                                              "blanking CD-RW",
                                              "creating image",
                                              "writing",
                                              "fixating",
                                              "verifying",
                                              "reading",
                                              "anonymous",
                                              "Never",
                                              "Option",
                                              "off",
                                              "on",
                                              "Always",
                                              "Solve",
                                              "Translation outdated",
                                              "Compare with the",
                                              "original",
                                              "Name",
                                              "About",
                                              "The local",
                                              "uses",
                                              "Translation",
                                              "Translator(s)"};

std::string joined(const std::vector<std::string>& list) {
  std::string out;
  for (const auto& s : list) out += "\n  " + s;
  return out;
}

TEST(WebContent, PagesFindThePagePartsTheyPullIn) {
  const std::string head = readFile(kWebDir / "head");
  const std::string header = readFile(kWebDir / "header");
  const std::string footer = readFile(kWebDir / "footer");
  // Each part replaces its tag, so it must bring the tag back.
  EXPECT_TRUE(startsWith(head, "<head>")) << "head must start with <head>";
  EXPECT_NE(header.find("<body>"), std::string::npos) << "header must contain <body>";
  EXPECT_NE(footer.find("</body>"), std::string::npos) << "footer must contain </body>";

  std::vector<std::string> faults;
  for (const auto& file : htmlPages()) {
    const std::string path = webPath(file);
    const std::string page = readFile(file);
    // The editor's page of the whole configuration brings its own document.
    if (path != "/config.html") {
      for (const char* tag : {"<head>", "<body>", "</body>"}) {
        if (page.find(tag) == std::string::npos) faults.push_back(path + " lacks " + tag);
      }
    }
    for (const auto& [marker, part] : std::map<std::string, std::string>{
             {"<!-- menu -->", "config/menu"}, {"<!-- writeBox -->", "config/writeBox"}}) {
      if (page.find(marker) == std::string::npos) continue;
      if (!isConfigPage(file)) faults.push_back(path + " uses " + marker + " outside /config/");
      if (readFile(kWebDir / part).empty()) faults.push_back(path + " needs the part " + part);
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(WebContent, EveryTranslationKeyIsInBothDictionaries) {
  const Dictionary english(kWebDir / "messages");
  const Dictionary german(kWebDir / "messages_de");
  std::set<std::string> keys(kDaemonKeys.begin(), kDaemonKeys.end());
  std::vector<std::string> faults;
  for (const auto& file : templateFiles()) {
    const I18nScan scan = scanI18n(readFile(file));
    for (const auto& fault : scan.faults) faults.push_back(webPath(file) + ": " + fault);
    keys.insert(scan.keys.begin(), scan.keys.end());
  }
  for (const auto& key : keys) {
    const auto value = english.lookup(key);
    if (!value || value->empty()) faults.push_back("messages lacks \"" + key + "\"");
    // Colours are the same in every language; the German pages take them from messages.
    if (!startsWith(key, "color") && !german.lookup(key)) {
      faults.push_back("messages_de lacks \"" + key + "\"");
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(WebContent, LostPasswordHintNamesTheFileOfTheFirstPassword) {
  // The daemon prints the password it makes up only on a terminal; a service's administrator
  // finds it in this file of the configuration directory.
  for (const char* name : {"messages", "messages_de"}) {
    const auto hint = Dictionary(kWebDir / name).lookup("config.lostpassword");
    ASSERT_TRUE(hint) << name;
    EXPECT_NE(hint->find("firstPassword"), std::string::npos) << name << ": " << *hint;
  }
}

TEST(WebContent, DictionariesAreUnambiguousAndSafeInEveryEncoding) {
  for (const char* name : {"messages", "messages_de"}) {
    const Dictionary dict(kWebDir / name);
    EXPECT_TRUE(dict.duplicateKeys().empty()) << name << ":" << joined(dict.duplicateKeys());
    // Pages that declare utf-8 get the Latin-1 byte 0xF6 rewritten; entities avoid the question.
    const std::string text = readFile(kWebDir / name);
    const auto bad = std::find_if(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) > 0x7E; });
    EXPECT_EQ(bad, text.end()) << name << " has a non-ASCII byte at offset "
                               << (bad - text.begin());
  }
  const Dictionary english(kWebDir / "messages");
  static const std::regex kColour("#[0-9A-Fa-f]{6}");
  for (const char* key :
       {"colorTableCellBackground", "colorTableHeaderBackground", "colorTableGrid"}) {
    const auto value = english.lookup(key);
    ASSERT_TRUE(value.has_value()) << key;
    EXPECT_TRUE(std::regex_match(*value, kColour)) << key << " = " << *value;
  }
}

// Everything between two "@" on a configuration page is an item name for the page server (or the
// daemon's user and group); a name that is no item makes the whole page fail.
TEST(WebContent, ConfigPagesUseOnlyItemsTheEditorKnows) {
  const Config config([](const char*) -> const char* { return nullptr; });
  const std::set<std::string> specialMarkers = {"firstErrorHelp", "menu", "log", "writeBox",
                                                "writers"};
  // Markers that stay in the page when there is nothing to fill in; the form-marker pass then
  // stops at them, so no widget may come after one.
  const std::set<std::string> mayStay = {"firstErrorHelp", "log"};
  std::vector<std::string> faults;
  for (const auto& file : htmlPages()) {
    if (!isConfigPage(file)) continue;
    const std::string path = webPath(file);
    const std::string page = expandedConfigPage(file);

    for (size_t open = page.find('@'); open != std::string::npos;) {
      const size_t close = page.find('@', open + 1);
      if (close == std::string::npos) {
        faults.push_back(path + ": lone @");
        break;
      }
      const std::string name = page.substr(open + 1, close - open - 1);
      if (name.size() > 22) {
        faults.push_back(path +
                         ": @ pair too far apart for an item variable: " + name.substr(0, 30));
      } else if (name != "USER" && name != "GROUP" && config.findItem(name) < 0) {
        faults.push_back(path + ": @" + name + "@ is no item");
      }
      open = page.find('@', close + 1);
    }

    size_t firstStaying = std::string::npos;
    for (size_t open = page.find("<!--"); open != std::string::npos;
         open = page.find("<!--", open + 4)) {
      const size_t end = page.find(" -->", open);
      if (end == std::string::npos || end - open > 39) continue;
      const std::string name = open + 5 <= end ? page.substr(open + 5, end - open - 5) : "";
      if (specialMarkers.count(name)) {
        if (mayStay.count(name) && firstStaying == std::string::npos) firstStaying = open;
        continue;
      }
      if (firstStaying != std::string::npos && open > firstStaying) {
        faults.push_back(path + ": widget <!-- " + name + " --> after a marker that may stay");
      }
      if (startsWith(name, "MESSAGE")) {
        if (config.findItem(name.substr(7)) < 0) {
          faults.push_back(path + ": message of unknown item " + name.substr(7));
        }
        continue;
      }
      const bool select = startsWith(name, "SELECT");
      const std::string item = select ? name.substr(6) : name;
      if (config.findItem(item) < 0) {
        faults.push_back(path + ": widget for unknown item " + item);
        continue;
      }
      const ConfigItem::Type type = config.getItem(item).type();
      if (select && type != ConfigItem::Type::Integer) {
        faults.push_back(path + ": select for non-Integer item " + item);
      } else if (!select && type != ConfigItem::Type::Boolean) {
        faults.push_back(path + ": checkbox for non-Boolean item " + item);
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// The editor ignores posted names that are no item, so a misspelt field loses its value silently.
TEST(WebContent, EditorFormsPostItemsToTheEditor) {
  const Config config([](const char*) -> const char* { return nullptr; });
  const std::set<std::string> editorFields = {"password", "newPassword", "newPassword2"};
  static const std::regex kForm(R"(<form\b[^>]*>)");
  static const std::regex kAction(R"re(action="([^"]*)")re");
  static const std::regex kName(R"re(<(?:input|select|textarea)\b[^>]*\bname="([^"]*)")re");
  std::vector<std::string> faults;
  int forms = 0;
  for (const auto& file : htmlPages()) {
    const std::string path = webPath(file);
    const std::string page = isConfigPage(file) ? expandedConfigPage(file) : readFile(file);
    bool hasForm = false;
    for (std::sregex_iterator it(page.begin(), page.end(), kForm), end; it != end; ++it) {
      hasForm = true;
      ++forms;
      const std::string tag = it->str();
      std::smatch action;
      if (tag.find("method=\"post\"") == std::string::npos)
        faults.push_back(path + ": form not POST");
      if (!std::regex_search(tag, action, kAction) || !startsWith(action[1], "/config/")) {
        faults.push_back(path + ": form does not post to /config/");
      }
    }
    if (!hasForm) continue;
    for (std::sregex_iterator it(page.begin(), page.end(), kName), end; it != end; ++it) {
      const std::string name = (*it)[1];
      if (!editorFields.count(name) && config.findItem(name) < 0) {
        faults.push_back(path + ": field " + name + " is no item");
      }
    }
  }
  EXPECT_GT(forms, 7);
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

// Outside /config/ only the page server's own variables are replaced; anything else would show.
TEST(WebContent, OtherPagesAndPartsUseOnlyPageVariables) {
  const std::set<std::string> variables = {
      "AUTHOR",         "AUTHORHOME", "CONFIGDIR", "HTTPDIR", "LANGUAGE",    "COUNTRY",
      "LOCALES",        "SERVER",     "PORT",      "PRODUCT", "PROJECTHOME", "StringBufferExisting",
      "StringBufferNo", "VERSION"};
  static const std::regex kVariable("@([A-Za-z]+)@");
  std::vector<std::string> faults;
  for (const auto& file : templateFiles()) {
    const std::string path = webPath(file);
    if (isConfigPage(file)) continue;
    const std::string text = readFile(file);
    for (std::sregex_iterator it(text.begin(), text.end(), kVariable), end; it != end; ++it) {
      const std::string name = (*it)[1];
      const bool statusNo = name == "STATUSNO" && path == "/status.html";
      if (!variables.count(name) && !statusNo) faults.push_back(path + ": @" + name + "@");
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(WebContent, StatusPageCarriesTheFiveTablesAndARefresh) {
  const std::string page = readFile(kWebDir / "status.html");
  for (const char* marker :
       {"<!-- connects -->", "<!-- sessions -->", "<!-- statistics -->", "<!-- store -->",
        "<!-- writers -->", "@STATUSNO@", "href=\"/status.html?interval="}) {
    EXPECT_NE(page.find(marker), std::string::npos) << marker;
  }
}

bool hasAnchor(const std::string& page, const std::string& name) {
  return page.find("id=\"" + name + "\"") != std::string::npos ||
         page.find("name=\"" + name + "\"") != std::string::npos;
}

// Help pages named by configuration errors: the fixed ones, and every literal path in the code.
TEST(WebContent, HelpPagesOfConfigurationErrorsExist) {
  std::set<std::string> targets = {"/config/error/help.html",
                                   "/config/error/ogg123.html",
                                   "/config/error/mpg123.html",
                                   "/config/error/sox.html",
                                   "/config/error/mkisofs.html",
                                   "/config/error/cdrecord.html",
                                   "/config/error/cdrdao.html",
                                   "/config/error/dvd+rw-tools.html",
                                   "/config/error/noOriginalCdrecord.html",
                                   "/config/error/resmgrPatch.html",
                                   "/config/directories.html",
                                   "/config/general.html"};
  for (const char* tool : {"cdrdao", "cdrecord", "dvd+rw-format", "dvd+rw-mediainfo", "growisofs",
                           "mkisofs", "setScheduler", "verify", "mpg123", "ogg123", "sox"}) {
    targets.insert(std::string("/config/tools.html#") + tool);
  }
  static const std::regex kLiteral(
      R"re("(/config/[A-Za-z0-9_+./-]+\.html(?:#[A-Za-z0-9_+.-]+)?)")re");
  const fs::path src = fs::path(VZ_SOURCE_DIR) / "src";
  if (fs::exists(src)) {
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
      const std::string ext = entry.path().extension().string();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
      const std::string code = readFile(entry.path());
      for (std::sregex_iterator it(code.begin(), code.end(), kLiteral), end; it != end; ++it) {
        targets.insert((*it)[1]);
      }
    }
  }
  std::vector<std::string> faults;
  for (const auto& target : targets) {
    const size_t hash = target.find('#');
    const fs::path file =
        kWebDir / target.substr(1, hash == std::string::npos ? std::string::npos : hash - 1);
    if (!fs::is_regular_file(file)) {
      faults.push_back(target + ": no such page");
    } else if (hash != std::string::npos && !hasAnchor(readFile(file), target.substr(hash + 1))) {
      faults.push_back(target + ": no such anchor");
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

TEST(WebContent, LocalLinksPointToFilesAndAnchors) {
  static const std::regex kLink(R"re((?:href|src|action)="(/[^"]*)")re");
  std::vector<std::string> faults;
  for (const auto& file : templateFiles()) {
    const std::string text = readFile(file);
    for (std::sregex_iterator it(text.begin(), text.end(), kLink), end; it != end; ++it) {
      std::string link = (*it)[1];
      if (link.find('@') != std::string::npos) continue;
      std::string anchor;
      if (const size_t hash = link.find('#'); hash != std::string::npos) {
        anchor = link.substr(hash + 1);
        link.erase(hash);
      }
      if (const size_t query = link.find('?'); query != std::string::npos) link.erase(query);
      const fs::path target = kWebDir / link.substr(1);
      if (!fs::is_regular_file(target)) {
        faults.push_back(webPath(file) + " -> " + (*it)[1].str());
      } else if (!anchor.empty() && !hasAnchor(readFile(target), anchor)) {
        faults.push_back(webPath(file) + " -> " + (*it)[1].str() + ": no such anchor");
      }
    }
  }
  EXPECT_TRUE(faults.empty()) << joined(faults);
}

uint32_t crc32(const std::string& bytes) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

uint32_t bigEndian32(const std::string& bytes, size_t at) {
  return (uint32_t{static_cast<unsigned char>(bytes[at])} << 24) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 1])} << 16) |
         (uint32_t{static_cast<unsigned char>(bytes[at + 2])} << 8) |
         uint32_t{static_cast<unsigned char>(bytes[at + 3])};
}

TEST(WebContent, LogoIsAValidPng) {
  const std::string png = readFile(kWebDir / "penguin.png");
  ASSERT_GE(png.size(), 8u + 25u + 12u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The first chunk is IHDR with 13 bytes of data and a correct checksum.
  EXPECT_EQ(bigEndian32(png, 8), 13u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  const uint32_t width = bigEndian32(png, 16), height = bigEndian32(png, 20);
  EXPECT_GT(width, 0u);
  EXPECT_GT(height, 0u);
  EXPECT_LE(width, 1024u);
  EXPECT_LE(height, 1024u);
  EXPECT_EQ(crc32(png.substr(12, 17)), bigEndian32(png, 29));
  // Walk the chunks: each checksum holds and the file ends with IEND.
  size_t at = 8;
  std::string last;
  while (at + 12 <= png.size()) {
    const uint32_t length = bigEndian32(png, at);
    ASSERT_LE(at + 12 + length, png.size()) << "chunk at " << at << " runs past the end";
    last = png.substr(at + 4, 4);
    EXPECT_EQ(crc32(png.substr(at + 4, 4 + length)), bigEndian32(png, at + 8 + length)) << last;
    at += 12 + length;
  }
  EXPECT_EQ(at, png.size());
  EXPECT_EQ(last, "IEND");
}

}  // namespace
}  // namespace vz
