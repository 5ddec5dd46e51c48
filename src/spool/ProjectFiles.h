// Saved projects: the recorded command lines of a client, one file per project below
// projectsDir/<user>. The store keeps and returns the lines; their meaning is the client's. The
// user's directory name is made a safe path component first, and every directory and file below
// projectsDir is reached without following a link, so a link planted there never sends a write
// (or a read) elsewhere.
#pragma once

#include <ctime>
#include <vector>

#include "core/Files.h"
#include "core/String.h"

namespace vz {

class ProjectFiles {
 public:
  explicit ProjectFiles(const String& projectsDir, const String& userName);

  // The user's directory: projectsDir + "/" + the user's name as a safe path component.
  const String& directory() const { return directory_; }
  // The path of a project file, cut at 1023 bytes. Throws "file name contains /../".
  String path(const String& project) const;

  // Creates (or empties) the project file for writing, creating missing directories (mode 700).
  // Throws "Cannot open <path>".
  UniqueFile create(const String& project) const;
  // Opens the project file for reading. Throws "Cannot open <path>".
  UniqueFile open(const String& project) const;

  struct Entry {
    String name;
    time_t modified = 0;
  };
  // The entries of the user's directory in directory order. Throws "Cannot open the directory
  // <directory>".
  std::vector<Entry> list() const;

 private:
  UniqueFd openBelowRoot(const String& path, int flags, const BelowOptions& options) const;

  String root_;
  String directory_;
};

}  // namespace vz
