// The per-connection option record: what a client has chosen for its next jobs with the "set..."
// commands. The protocol level and the CD-Text flag survive resets; everything else returns to its
// reset value. Close disc, Joliet and Rock Ridge start on only for level-1 clients, which predate
// the commands that switch them on.
#pragma once

#include <functional>

#include "core/String.h"

namespace vz {

class CommandLine;
class Config;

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
  void reset();
};

// What an option command asks of the connection beyond the record itself.
enum class OptionEffect {
  kNone,
  kShowToolOutput,  // setProtocol above 1: both tool outputs on
  kShowCdrecord,
  kShowMkisofs,
};

// The outcome of one option command: the final reply to send (an ERR text when error is set) and
// what the connection has to do.
struct OptionResult {
  bool error = false;
  String text;
  OptionEffect effect = OptionEffect::kNone;
};

// Text cut to the 32 characters the record keeps for keys and volume IDs.
String cutTo32(const String& text);

// True when word names an option command of the record (the "set..." commands and
// "resetOptions"); the answers of a waiting job ("setAcceptEmptyCD", ...) are not among them.
bool isOptionCommand(const String& word);

// Applies the option command to options. Usage errors throw Exception with the usage text;
// "setMedium" passes DVD types to checkMediumType, which throws when they cannot be written here.
// A failed command leaves options as they were.
using MediumCheck = std::function<void(const String& type)>;
OptionResult applyOption(Options& options, const CommandLine& command, const Config& config,
                         const MediumCheck& checkMediumType);

}  // namespace vz
