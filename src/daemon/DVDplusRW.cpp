#include "daemon/DVDplusRW.h"

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "writing/DvdWriting.h"

namespace vz {

// The DVD switch and the list come from the command's snapshot, never from two configurations.
void DVDplusRW::checkMediumType(const String& type) {
  if (!settings().getActiveBoolean(item::kDVDSupport)) {
    throw Exception(type + " support disabled!");
  }
  if ((settings().getSupportedMedia() + ",").indexOf((type + ",").view()) >= 0) return;
  throw Exception("No " + type + " writer available!");
}

bool DVDplusRW::isMediumOK() {
  if (settings().getActiveBoolean(item::kDVDSupport)) run_DVDplusRW_mediainfo();
  return Server::isMediumOK();
}

void DVDplusRW::run_DVDplusRW_mediainfo() { vz::run_DVDplusRW_mediainfo(*this); }

void DVDplusRW::run_cdrecordBlank(const String& mode) { run_dvdBlank(*this, mode); }

void DVDplusRW::writeDVD(int mode) { vz::writeDVD(*this, mode); }

}  // namespace vz
