#include "writing/AnswerLine.h"

#include "core/Exception.h"

namespace vz {

namespace {

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// The next word of text from position at, which moves past it.
String nextWord(const std::string& text, size_t& at) {
  while (at < text.size() && isSeparator(text[at])) at++;
  size_t start = at;
  while (at < text.size() && !isSeparator(text[at])) at++;
  return String(text.substr(start, at - start));
}

}  // namespace

AnswerLine AnswerLine::parse(const String& line, int protocolLevel) {
  AnswerLine a;
  size_t at = 0;
  a.command = nextWord(line.str(), at);
  a.first = nextWord(line.str(), at);
  a.second = nextWord(line.str(), at);
  if (a.command.length() > 1 && a.command.charAt(0) == 'W') {
    try {
      int n = String::parseInt(a.command.substring(1).bytes());
      a.addressedWriter = protocolLevel > 5 ? n - 1 : n;
      a.addressed = true;
    } catch (const Exception&) {
      // No number after the "W": the line is no answer and stays as it is.
    }
  }
  return a;
}

void AnswerLine::dropAddress() {
  command = first;
  first = second;
  second = String();
}

AnswerLine::Kind AnswerLine::kind() const {
  if (command.equalsIgnoreCase("setBurnOffline")) return Kind::kBurnOffline;
  if (command.equalsIgnoreCase("setAcceptEmptyCD")) return Kind::kAcceptEmpty;
  if (command.equalsIgnoreCase("setAcceptKey") || command.equalsIgnoreCase("setAcceptKey2")) {
    return Kind::kAcceptKey;
  }
  if (command.equalsIgnoreCase("setAcceptMedium")) return Kind::kAcceptMedium;
  if (command.equalsIgnoreCase("setAcceptWithoutUserID")) return Kind::kAcceptWithoutUserID;
  return Kind::kOther;
}

}  // namespace vz
