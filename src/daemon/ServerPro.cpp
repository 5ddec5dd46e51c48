/*
 * Adds local-file comparison, fuller medium handling and extra feature hints to the DVD server. An
 * upload passes through putFileStart, putFileContinue and putFileEnd in that order, and these
 * share comparison_, linked_ and uploadPath_. While a comparison exists, each chunk is stored in
 * the session and compared in the same pass. The end step then decides whether the stored copy
 * becomes a link. The other overrides hand over to free functions or extend the base class.
 */
#include "daemon/ServerPro.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "spool/Session.h"
#include "writing/MediumInspection.h"
#include "writing/WriteProtection.h"

namespace vz {

// The status lines of all writers go out together, in one segment before the wait that follows.
void ServerPro::showWriters() {
  LineBatch batch(*this);
  // The vz:: prefix is needed: without it the name would find this member again.
  vz::showWriters(*this, settings().getActiveBoolean("showUsers"));
}

String ServerPro::preparerText(const String& text) {
  return vz::preparerText(options_.writeProtectionKey, text);
}

void ServerPro::readTOC() { readFullTOC(*this); }

bool ServerPro::isMediumOK() {
  if (settings().getActiveBoolean(item::kDVDSupport)) run_DVDplusRW_mediainfo();
  return isMediumOKFull(*this);
}

void ServerPro::announceFeatures() {
  DVDplusRW::announceFeatures();
  const Settings& c = settings();
  if (c.getActiveBoolean(item::kImportImageSupport)) info("HINT", String("importImageSupport"));
  if (c.getActiveBoolean(item::kDVDSupport)) {
    String media = c.getSupportedMedia();
    if (!media.isEmpty()) info("HINT", "media " + media.replace('_', ' '));
  }
  for (const char* name : {"managedAccounts", "saveImageAs", "writeProtection"}) {
    if (c.getActiveBoolean(name)) info("HINT", String(name));
  }
}

void ServerPro::putFileStart(const String& path, const String& localPath) {
  // State from an earlier upload goes first, so nothing stale remains if the base call throws.
  comparison_.reset();
  linked_ = false;
  uploadPath_ = path;
  DVDplusRW::putFileStart(path, localPath);
  if (!localPath.isEmpty() && peerName_ == "127.0.0.1") {
    comparison_ = LocalFileComparison::open(localPath);
  }
}

void ServerPro::putFileContinue(InputStream& in, int64_t length) {
  if (!comparison_) {
    DVDplusRW::putFileContinue(in, length);
    return;
  }
  LocalFileComparison& comparison = *comparison_;
  requireSession().putFileContinue(
      in, length, [&](const unsigned char* data, size_t n) { comparison.compare(data, n); });
  // Once set, linked_ stays set for this upload. If the first 1048576 bytes match and a later byte
  // differs, the replies remain "file linked", but matchesWhole() decides about the link in
  // putFileEnd.
  if (comparison.matched() >= kCompareSize) linked_ = true;
  ok(linked_ ? "file linked" : "file continued");
}

void ServerPro::putFileEnd(int mode, time_t modificationTime) {
  // Moved into a local, so the comparison ends with this call even when closing the upload throws.
  std::unique_ptr<LocalFileComparison> comparison = std::move(comparison_);
  DVDplusRW::putFileEnd(mode, modificationTime);
  if (!comparison) return;
  if (comparison->matchesWhole()) {
    requireSession().replaceByLink(uploadPath_, comparison->path());
  } else {
    log(3, comparison->path() + " does not match");
  }
}

}  // namespace vz
