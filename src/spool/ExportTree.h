// What the client may see of the export directory: directory listings with sizes and audio
// lengths, the size of a whole tree, and the MD5 listing of files linked into a session. The
// functions take full paths; the caller has checked the client's part for "..".
#pragma once

#include <cstdint>
#include <functional>

#include "core/String.h"

namespace vz {

// " MP3 " / " OGG " / " WAV " + seconds by the name's ending, or empty (no audio name, or a file
// that is no such audio file).
String audioInformation(const String& path, const String& name);

// One line of "list": kind ("d" or "f"), size in bytes, the encoded entry name and the audio
// information.
String listLine(const String& directory, const String& entry);

struct TreeSize {
  int64_t files = 0;
  int64_t kilobytes = 0;  // each file's size rounded up to whole KB
};
// Counts the non-directories below path, up to nine levels down; links are not followed.
TreeSize treeSize(const String& path);

// The MD5 listing of path under name: every file of a directory tree in directory order, each in
// 64 KB blocks. progress gets the kilobytes read since the last report, at most once per MB and
// once at the end of each file; result gets the 32 lower-case hex digits and the name without one
// leading "/". Throws "Cannot read the directory <path> on the server" or "Cannot read <path> on
// the server".
void md5Listing(const String& path, const String& name,
                const std::function<void(int kilobytes)>& progress,
                const std::function<void(const String& digest, const String& name)>& result);

}  // namespace vz
