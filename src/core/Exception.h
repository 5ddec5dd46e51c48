// The one thrown type of the daemon: a kind, a message and, for configuration and environment
// errors, a help text (a page path such as "/config/error/ogg123.html" or a short HTML hint).
// Thrown by value and caught by const reference; the catcher logs the message or sends it to the
// client as it stands. A catcher that must tell one failure from another asks kind(), never the
// message: the message is for people and may be worded differently tomorrow.
#pragma once

#include "core/String.h"

namespace vz {

enum class ErrorKind {
  Plain,                // anything not listed below
  EndOfInput,           // the peer or the stream ended
  Timeout,              // a wait for a peer or a child ran out of time
  RestartWithoutMulti,  // the medium cannot take another session: write it again closed
  MayNotFit,            // the data may not fit on the medium
  PowerCalibration,     // the drive could not calibrate its laser; a reloaded medium may work
  Configuration,        // the configuration or the environment is unfit; the help says what to do
};

class Exception {
 public:
  explicit Exception(String message, String help = String())
      : Exception(ErrorKind::Plain, std::move(message), std::move(help)) {}
  Exception(ErrorKind kind, String message, String help = String())
      : kind_(kind), message_(std::move(message)), help_(std::move(help)) {}

  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind kind) const { return kind_ == kind; }
  const String& getMessage() const { return message_; }
  const String& getHelp() const { return help_; }
  const char* what() const { return message_.bytes(); }

 private:
  ErrorKind kind_;
  String message_;
  String help_;
};

}  // namespace vz
