/*
 * Looks up an option command in one table and runs its function on a copy of the connection's
 * Options. applyOption() stores the copy only when the function returns without an error, so a
 * refused command changes nothing. Functions refuse either by an error result with a text or by an
 * exception. Tool output switches are not part of the record; they come back as an effect that the
 * caller carries out.
 */
#include "daemon/Options.h"

#include "config/Settings.h"
#include "core/Exception.h"
#include "daemon/CommandLine.h"
#include "daemon/NameCoding.h"

namespace vz {

namespace {

using Apply = OptionResult (*)(Options&, const CommandLine&, const Settings&, const MediumCheck&);

OptionResult done() { return OptionResult{}; }
OptionResult failed(const char* text) { return OptionResult{true, text, OptionEffect::kNone}; }

void requireOneArgument(const CommandLine& command, const char* usage) {
  if (command.argCount() != 1) throw Exception(usage);
}

// Reads the one numeric argument; nullopt-like false when there is none or it is no number.
bool readOneNumber(const CommandLine& command, int& value) {
  if (command.argCount() != 1) return false;
  try {
    // intArg() throws before the assignment, so value keeps its old content when the argument is
    // no number.
    value = command.intArg(1);
  } catch (const Exception&) {
    return false;
  }
  return true;
}

// The flag is a template argument, so each table row gets its own plain function with the common
// signature. It only turns the flag on and ignores arguments.
template <bool Options::*Field>
OptionResult switchOn(Options& o, const CommandLine&, const Settings&, const MediumCheck&) {
  o.*Field = true;
  return done();
}

OptionResult setAcceptKey(Options& o, const CommandLine& c, const Settings&, const MediumCheck&) {
  requireOneArgument(c, "setAcceptKey <key>");
  o.acceptKey = cutTo32(c.arg(1));
  // The accept key doubles as the new write protection key. A different one has to be set by
  // setWriteProtection afterwards, because this command would overwrite it.
  o.writeProtectionKey = o.acceptKey;
  return done();
}

OptionResult setBootImage(Options& o, const CommandLine& c, const Settings&, const MediumCheck&) {
  requireOneArgument(c, "setBootImage <filename>");
  checkFileName(c.arg(1));
  // Leading slashes are dropped to make the name relative: "//boot/x.img" is stored as
  // "boot/x.img".
  int start = 0;
  while (start < c.arg(1).length() && c.arg(1).charAt(start) == '/') start++;
  o.bootImage = c.arg(1).substring(start);
  return done();
}

OptionResult setCopies(Options& o, const CommandLine& c, const Settings& settings,
                       const MediumCheck&) {
  int n = 0;
  // A number outside 1 to maxCopies() is refused, not cut to the limit as setSpeed does.
  if (!readOneNumber(c, n) || n < 1 || n > settings.maxCopies()) {
    return failed("missing or invalid argument");
  }
  o.copies = n;
  return done();
}

OptionResult setMedium(Options& o, const CommandLine& c, const Settings&,
                       const MediumCheck& check) {
  requireOneArgument(c, "setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]");
  // The type with a blank is stored with an underscore, and the check below already sees that
  // form.
  String type = c.arg(1) == "DVD+R DL" ? String("DVD+R_DL") : c.arg(1);
  // The CD types need no check. For others the check refuses by throwing, which leaves the earlier
  // medium type in force.
  if (!(type == "CD-R") && !(type == "CD-RW")) check(type);
  o.mediumType = type;
  return done();
}

OptionResult setOverburn(Options& o, const CommandLine&, const Settings& settings,
                         const MediumCheck&) {
  // Where the setting is off the command still succeeds, but overburn ends up false.
  o.overburn = settings.getActiveBoolean("overburnSupport");
  return done();
}

OptionResult setProjectInfo(Options& o, const CommandLine& c, const Settings&, const MediumCheck&) {
  if (c.argCount() != 4) throw Exception("setProjectInfo <from> <to> <label> <contents>");
  o.projectFrom = c.arg(1);
  o.projectTo = c.arg(2);
  o.projectLabel = c.arg(3);
  o.projectContents = c.arg(4);
  return done();
}

OptionResult setProtocol(Options& o, const CommandLine& c, const Settings&, const MediumCheck&) {
  int n = 0;
  if (!readOneNumber(c, n)) throw Exception("invalid");
  o.protocolLevel = n;
  OptionResult result;
  // Level 2 and above also asks for the output of both tools. A lower level is stored with no
  // effect, so it does not turn output off again.
  if (n > 1) result.effect = OptionEffect::kShowToolOutput;
  return result;
}

OptionResult setShowCdrecord(Options&, const CommandLine&, const Settings&, const MediumCheck&) {
  return OptionResult{false, String(), OptionEffect::kShowCdrecord};
}

OptionResult setShowMkisofs(Options&, const CommandLine&, const Settings&, const MediumCheck&) {
  return OptionResult{false, String(), OptionEffect::kShowMkisofs};
}

OptionResult setSpeed(Options& o, const CommandLine& c, const Settings& settings,
                      const MediumCheck&) {
  int n = 0;
  if (!readOneNumber(c, n)) return failed("missing or invalid argument");
  // Cut to the limit without an error: with a maximum of 16, a request for 40 gives 16.
  o.speed = std::min(n, settings.maxSpeed());
  return done();
}

OptionResult setVerify(Options& o, const CommandLine&, const Settings& settings,
                       const MediumCheck&) {
  // Needs a "verify" setting above zero; otherwise the client gets an error and the flag stays as
  // it was.
  if (settings.getActiveInt("verify") <= 0) return failed("not supported");
  o.verify = true;
  return done();
}

OptionResult setVolumeID(Options& o, const CommandLine& c, const Settings&, const MediumCheck&) {
  requireOneArgument(c, "setVolumeID <ID>");
  o.volumeId = cutTo32(c.arg(1));
  return done();
}

OptionResult setWaitForEmptyCD(Options& o, const CommandLine&, const Settings&,
                               const MediumCheck&) {
  // Drops the accept key but leaves the write protection key that setAcceptKey may have set with
  // it. The flag below is the one setRejectWithoutUserID sets.
  o.acceptKey = String();
  o.mediumCheck = true;
  return done();
}

OptionResult setWriteProtection(Options& o, const CommandLine& c, const Settings&,
                                const MediumCheck&) {
  requireOneArgument(c, "setWriteProtection <key>");
  // Leaves acceptKey alone, so the two keys can differ after this command.
  o.writeProtectionKey = cutTo32(c.arg(1));
  return done();
}

OptionResult setWriter(Options& o, const CommandLine& c, const Settings&, const MediumCheck&) {
  // Without an argument the earlier choice of a writer is cleared.
  o.writer = c.argCount() >= 1 ? c.arg(1) : String();
  return done();
}

OptionResult resetOptions(Options& o, const CommandLine&, const Settings&, const MediumCheck&) {
  o.reset();
  return done();
}

struct OptionRow {
  const char* word;
  Apply apply;
};

// isOptionCommand() and applyOption() both search this table, so a new row makes a command known
// to both. The words differ from each other even without regard to case, so their order does not
// matter.
constexpr OptionRow kOptions[] = {
    {"setAcceptKey", setAcceptKey},
    {"setBlankTOC", switchOn<&Options::blankTOC>},
    {"setBootImage", setBootImage},
    {"setBurnOffline", switchOn<&Options::offline>},
    {"setCloseCD", switchOn<&Options::closeDisc>},
    {"setCopies", setCopies},
    {"setDAO", switchOn<&Options::discAtOnce>},
    {"setDVDVideo", switchOn<&Options::dvdVideo>},
    {"setFormat", switchOn<&Options::format>},
    {"setHFS", switchOn<&Options::hfs>},
    {"setHideContents", switchOn<&Options::hideContents>},
    {"setJoliet", switchOn<&Options::joliet>},
    {"setLaserOff", switchOn<&Options::laserOff>},
    {"setMedium", setMedium},
    {"setOverburn", setOverburn},
    {"setProjectInfo", setProjectInfo},
    {"setProtocol", setProtocol},
    {"setRejectEmptyCD", switchOn<&Options::rejectEmpty>},
    {"setRejectWithoutUserID", switchOn<&Options::mediumCheck>},
    {"setRockRidge", switchOn<&Options::rockRidge>},
    {"setShowCdrecord", setShowCdrecord},
    {"setShowMkisofs", setShowMkisofs},
    {"setSpeed", setSpeed},
    {"setVerify", setVerify},
    {"setVolumeID", setVolumeID},
    {"setWaitForEmptyCD", setWaitForEmptyCD},
    {"setWriteProtection", setWriteProtection},
    {"setWriter", setWriter},
    {"resetOptions", resetOptions},
};

const OptionRow* findOption(const String& word) {
  for (const OptionRow& row : kOptions) {
    if (word.equalsIgnoreCase(row.word)) return &row;
  }
  return nullptr;
}

}  // namespace

// A text of 40 characters silently keeps its first 32; the client is not told.
String cutTo32(const String& text) { return text.length() > 32 ? text.substring(0, 32) : text; }

bool isOptionCommand(const String& word) { return findOption(word) != nullptr; }

OptionResult applyOption(Options& options, const CommandLine& command, const Settings& settings,
                         const MediumCheck& checkMediumType) {
  const OptionRow* row = findOption(command.word());
  if (!row) throw Exception("unknown command");
  // Work on a copy so that a command that throws half-way changes nothing.
  Options changed = options;
  OptionResult result = row->apply(changed, command, settings, checkMediumType);
  // On an error result the copy is discarded, and the result still carries the text for the
  // client.
  if (!result.error) options = std::move(changed);
  return result;
}

}  // namespace vz
