// The option commands: how each "set..." command and "resetOptions" changes the per-connection
// option record (writing/JobOptions.h), which the writing jobs read.
#pragma once

#include <functional>

#include "core/String.h"
#include "writing/JobOptions.h"

namespace vz {

class CommandLine;
class Settings;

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
// A failed command leaves options as they were. The limits (maxCopies, maxSpeed, verify,
// overburnSupport) come from settings, the snapshot the connection holds for the command.
using MediumCheck = std::function<void(const String& type)>;
OptionResult applyOption(Options& options, const CommandLine& command, const Settings& settings,
                         const MediumCheck& checkMediumType);

}  // namespace vz
