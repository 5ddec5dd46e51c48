/*
 * Throws when a part between slashes is exactly ".."; "a..b", "..." and an empty name pass.
 */
#include "daemon/NameCoding.h"

#include "core/Exception.h"

namespace vz {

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

}  // namespace vz
