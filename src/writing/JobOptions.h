// The per-connection option record: what a client has chosen for its next jobs with the "set..."
// commands. The protocol level and the CD-Text flag survive resets; everything else returns to its
// reset value. Close disc, Joliet and Rock Ridge start on only for level-1 clients, which predate
// the commands that switch them on. The connection owns the record; the jobs of its writers read
// it, and the answers during a wait change a few fields, on whichever thread of a burn takes the
// answer (see JobConnection::answeredOptions).
#pragma once

#include <utility>

#include "core/String.h"

namespace vz {

struct Options {
  // 1 until the client sets it. 3 or lower: backslash-coded arguments; 4 or higher: percent-coded.
  int protocolLevel = 1;
  String acceptKey;
  bool blankTOC = false;
  String bootImage;
  bool offline = false;
  bool cdText = false;  // not reset
  bool closeDisc = true;
  int copies = 1;
  bool discAtOnce = false;
  bool dvdVideo = false;
  bool format = false;
  bool hfs = false;
  bool hideContents = false;
  bool joliet = true;
  bool laserOff = false;
  String mediumType;  // empty means "CD-R"
  bool overburn = false;
  bool rejectEmpty = false;
  bool mediumCheck = false;
  bool rockRidge = true;
  int speed = 0;
  bool verify = false;
  String volumeId;
  String writeProtectionKey;
  String writer;
  String projectFrom = "-";
  String projectTo = "-";
  String projectLabel = "-";
  String projectContents = "-";

  // Every field except the protocol level and the CD-Text flag goes back to its reset value.
  void reset() {
    Options fresh;
    fresh.protocolLevel = protocolLevel;
    fresh.cdText = cdText;
    bool oldClient = protocolLevel == 1;
    fresh.closeDisc = oldClient;
    fresh.joliet = oldClient;
    fresh.rockRidge = oldClient;
    *this = std::move(fresh);
  }
};

}  // namespace vz
