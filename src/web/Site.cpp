/*
 * Keeps the process-wide hooks through which pages reach the rest of the program: the installed
 * Site, the form handler and the marker builders. One lock guards the first two, and the builder
 * registry has its own. Handlers and builders are handed out as copies, so they run with neither
 * lock held and may register others themselves.
 */
#include "web/Site.h"

#include "core/Exception.h"

namespace vz {

namespace {

// Never destroyed: page requests may still be served after main returns, while the static
// destructors run.
std::mutex siteMutex;
std::shared_ptr<Site>& installed = *new std::shared_ptr<Site>;  // guarded by siteMutex
FormHandler& form = *new FormHandler;                           // guarded by siteMutex

}  // namespace

// The lock covers the look-up alone. The returned reference holds no share in the Site, which must
// stay alive while the caller uses it.
Site& site() {
  std::lock_guard<std::mutex> lock(siteMutex);
  if (!installed) throw Exception("no web site installed");
  return *installed;
}

void installSite(std::shared_ptr<Site> s) {
  std::lock_guard<std::mutex> lock(siteMutex);
  installed = std::move(s);
}

bool siteInstalled() {
  std::lock_guard<std::mutex> lock(siteMutex);
  return static_cast<bool>(installed);
}

void setFormHandler(FormHandler handler) {
  std::lock_guard<std::mutex> lock(siteMutex);
  form = std::move(handler);
}

FormHandler formHandler() {
  std::lock_guard<std::mutex> lock(siteMutex);
  return form;
}

MarkerBuilders& MarkerBuilders::instance() {
  static MarkerBuilders& builders = *new MarkerBuilders;  // outlives every page thread
  return builders;
}

void MarkerBuilders::set(const String& marker, Builder builder) {
  std::lock_guard<std::mutex> lock(mutex_);
  builders_[marker] = std::move(builder);
}

MarkerBuilders::Builder MarkerBuilders::get(const String& marker) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = builders_.find(marker);
  return it == builders_.end() ? Builder() : it->second;
}

void MarkerBuilders::setWidgetBuilder(WidgetBuilder builder) {
  std::lock_guard<std::mutex> lock(mutex_);
  widgets_ = std::move(builder);
}

MarkerBuilders::WidgetBuilder MarkerBuilders::widgetBuilder() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return widgets_;
}

}  // namespace vz
