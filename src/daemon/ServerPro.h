// The full command interpreter, the only kind that is ever made: medium identification, write
// protection, table-of-contents handling and local-file uploads on top of the DVD server.
//
// Local-file uploads: a client on the daemon's own machine may name the local file it uploads.
// The upload is then compared with that file instead of stored; when every uploaded byte matched
// and the file has no more bytes, the file is linked into the session. Otherwise the session gets
// a real file holding exactly the uploaded bytes (the part that matched is copied from the file
// opened at the start, never reopened by name), so a client never obtains bytes it did not send.
// The replies stay those of a linked upload once the first kCompareSize bytes matched.
#pragma once

#include <sys/types.h>

#include <memory>
#include <vector>

#include "core/UniqueFd.h"
#include "daemon/DVDplusRW.h"

namespace vz {

class ServerPro : public DVDplusRW {
 public:
  static constexpr int64_t kCompareSize = 1048576;

  explicit ServerPro(Socket& socket) : DVDplusRW(socket) {}

  // Every writer's state as a 199 line, for a client that waits for a writer.
  void showWriters() override;

 protected:
  void announceFeatures() override;

  void putFileStart(const String& path, const String& localPath) override;
  void putFileContinue(InputStream& in, int64_t length) override;
  void putFileEnd(int mode, time_t modificationTime) override;

 private:
  // Ends a comparison: the upload becomes a real file in the session holding the matched bytes
  // (from the local file) and then piece, the first bytes that did not match or came after.
  void storeInstead(const unsigned char* piece, size_t length);
  void endComparison();

  // The local file open for comparing; invalid when no comparison runs.
  UniqueFd compareFile_;
  String localPath_;   // the resolved path of that file
  String uploadPath_;  // where the upload goes in the session
  dev_t compareDevice_ = 0;
  ino_t compareInode_ = 0;
  int64_t compared_ = 0;  // uploaded bytes that matched so far
  bool linked_ = false;   // "file linked" has been answered for this upload
  bool stored_ = false;   // the upload went to a real file after all
  std::vector<unsigned char> upload_;
  std::vector<unsigned char> local_;
};

}  // namespace vz
