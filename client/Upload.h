// The local side of an upload: the trees named on the command line walked into a list of
// directories and files (with their modes and modification times), checked before anything is
// sent, and the files streamed to the daemon in large blocks with "mkdir" and "putFile". No file
// is ever read whole into memory.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace vz::client {

class Connection;

struct UploadEntry {
  std::string local;   // path on this machine
  std::string remote;  // path in the session, without a leading "/"
  bool directory = false;
  long long size = 0;
  unsigned mode = 0;  // permission bits
  long long mtime = 0;
  // The local file's identity and change times (device, inode, modification and change time to
  // the nanosecond): any write to the file changes it. A file written in the last two seconds
  // gets a stamp of its own that never comes again.
  std::string stamp;
};

// A digest of what the entries are on this machine now: names, sizes, modes, times and stamps.
// Equal digests mean the same tree, unchanged.
std::string treeDigest(const std::vector<UploadEntry>& entries);

// A local fault that stops the upload before or while it runs (missing or unreadable paths, a
// file that changed while it was sent): exit status 1, nothing reported as done.
struct UploadError {
  std::string message;
  // Found while looking at the paths, before anything was sent: a fault of the command line.
  bool beforeStart = false;
};

// Walks paths: a path ending in "/" puts its contents at the top of the session, any other path
// is placed there under its own name. Directories come before their contents. Symbolic links,
// devices and sockets are left out and named through skipped. Throws UploadError, before anything
// is sent, when a path does not exist, cannot be read or has a name the server refuses; when
// there are several, each is named through skipped first.
std::vector<UploadEntry> collectUpload(const std::vector<std::string>& paths,
                                       const std::function<void(const std::string&)>& skipped);

struct UploadProgress {
  std::function<void(long filesDone, long filesTotal, long long bytesDone, long long bytesTotal,
                     const std::string& current)>
      report;
  // Asked between files; true stops the upload.
  std::function<bool()> interrupted;
};

// Sends the entries: "mkdir" for directories, "putFile" with the bytes for files. Throws
// UploadError when a file changed while it was sent (the damaged copy is removed from the
// session), ServerError when the daemon refused a step, ConnectionError when the connection broke.
void sendUpload(Connection& connection, const std::vector<UploadEntry>& entries,
                const UploadProgress& progress, size_t blockSize = 1 << 20);

// Streams length bytes of the open file fd to the connection in blocks. When the file ends
// early, the rest is sent as zero bytes (the daemon expects the announced count) and false is
// returned.
bool streamFile(Connection& connection, int fd, long long length, std::vector<char>& block,
                const std::function<void(long long sent)>& sentSoFar);

}  // namespace vz::client
