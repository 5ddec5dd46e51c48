/*
 * Picks versions, identity fields and drive addresses out of single lines of tool output. Most
 * functions keep no state and signal an unrecognised line by false or an empty string.
 * CdrecordVersionScan is the exception: it remembers the last non-empty line, so lines must arrive
 * in printed order, and its answers mean something only once found() is true.
 */
#include "config/ToolOutput.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace vz {

namespace {

// The cast keeps bytes above 127, as in UTF-8 text, from counting as negative and being stripped.
bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

}  // namespace

void CdrecordVersionScan::take(const String& line) {
  int blank = line.indexOf(' ');
  // "cdrecord: Warning: ... Copyright ..." is a message of the program, not its name.
  if (blank < 1 || line.str()[blank - 1] == ':') return;
  name_ = line.substring(0, blank);
  int next = line.indexOf(' ', blank + 1);
  word_ = next < 0 ? line.substring(blank + 1) : line.substring(blank + 1, next);
}

void CdrecordVersionScan::examine(const String& line) {
  if (found()) return;
  if (line.startsWith("Copyright") && !previous_.isEmpty() && previous_.indexOf("Copyright") < 0) {
    // wodim prints its name and version alone on the line above.
    take(previous_);
  }
  if (!found() && line.indexOf("Copyright", 1) >= 0 && !line.startsWith("Based on works from")) {
    take(line);
  }
  if (!line.isEmpty()) previous_ = line;
}

bool CdrecordVersionScan::patchedBuild() const {
  // Must come first, because the "ProDVD" in the same name would match the test below.
  if (name_.indexOf("ProBD") >= 0) return false;
  return name_.indexOf("DVD") >= 0 || name_.indexOf("dvd") >= 0 || word_.indexOf("dvd") >= 0;
}

bool inquiryField(const String& line, String& field) {
  if (!line.startsWith("Vendor_info") && !line.startsWith("Identifikation") &&
      !line.startsWith("Identification") && !line.startsWith("Revision")) {
    return false;
  }
  int open = line.indexOf('\'');
  if (open < 0) return false;
  int close = line.indexOf('\'', open + 1);
  // Without a closing quote the rest of the line is the field. "Revision : '1.05 '" gives "1.05".
  std::string text = line.str().substr(open + 1, close < 0 ? std::string::npos : close - open - 1);
  while (!text.empty() && isBlankOrControl(text.back())) text.pop_back();
  field = String(text);
  return true;
}

bool scanbusAddress(const String& line, String& address) {
  if (line.indexOf("CD-ROM") < 0 && line.indexOf("WORM") < 0) return false;
  const std::string& s = line.str();
  size_t p = 0;
  while (p < s.size() && isBlankOrControl(s[p])) p++;
  size_t end = p;
  int commas = 0;
  while (end < s.size() && (isdigit(static_cast<unsigned char>(s[end])) || s[end] == ',')) {
    if (s[end] == ',') commas++;
    end++;
  }
  // Exactly two commas make an address, so "1,0,0" passes and "1,0" does not.
  if (commas != 2) return false;
  address = String(s.substr(p, end - p));
  return true;
}

bool scanbusEndsAt(const String& line) {
  return line.startsWith("devname: ") && line.indexOf("ATA", 9) >= 0;
}

String mpg123VersionOf(const char* line) {
  // As long as the line itself, so the unbounded %s cannot overrun it.
  std::vector<char> word(strlen(line) + 1);
  if (sscanf(line, "Version %s", word.data()) == 1) return String(word.data());
  if (sscanf(line, " version %[^; \t]", word.data()) == 1) return String(word.data());
  return String();
}

String soxVersionOf(const char* line) {
  size_t n = strlen(line) + 1;
  std::vector<char> name(n), word(n);
  if (sscanf(line, "%[^:]: Version %s", name.data(), word.data()) == 2) return String(word.data());
  if (sscanf(line, "%[^:]: SoX v%s", name.data(), word.data()) == 2) return String(word.data());
  return String();
}

String ogg123VersionOf(const char* line) {
  size_t n = strlen(line) + 1;
  std::vector<char> first(n), rest(n);
  if (sscanf(line, "%s %[^:]", first.data(), rest.data()) != 2) return String();
  return String(rest.data());
}

}  // namespace vz
