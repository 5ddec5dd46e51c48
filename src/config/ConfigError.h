// The configuration error state: the first problem of the highest severity that a load, a reload
// or the editor recorded, with its help text (a page path such as "/config/error/ogg123.html" or
// a short HTML hint). At kConfigErrorSeverity or above the daemon refuses client logins and
// answers web requests with the error page. Any thread may set or read it.
#pragma once

#include <mutex>

#include "core/String.h"

namespace vz {

// A configuration or environment error found by a load or a reload.
inline constexpr int kConfigErrorSeverity = 100;
// The notice the configuration editor leaves after a save until the next reload runs.
inline constexpr int kReloadPendingSeverity = 95;

class ConfigErrorState {
 public:
  // Replaces the recorded error only with a strictly higher severity.
  void set(int severity, const String& text, const String& help);
  // A faulty line of a file: appended to the text with kConfigErrorSeverity unless an error is
  // already recorded. Returns the whole text when it was recorded, else an empty text.
  String recordLineError(const String& text);
  // The start of a reload: an error or the editor's pending notice goes, other notices stay.
  void clearForReload();

  String text() const;
  String help() const;
  int severity() const;

 private:
  mutable std::mutex lock_;  // guards the three fields
  String text_;
  String help_;
  int severity_ = 0;
};

}  // namespace vz
