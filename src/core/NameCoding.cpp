/*
 * Turns names into words free of blanks and control bytes, and turns received words back into
 * text. Encoding walks the name and writes each code either as it stands or as a percent form.
 * Decoding picks one of two codings by the protocol level, and in the percent coding the wide
 * argument settles what a code above 127 becomes. Malformed input is not reported: it turns into
 * "_" or, at the very end of a word, is dropped.
 */
#include "core/NameCoding.h"

#include "core/format.h"

namespace vz {

namespace {

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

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
    // Stopping at the first bad digit also keeps the loop from running past the NUL that ends the
    // text.
    if (v < 0) return -1;
    code = code * 16 + v;
  }
  return code;
}

// Callers pass at most four hex digits, so code is at most 0xFFFF and three UTF-8 bytes are
// enough. A zero code becomes "_" so that no NUL gets into the name. Code 0xE9 gives the bytes C3
// A9 with kUtf8 and E9 with kBytes; 0x20AC gives E2 82 AC or "_".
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

// A backslash makes the next character literal, except that "\_" stands for a blank. A single
// backslash at the end has nothing to protect and is dropped.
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
    // Only the percent sign and the character after it are skipped, so "%zz9" comes out as "_z9".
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
      // For example C3 A9 gives (3 << 6) | 0x29 = 0xE9, which is written as "%E9".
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

String decodeArgument(const String& word, int protocolLevel, WideCodes wide) {
  if (protocolLevel <= 3) return String(decodeBackslashes(word.str()));
  return String(decodePercents(word.str(), wide));
}

}  // namespace vz
