// Small file-system helpers every directory shares: path texts, existence tests, the wait for a
// readable descriptor, and the owners that close a FILE or a DIR exactly once on every path out of
// a scope.
#pragma once

#include <dirent.h>

#include <cstdio>
#include <memory>
#include <string_view>

#include "core/String.h"

namespace vz {

// The text without its trailing slashes; "/" itself stays, so at least one character stays.
String withoutTrailingSlashes(const String& path);

// A client text made fit to be one component of a path: "/", bytes below 32 and 0x7F become "_",
// a leading "." becomes "_", and an empty text becomes "_". Texts that are fit already stay as
// they are, so names chosen by well-behaved clients keep their look.
String safePathComponent(const String& text);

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

}  // namespace vz
