// One client command line taken apart: the command word and up to five arguments, split at blanks
// and decoded by the client's protocol level. Also the text under which a line is logged, so that
// no password ever reaches the log. Pure functions of their inputs; the dispatcher owns the rest.
#pragma once

#include <array>

#include "core/NameCoding.h"
#include "core/String.h"

namespace vz {

class CommandLine {
 public:
  static constexpr int kMaxWords = 6;

  // Splits line at blanks into at most six words (later words are ignored) and decodes arguments
  // 1 to 5; the command word stays as sent.
  CommandLine(const String& line, int protocolLevel, WideCodes wide);

  const String& line() const { return line_; }
  const String& word() const { return words_[0]; }
  // Number of words read minus one; 0 for a line without words.
  int argCount() const { return wordCount_ > 0 ? wordCount_ - 1 : 0; }
  // REQUIRES: 1 <= i <= 5. Arguments that were not sent are empty.
  const String& arg(int i) const { return words_[i]; }
  bool isCommand(const char* name) const { return words_[0].equalsIgnoreCase(name); }

  // Reads argument i as C's "%d" (or "%o") would: leading blanks, a sign, digits; trailing
  // characters are ignored. Throws "error in command" when no number can be read.
  int intArg(int i) const;
  int octalArg(int i) const;

 private:
  String line_;
  std::array<String, kMaxWords> words_;
  int wordCount_ = 0;
};

// The text a command line is logged under. login and changePassword lose their password to
// " xxxx"; every other line is logged whole as "command: <line>".
String commandLogText(const CommandLine& command);
// The level that text is logged at: 2 for the password commands, 4 for uploads and mkdir, else 3.
int commandLogLevel(const CommandLine& command);

}  // namespace vz
