// The comparison behind a local-file upload: a client on the daemon's own machine names a file
// there, and when its whole upload equals that file, the session links the file instead of keeping
// a copy. The daemon reads the file with its own rights, so only a file every user of the machine
// may read anyway is ever opened: a regular file readable by others, below directories that others
// may search, reached without following a link and opened without blocking (a FIFO or a device is
// never opened). Any other path counts as no local file at all.
//
// The comparison does the same work whatever the bytes are: every piece of the upload is compared
// with the same piece of the file, a mismatch changes nothing but the final answer, and the caller
// stores the upload either way. So neither the reply time nor the replies before the end tell how
// much of the upload matched.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "core/String.h"
#include "core/UniqueFd.h"

namespace vz {

class LocalFileComparison {
 public:
  // The comparison with the file at path, or null when path names no file every user may read.
  // path may be relative to the daemon's working directory and may pass through links; the file it
  // resolves to is then reached without following any.
  static std::unique_ptr<LocalFileComparison> open(const String& path);

  // Compares the next length bytes of the upload with the bytes of the file at the same offset.
  void compare(const unsigned char* data, size_t length);
  // Bytes compared so far, all of them equal to the file's.
  int64_t matched() const { return equal_ ? offset_ : 0; }
  // True when every uploaded byte equalled the file's, the file holds no more bytes, and its path
  // still leads to the file that was compared.
  bool matchesWhole() const;
  // The resolved path of the file, as the link in the session names it.
  const String& path() const { return path_; }

 private:
  LocalFileComparison(UniqueFd fd, String path, const struct stat& status);

  UniqueFd fd_;
  String path_;
  dev_t device_;
  ino_t inode_;
  int64_t offset_ = 0;
  bool equal_ = true;
  std::vector<unsigned char> local_;
};

}  // namespace vz
