#include "web/ConfigSite.h"

#include "config/Config.h"

namespace vz {

namespace {

Config& config() { return Config::instance(); }

// The snapshot a page of this thread holds, if any.
thread_local std::shared_ptr<const Settings> heldSettings;

std::shared_ptr<const Settings> settings() {
  return heldSettings ? heldSettings : config().settings();
}

}  // namespace

String ConfigSite::httpDir() { return settings()->getActiveValue(item::kHttpDir); }
String ConfigSite::cssFile() { return settings()->getActiveValue(item::kCSSFile); }
String ConfigSite::logoURL() { return settings()->getActiveValue(item::kLogoURL); }
int ConfigSite::portNo() { return settings()->getActiveInt(item::kPortNo); }
String ConfigSite::configDir() { return config().configDir(); }
bool ConfigSite::sslEnabled() { return settings()->getActiveBoolean(item::kSSL); }
String ConfigSite::userName() { return settings()->userName(); }
String ConfigSite::groupName() { return settings()->groupName(); }

String ConfigSite::editorValueText(const String& item) {
  ConfigItem found = config().getItem(item);
  // What was typed as the editor password is never shown again.
  if (found.name() == "password") return String();
  return ConfigItem::toString(found.editorValue());
}

String ConfigSite::mimeType(const String& fileName) { return settings()->getMimeType(fileName); }

String ConfigSite::errorMessage() { return config().errorText(); }
String ConfigSite::errorHelp() { return config().errorHelp(); }
int ConfigSite::errorSeverity() { return config().errorSeverity(); }

void ConfigSite::requestReload() {
  if (reload_) reload_();
}

std::shared_ptr<void> ConfigSite::holdSettings() {
  // A page inside a page (an included part) keeps the outer page's snapshot.
  if (heldSettings) return nullptr;
  heldSettings = config().settings();
  return std::shared_ptr<void>(nullptr, [](void*) { heldSettings.reset(); });
}

}  // namespace vz
