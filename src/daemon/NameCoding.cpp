#include "daemon/NameCoding.h"

#include "core/Exception.h"
#include "core/format.h"

namespace vz {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

String encodeName(const String& name) {
  const std::string& s = name.str();
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x21 && c <= 0x7E && c != '%') {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    int code = c;
    size_t used = 1;
    if (c >= 0xC2 && c <= 0xDF && i + 1 < s.size() &&
        isContinuation(static_cast<unsigned char>(s[i + 1]))) {
      code = ((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F);
      used = 2;
    } else if (c >= 0xE1 && c <= 0xEF && i + 2 < s.size()) {
      unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
      unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
      if (c1 >= 0xA0 && c1 <= 0xBF && isContinuation(c2)) {
        code = ((c & 0x0F) << 12) | ((c1 & 0x3F) << 6) | (c2 & 0x3F);
        used = 3;
      }
    }
    out += code <= 255 ? format("%%%02X", code).str() : format("%%u%04X", code).str();
    i += used;
  }
  return String(std::move(out));
}

void checkFileName(const String& name) {
  const std::string& s = name.str();
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == '/') i++;
    size_t start = i;
    while (i < s.size() && s[i] != '/') i++;
    if (i - start == 2 && s[start] == '.' && s[start + 1] == '.') {
      throw Exception("file name contains /../");
    }
  }
}

String safePathComponent(const String& text) {
  std::string s = text.str();
  if (s.empty()) return "_";
  for (char& c : s) {
    if (c == '/' || static_cast<unsigned char>(c) < 32) c = '_';
  }
  if (s[0] == '.') s[0] = '_';
  return String(std::move(s));
}

String withoutTrailingSlashes(const String& path) {
  int end = path.length();
  while (end > 1 && path.charAt(end - 1) == '/') end--;
  return path.substring(0, end);
}

}  // namespace vz
