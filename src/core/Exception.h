// The one thrown type of the daemon: a message and, for configuration and environment errors, a
// help text (a page path such as "/config/error/ogg123.html" or a short HTML hint). Thrown by value
// and caught by const reference; the catcher logs the message or sends it to the client as it
// stands.
#pragma once

#include "core/String.h"

namespace vz {

class Exception {
 public:
  explicit Exception(String message, String help = String())
      : message_(std::move(message)), help_(std::move(help)) {}

  const String& getMessage() const { return message_; }
  const String& getHelp() const { return help_; }
  const char* what() const { return message_.bytes(); }

 private:
  String message_;
  String help_;
};

// Thrown by look-ups that find nothing.
class NoSuchElementException {};

}  // namespace vz
