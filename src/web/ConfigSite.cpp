#include "web/ConfigSite.h"

#include "config/Config.h"

namespace vz {

namespace {

Config& config() { return Config::instance(); }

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
  ConfigItem found = config().getItem(item);
  // What was typed as the editor password is never shown again.
  if (found.name() == "password") return String();
  return ConfigItem::toString(found.editorValue());
}

String ConfigSite::mimeType(const String& fileName) { return config().getMimeType(fileName); }

String ConfigSite::errorMessage() { return config().errorText(); }
String ConfigSite::errorHelp() { return config().errorHelp(); }
int ConfigSite::errorSeverity() { return config().errorSeverity(); }

void ConfigSite::requestReload() {
  if (reload_) reload_();
}

}  // namespace vz
