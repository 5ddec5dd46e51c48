/*
 * Answers name-to-id and id-to-name questions with one pass over a colon-separated file per call;
 * nothing is cached, so an edited file takes effect at the next question. The methods differ in
 * the file and in the field compared, and share a scanner that stops at the first line its
 * callback accepts. The two file paths are the only state.
 */
#include "config/UserDatabase.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "core/Exception.h"

namespace vz {

namespace {

constexpr int kMaxLineLength = 1023;

// Reads a text file of "a:b:c..." lines; calls match for each line's fields until it returns true.
bool scanColonFile(const String& path,
                   const std::function<bool(const std::vector<std::string>&)>& match) {
  FILE* f = fopen(path.bytes(), "r");
  // An unreadable file counts as one without a match: name look-ups then throw, id look-ups fall
  // back to the decimal text.
  if (!f) return false;
  char buffer[kMaxLineLength + 1];
  bool found = false;
  while (!found && fgets(buffer, sizeof(buffer), f)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t colon = line.find(':', start);
      // Empty fields are kept, so positions hold: "a::5" gives "a", "" and "5".
      fields.push_back(line.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    found = match(fields);
  }
  fclose(f);
  return found;
}

int idOfName(const String& file, const String& name, const char* unknown) {
  long id = 0;
  bool found = scanColonFile(file, [&](const std::vector<std::string>& f) {
    if (f.empty() || f[0] != name.str()) return false;
    id = f.size() > 2 ? strtol(f[2].c_str(), nullptr, 10) : 0;
    return true;
  });
  if (!found) throw Exception(String(unknown) + name);
  // A long may be wider than int; clamping keeps the cast from wrapping a huge number into another
  // id.
  return static_cast<int>(std::clamp<long>(id, INT_MIN, INT_MAX));
}

String nameOfId(const String& file, int id) {
  String decimalId = String::seed + id;
  String name = decimalId;
  scanColonFile(file, [&](const std::vector<std::string>& f) {
    // Compared as text, so id 7 does not match a field written "007".
    if (f.size() < 3 || f[2] != decimalId.str()) return false;
    name = String(f[0]);
    return true;
  });
  return name;
}

}  // namespace

void UserDatabase::setFiles(String passwdFile, String groupFile) {
  passwdFile_ = std::move(passwdFile);
  groupFile_ = std::move(groupFile);
}

int UserDatabase::userId(const String& name) const {
  return idOfName(passwdFile_, name, "Unknown user: ");
}

int UserDatabase::groupId(const String& name) const {
  return idOfName(groupFile_, name, "Unknown group: ");
}

String UserDatabase::userName(int uid) const { return nameOfId(passwdFile_, uid); }

String UserDatabase::groupName(int gid) const { return nameOfId(groupFile_, gid); }

}  // namespace vz
