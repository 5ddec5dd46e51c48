// Small path helpers shared by the checks and the detection.
#pragma once

#include <sys/stat.h>

#include <string>

#include "core/String.h"

namespace vz::pathtext {

// Trailing "/" characters go; "/" itself stays.
inline String withoutTrailingSlashes(const String& path) {
  std::string s = path.str();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return String(std::move(s));
}

// True when a file of that name exists (links followed).
inline bool exists(const String& path) {
  struct stat st;
  return stat(path.bytes(), &st) == 0;
}

}  // namespace vz::pathtext
