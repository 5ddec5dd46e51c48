/*
 * Keeps one error record whose methods each hold the mutex for their whole body; text, help and
 * severity fetched by separate calls may still come from different records.
 */
#include "config/ConfigError.h"

namespace vz {

void ConfigErrorState::set(int severity, const String& text, const String& help) {
  std::lock_guard lock(lock_);
  if (severity <= severity_) return;
  text_ = text;
  help_ = help;
  severity_ = severity;
}

String ConfigErrorState::recordLineError(const String& text) {
  std::lock_guard lock(lock_);
  if (severity_ >= kConfigErrorSeverity) return String();
  // The text of a milder notice stays in front of the line error.
  text_ += text;
  severity_ = kConfigErrorSeverity;
  return text_;
}

void ConfigErrorState::clearForReload() {
  std::lock_guard lock(lock_);
  if (severity_ >= kConfigErrorSeverity || severity_ == kReloadPendingSeverity) {
    text_ = String();
    help_ = String();
    severity_ = 0;
  }
}

String ConfigErrorState::text() const {
  std::lock_guard lock(lock_);
  return text_;
}

String ConfigErrorState::help() const {
  std::lock_guard lock(lock_);
  return help_;
}

int ConfigErrorState::severity() const {
  std::lock_guard lock(lock_);
  return severity_;
}

}  // namespace vz
