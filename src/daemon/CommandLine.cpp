#include "daemon/CommandLine.h"

#include <cstdlib>

#include "core/Exception.h"

namespace vz {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads n hexadecimal digits at text; -1 when one of them is no digit (the end counts as none).
int hexCode(const char* text, int n) {
  int code = 0;
  for (int i = 0; i < n; i++) {
    int v = hexValue(text[i]);
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

void appendCode(std::string& out, int code, WideCodes wide) {
  if (code == 0) {
    out += '_';
  } else if (code < 128) {
    out += static_cast<char>(code);
  } else if (wide == WideCodes::kUtf8) {
    if (code < 2048) {
      out += static_cast<char>(0xC0 | (code >> 6));
    } else {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    }
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 256) {
    out += static_cast<char>(code);
  } else {
    out += '_';
  }
}

std::string decodeBackslashes(const std::string& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i++) {
    if (in[i] != '\\') {
      out += in[i];
    } else if (i + 1 == in.size()) {
      break;
    } else {
      i++;
      out += in[i] == '_' ? ' ' : in[i];
    }
  }
  return out;
}

std::string decodePercents(const std::string& in, WideCodes wide) {
  std::string out;
  const char* s = in.c_str();  // NUL-terminated, so looking ahead past the end is safe
  size_t n = in.size();
  for (size_t i = 0; i < n;) {
    if (s[i] != '%') {
      out += s[i++];
      continue;
    }
    if (i + 1 == n) break;
    bool wideForm = s[i + 1] == 'u';
    int code = wideForm ? hexCode(s + i + 2, 4) : hexCode(s + i + 1, 2);
    if (code < 0) {
      out += '_';
      i += 2;
    } else {
      appendCode(out, code, wide);
      i += wideForm ? 6 : 3;
    }
  }
  return out;
}

bool startsWithIgnoreCase(const String& text, const char* prefix) {
  size_t n = std::char_traits<char>::length(prefix);
  return text.length() >= static_cast<int>(n) && text.substring(0, n).equalsIgnoreCase(prefix);
}

int readNumber(const String& text, int base) {
  const char* s = text.bytes();
  char* end = nullptr;
  long value = std::strtol(s, &end, base);
  if (end == s) throw Exception("error in command");
  return static_cast<int>(value);
}

}  // namespace

String decodeArgument(const String& word, int protocolLevel, WideCodes wide) {
  if (protocolLevel <= 3) return String(decodeBackslashes(word.str()));
  return String(decodePercents(word.str(), wide));
}

CommandLine::CommandLine(const String& line, int protocolLevel, WideCodes wide) : line_(line) {
  const std::string& s = line.str();
  size_t i = 0;
  while (wordCount_ < kMaxWords) {
    while (i < s.size() && s[i] == ' ') i++;
    if (i == s.size()) break;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') i++;
    words_[wordCount_++] = String(s.substr(start, i - start));
  }
  for (int k = 1; k < wordCount_; k++) words_[k] = decodeArgument(words_[k], protocolLevel, wide);
}

int CommandLine::intArg(int i) const { return readNumber(words_[i], 10); }
int CommandLine::octalArg(int i) const { return readNumber(words_[i], 8); }

String commandLogText(const CommandLine& command) {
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
