// What the web layer needs to know of the rest of the daemon: settings, the configuration error
// state, the MIME table, and builders for the markers whose contents other subsystems own (status
// tables, the about page, the configuration editor's widgets). The daemon installs one Site at
// start; tests install their own. Marker builders registered later override the defaults, so a
// subsystem that arrives later completes the pages without touching the page server.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/String.h"

namespace vz {

class Site {
 public:
  virtual ~Site() = default;

  // Settings; missing or mistyped items throw the configuration's item-access errors.
  virtual String httpDir() = 0;
  virtual String cssFile() = 0;
  virtual String logoURL() = 0;
  virtual int portNo() = 0;
  virtual String configDir() = 0;
  virtual bool sslEnabled() = 0;
  virtual String userName() = 0;
  virtual String groupName() = 0;
  // The editor value of a configuration item as text; throws name + " does not exist".
  virtual String editorValueText(const String& item) = 0;
  // MIME type for a file name by the MIME table; "application/octet-stream" when unknown.
  virtual String mimeType(const String& fileName) = 0;

  // The configuration error state: message, help page, severity (100 or more is an error).
  virtual String errorMessage() = 0;
  virtual String errorHelp() = 0;
  virtual int errorSeverity() = 0;
  // Reload the configuration now, or mark it pending while clients are connected.
  virtual void requestReload() = 0;
  // Keeps the settings in force now for every look-up of the calling thread until the returned
  // token goes, so that one page shows one configuration even when a reload runs meanwhile.
  virtual std::shared_ptr<void> holdSettings() { return nullptr; }

  // Constants of the build shown on pages.
  virtual String author() { return "the Vedizodez developers"; }
  virtual String authorHome() { return "http://localhost/"; }
  virtual String projectHome() { return "http://localhost/"; }
  // Where "/Pelmora/doc/" requests are redirected (no trailing "/").
  virtual String documentationSite() { return "http://localhost"; }
};

// The answer page of a configuration form and how to serve it.
struct FormAnswer {
  String page;
  bool withLog = false;
  bool asConfigPage = false;
};
// The configuration editor's entry point: applies the decoded form text that peer (a numeric
// address) posted to path and may choose another answer page. It runs under the editor lock.
using FormHandler = std::function<void(const String& text, const String& path, const String& peer,
                                       FormAnswer& answer)>;
void setFormHandler(FormHandler handler);
// The registered handler, or an empty function.
FormHandler formHandler();

// The installed site; throws "no web site installed" when none is.
Site& site();
void installSite(std::shared_ptr<Site> site);
bool siteInstalled();

// Builders of page markers that other subsystems fill in. A builder gets the page path and returns
// the replacement text. Names are the marker texts, e.g. "<!-- writers -->" or "about".
class MarkerBuilders {
 public:
  using Builder = std::function<String(const String& path)>;

  static MarkerBuilders& instance();
  void set(const String& marker, Builder builder);
  // The builder of marker, or an empty function when none is registered.
  Builder get(const String& marker) const;

  // Widgets of configuration pages: name is the marker's inner text (e.g. "SELECTfeature.x").
  using WidgetBuilder = std::function<String(const String& name)>;
  void setWidgetBuilder(WidgetBuilder builder);
  WidgetBuilder widgetBuilder() const;

 private:
  mutable std::mutex mutex_;
  std::map<String, Builder> builders_;
  WidgetBuilder widgets_;
};

}  // namespace vz
