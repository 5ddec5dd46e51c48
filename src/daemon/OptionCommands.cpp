// The option commands: the record's changes are Options' business; the connection adds the tool
// output switches and the check of DVD medium types against its writers.

#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/CommandLine.h"
#include "daemon/Options.h"
#include "daemon/Server.h"

namespace vz {

void Server::commandOption(const CommandLine& command) {
  OptionResult result = applyOption(options_, command, settings(),
                                    [this](const String& type) { checkMediumType(type); });
  switch (result.effect) {
    case OptionEffect::kShowToolOutput:
      showCdrecord_ = true;
      showMkisofs_ = true;
      break;
    case OptionEffect::kShowCdrecord:
      showCdrecord_ = true;
      break;
    case OptionEffect::kShowMkisofs:
      showMkisofs_ = true;
      break;
    case OptionEffect::kNone:
      break;
  }
  if (result.error) {
    err(result.text);
  } else {
    ok(String());
  }
}

void Server::checkMediumType(const String& type) {
  // A server without DVD writing writes no DVD type.
  throw Exception(type + " support disabled!");
}

}  // namespace vz
