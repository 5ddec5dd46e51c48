// Small file-system helpers of the spool. None of them follows a symbolic link at the path it is
// given, because every path below the spool may hold what a client uploaded.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>

#include "core/Files.h"
#include "core/String.h"

namespace vz::spool {

// What lies at path is of this type (S_IFDIR, S_IFREG, S_IFLNK), tested without following links.
inline bool lstatIs(const String& path, mode_t type) {
  struct stat st;
  return lstat(path.bytes(), &st) == 0 && (st.st_mode & S_IFMT) == type;
}

// Deletes a file or a whole tree; links inside are removed, never followed. Errors are ignored.
inline void removeTree(const String& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path.str(), ignored);
}

inline int64_t kbRoundedUp(int64_t bytes) { return bytes <= 0 ? 0 : (bytes - 1) / 1024 + 1; }

}  // namespace vz::spool
