/*
 * Maps a user and project name to a path below the projects directory and opens it as a stdio
 * stream or lists the user's directory. Each open goes through openBelowRoot, which hands
 * openBelow the root and the rest of the path separately.
 */
#include "spool/ProjectFiles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/Exception.h"

namespace vz {

namespace {

constexpr int kMaxProjectPath = 1023;

}  // namespace

ProjectFiles::ProjectFiles(const String& projectsDir, const String& userName)
    : root_(withoutTrailingSlashes(projectsDir)),
      directory_(withoutTrailingSlashes(projectsDir + "/" + safePathComponent(userName))) {}

String ProjectFiles::path(const String& project) const {
  checkFileName(project);
  String path = directory_ + "/" + project;
  // A path of 1030 bytes loses its last 7; create and open cut alike, so a long name leads both to
  // the same file.
  if (path.length() > kMaxProjectPath) path = path.substring(0, kMaxProjectPath);
  return path;
}

UniqueFd ProjectFiles::openBelowRoot(const String& path, int flags,
                                     const BelowOptions& options) const {
  // Everything below projectsDir is walked without links; projectsDir itself is the
  // administrator's choice and may be one.
  String prefix = root_ + "/";
  // With root "/p", "/p/ann/x" becomes "ann/x"; the slash in the prefix keeps "/p2/x" from
  // matching.
  String relative = path.startsWith(prefix.view()) ? path.substring(prefix.length()) : path;
  return openBelow(root_, relative, flags, 0600, options);
}

UniqueFile ProjectFiles::create(const String& project) const {
  String file = path(project);
  BelowOptions options;
  options.makeDirectories = 0700;
  UniqueFd fd = openBelowRoot(file, O_WRONLY | O_CREAT | O_TRUNC, options);
  UniqueFile stream(fd ? fdopen(fd.get(), "w") : nullptr);
  if (!stream) throw Exception("Cannot open " + file);
  // The stream owns the descriptor from here on. Releasing it only after fdopen succeeded lets fd
  // close it on failure and avoids closing it twice.
  fd.release();
  return stream;
}

UniqueFile ProjectFiles::open(const String& project) const {
  String file = path(project);
  UniqueFd fd = openBelowRoot(file, O_RDONLY, {});
  UniqueFile stream(fd ? fdopen(fd.get(), "r") : nullptr);
  if (!stream) throw Exception("Cannot open " + file);
  fd.release();
  return stream;
}

std::vector<ProjectFiles::Entry> ProjectFiles::list() const {
  UniqueFd fd = openBelowRoot(directory_, O_RDONLY | O_DIRECTORY, {});
  UniqueDir dir(fd ? fdopendir(fd.get()) : nullptr);
  if (!dir) throw Exception("Cannot open the directory " + directory_);
  fd.release();
  std::vector<Entry> entries;
  while (dirent* entry = readdir(dir.get())) {
    String name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat status {};
    // Looked up relative to the open directory; an entry that cannot be queried stays in the list
    // with time 0.
    time_t modified =
        fstatat(dirfd(dir.get()), entry->d_name, &status, 0) == 0 ? status.st_mtime : 0;
    entries.push_back({name, modified});
  }
  return entries;
}

}  // namespace vz
