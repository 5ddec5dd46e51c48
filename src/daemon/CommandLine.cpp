/*
 * Cuts a client's line into words, decodes the arguments, reads numbers from them and chooses the
 * text and level for the log.
 */
#include "daemon/CommandLine.h"

#include <cstdlib>

#include "core/Exception.h"

namespace vz {

namespace {

bool startsWithIgnoreCase(const String& text, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  return text.length() >= static_cast<int>(n) && text.substring(0, n).equalsIgnoreCase(prefix);
}

int readNumber(const String& text, int base) {
  const char* s = text.bytes();
  char* end = nullptr;
  long value = std::strtol(s, &end, base);
  // strtol leaves end at the start when it finds no digits: "12x" gives 12, "x12" throws.
  if (end == s) throw Exception("error in command");
  return static_cast<int>(value);
}

}  // namespace

CommandLine::CommandLine(const String& line, int protocolLevel, WideCodes wide) : line_(line) {
  const std::string& s = line.str();
  size_t i = 0;
  while (wordCount_ < kMaxWords) {
    while (i < s.size() && s[i] == ' ') i++;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') i++;
    // Runs of blanks were skipped above, so "a  b" gives two words and no empty one between them.
    words_[wordCount_++] = String(s.substr(start, i - start));
  }
  // Decoding follows splitting, so a blank that comes out of decoding stays inside its argument.
  for (int k = 1; k < wordCount_; k++) words_[k] = decodeArgument(words_[k], protocolLevel, wide);
}

int CommandLine::intArg(int i) const { return readNumber(words_[i], 10); }
int CommandLine::octalArg(int i) const { return readNumber(words_[i], 8); }

String commandLogText(const CommandLine& command) {
  // The name is logged in its decoded form, and the password argument is never read here.
  if (command.isCommand("login")) return command.word() + " " + command.arg(1) + " xxxx";
  if (command.isCommand("changePassword")) return command.word() + " xxxx";
  return String::seed + "command: <" + command.line() + ">";
}

int commandLogLevel(const CommandLine& command) {
  if (command.isCommand("login") || command.isCommand("changePassword")) return 2;
  if (startsWithIgnoreCase(command.word(), "putFile") || command.isCommand("mkdir")) return 4;
  return 3;
}

}  // namespace vz
