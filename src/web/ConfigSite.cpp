#include "web/ConfigSite.h"

#include "config/Config.h"

namespace vz {

namespace {

Config& config() { return Config::instance(); }

bool isBlankOrTab(char c) { return c == ' ' || c == '\t'; }

}  // namespace

String ConfigSite::httpDir() { return config().getActiveValue("HttpDir"); }
String ConfigSite::cssFile() { return config().getActiveValue("CSSFile"); }
String ConfigSite::logoURL() { return config().getActiveValue("logoURL"); }
int ConfigSite::portNo() { return config().getActiveInt("portNo"); }
String ConfigSite::configDir() { return config().configDir(); }
bool ConfigSite::sslEnabled() { return config().getActiveBoolean("SSL"); }
String ConfigSite::userName() { return config().userName(); }
String ConfigSite::groupName() { return config().groupName(); }

String ConfigSite::editorValueText(const String& item) {
  return ConfigItem::toString(config().getItem(item).editorValue());
}

String ConfigSite::mimeType(const String& fileName) {
  return mimeTypeFromTable(config().mimeTypes().view(), fileName);
}

String ConfigSite::errorMessage() { return config().errorText(); }
String ConfigSite::errorHelp() { return config().errorHelp(); }
int ConfigSite::errorSeverity() { return config().errorSeverity(); }

void ConfigSite::requestReload() {
  if (reload_) reload_();
}

String mimeTypeFromTable(std::string_view table, const String& fileName) {
  std::string_view name = fileName.view();
  size_t dot = name.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (!ext.empty()) {
    for (size_t p = table.find(ext, 1); p != std::string_view::npos; p = table.find(ext, p + 1)) {
      size_t after = p + ext.size();
      char next = after < table.size() ? table[after] : ' ';
      if (!isBlankOrTab(table[p - 1]) || !(isBlankOrTab(next) || next == '\n' || next == '\r')) {
        continue;
      }
      size_t lineStart = table.rfind('\n', p);
      lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
      size_t end = lineStart;
      while (end < table.size() && !isBlankOrTab(table[end])) end++;
      return String(table.substr(lineStart, end - lineStart));
    }
  }
  return "application/octet-stream";
}

}  // namespace vz
