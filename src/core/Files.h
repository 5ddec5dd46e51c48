// Small file-system helpers every directory shares: path texts, existence tests, the wait for a
// readable descriptor, the owners that close a FILE or a DIR exactly once on every path out of a
// scope, and the replacement of a file's contents as a whole.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>

#include "core/String.h"
#include "core/UniqueFd.h"

namespace vz {

// The text without its trailing slashes; "/" itself stays, so at least one character stays.
String withoutTrailingSlashes(const String& path);

// A client text made fit to be one component of a path: "/", bytes below 32 and 0x7F become "_",
// a leading "." becomes "_", and an empty text becomes "_". Texts that are fit already stay as
// they are, so names chosen by well-behaved clients keep their look.
String safePathComponent(const String& text);

// Throws "file name contains /../" when a part of name between slashes is exactly "..".
void checkFileName(const String& name);

// True when a file of that name exists; exists follows links, existsNoFollow tests the path
// itself (a dangling link exists).
bool exists(const String& path);
bool existsNoFollow(const String& path);

// Waits at most milliseconds for the descriptor to become readable, retrying after signals. True
// when it did or the wait failed (the next read tells what happened), false on time-out.
bool waitReadable(int fd, int milliseconds);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
// Sole owners of an open stream or directory; null when the open failed.
using UniqueFile = std::unique_ptr<std::FILE, FileCloser>;
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

// How replaceFile makes the new file.
struct NewFile {
  // The new file's mode. Without exactMode the process's umask applies, as to any file it creates.
  mode_t mode = 0644;
  bool exactMode = false;
  // With giveAway the new file is given to uid and gid when running as root; an unprivileged
  // process cannot give a file away and already owns what it creates.
  bool giveAway = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

// Writes text to a new file beside path (path + ".new", made with O_EXCL and O_NOFOLLOW after a
// stale one is removed), syncs it and renames it over path, so that path holds either its old
// contents or all of text, after a crash or a full disk as for a reader at the same time. Whatever
// is at path is replaced, a link included (the link is not followed). On any failure the new file
// is removed and Exception(failure) is thrown.
void replaceFile(const String& path, const String& text, const NewFile& how, const String& failure);

// How openBelow walks to its file.
struct BelowOptions {
  // Missing directories on the way are created with this mode (0 creates none).
  mode_t makeDirectories = 0;
  // Called with the status of every directory on the way, root included; false ends the walk
  // with EACCES.
  std::function<bool(const struct stat&)> acceptDirectory;
};

// Opens relative below the directory root, walking every component of relative with openat and
// O_NOFOLLOW, so a link planted anywhere below root (a directory or the file itself) is never
// followed: the open fails with ELOOP or ENOTDIR instead. root itself is opened as given; it is a
// directory of the daemon's own configuration. Empty components are skipped; "." and ".." are
// refused with EINVAL. flags and mode are those of open(2) for the last component (O_NOFOLLOW and
// O_CLOEXEC are added). Returns an invalid descriptor with errno set on failure.
UniqueFd openBelow(const String& root, const String& relative, int flags, mode_t mode = 0600,
                   const BelowOptions& options = {});

// The same for an absolute path, walked from "/".
inline UniqueFd openNoLinks(const String& path, int flags, mode_t mode = 0600,
                            const BelowOptions& options = {}) {
  return openBelow("/", path, flags, mode, options);
}

}  // namespace vz
