// What the output of the DVD tools says, line by line, without the tools: GrowisofsOutput for
// growisofs (progress of the write and of the image it makes on the fly, the extents of that
// image, the session offset of a multi-session write, fixation, tray reloads and errors),
// DvdMediaInfoOutput for dvd+rw-mediainfo (medium type and blank state) and DvdFormatOutput for
// dvd+rw-format (percent done). The DVD writing unit runs the tools and acts on what these say;
// tests replay recorded output through them.
//
// The parsers do not look up the configuration. A MediumInfo passed in may be null and must
// outlive the parser.
#pragma once

#include <cstdint>

#include "core/String.h"
#include "writing/MediumInfo.h"

namespace vz {

// The kind of a growisofs line, by the first rule it matched.
enum class GrowisofsLine {
  kOther,
  kError,          // ":-( ", ":-[ " or "FATAL: ": errorText() holds its message now
  kTrayReloaded,   // the medium was reloaded: the next verification need not eject it
  kFixating,       // lead-out or session close: fixation runs, allow the longer silence
  kSessionOffset,  // the " -C a,b" of a multi-session image: b sectors are in use already
  kWriteProgress,  // "done/total" bytes of the write
  kExtents,        // the image's "N extents written": imageKB and blocksRemaining are set
  kImageProgress,  // the image's "NN.NN% done"
};

// What one line asks the caller to report. Percent goes out as the hint "percentDone %f" and into
// the writer's percent (its integer part); kByte as the hint "KByte %ld".
struct GrowisofsStep {
  GrowisofsLine kind = GrowisofsLine::kOther;
  bool hasPercent = false;
  double percent = 0;
  long kByte = -1;   // -1: no KByte hint
  int mbInUse = -1;  // kSessionOffset: what the earlier sessions hold, in whole MB
};

class GrowisofsOutput {
 public:
  // rawDevice names the target in the "unable to open" error.
  GrowisofsOutput(const String& rawDevice, MediumInfo* medium)
      : rawDevice_(rawDevice), medium_(medium) {}

  // Takes one line. Throws Exception for the lines that end the run: "unable to open " +
  // rawDevice (a retry may cure it), and the line itself when it says "aborting..." or advises
  // "-Z".
  const GrowisofsStep& examine(const char* line);

  // The message of the last ":-( ", ":-[ " or "FATAL: " line; empty when none came.
  const String& errorText() const { return errorText_; }
  // The error the run ends with, from its exit status: empty for success and for the statuses
  // that end a write without an error line other than 1; "growisofs [" + errorText + "]" when
  // an error line came; "growisofs failed" for status 1 without one.
  String failure(int exitStatus) const;
  bool fixating() const { return fixating_; }
  bool trayReloaded() const { return trayReloaded_; }
  // The progress base of the image percentages: 0 normally, -1 after a " -C " line until the
  // next percentage, then that percentage (the later ones are rescaled from it to 100).
  double progressBase() const { return base_; }

 private:
  String rawDevice_;
  MediumInfo* medium_;
  GrowisofsStep step_;
  String errorText_;
  bool fixating_ = false;
  bool trayReloaded_ = false;
  double base_ = 0.0;
};

class DvdMediaInfoOutput {
 public:
  // type: the medium type before the run; it stays when no line names one.
  explicit DvdMediaInfoOutput(const String& type) : type_(type) {}

  void examine(const char* line);

  // "CD-R" for a medium that is no DVD, else "DVD+RW", "DVD+R", "DVD+R_DL", "DVD-RAM", "DVD-RW"
  // or "DVD-R".
  const String& type() const { return type_; }
  bool blank() const { return blank_; }
  int trackLines() const { return trackLines_; }

 private:
  String type_;
  bool blank_ = false;
  int trackLines_ = 0;
};

class DvdFormatOutput {
 public:
  // Takes one line; true when it reported progress, which percent() then holds.
  bool examine(const char* line);
  double percent() const { return percent_; }
  // The message of the last ":-( " or ":-[ " in a line, for the log.
  const String& errorText() const { return errorText_; }

 private:
  double percent_ = 0;
  String errorText_;
};

}  // namespace vz
