// The full command interpreter, the only kind that is ever made: medium identification, write
// protection, table-of-contents handling and local-file uploads on top of the DVD server.
//
// Local-file uploads: a client on the daemon's own machine may name the local file it uploads.
// The upload is stored in the session as any other and compared with that file on the way
// (spool/LocalFile.h says which files qualify); when the whole upload equalled the whole file, the
// stored copy is replaced by a link to the file at the end. The replies stay those of a linked
// upload once the first kCompareSize bytes matched.
#pragma once

#include <memory>

#include "daemon/DVDplusRW.h"
#include "spool/LocalFile.h"

namespace vz {

class ServerPro : public DVDplusRW {
 public:
  static constexpr int64_t kCompareSize = 1048576;

  explicit ServerPro(Socket& socket) : DVDplusRW(socket) {}

  // Every writer's state as a 199 line, for a client that waits for a writer.
  void showWriters() override;
  // Write protection (writing/WriteProtection.h): the key in the preparer field, the full table
  // of contents, and the medium check with the numbered replies 901 to 905.
  String preparerText(const String& text) override;
  void readTOC() override;
  bool isMediumOK() override;

 protected:
  void announceFeatures() override;

  void putFileStart(const String& path, const String& localPath) override;
  void putFileContinue(InputStream& in, int64_t length) override;
  void putFileEnd(int mode, time_t modificationTime) override;

 private:
  // The comparison of the running upload; null when it has no local file.
  std::unique_ptr<LocalFileComparison> comparison_;
  String uploadPath_;    // where the upload goes in the session
  bool linked_ = false;  // "file linked" has been answered for this upload
};

}  // namespace vz
