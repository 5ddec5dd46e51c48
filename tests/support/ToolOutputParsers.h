// Every output parser of the outside tools fed the same line, for the tests and the fuzz target
// that throw output of any shape at them. Only the daemon's own Exception may leave a parser.
#pragma once

#include <array>
#include <cmath>
#include <string>

#include "config/ToolOutput.h"
#include "core/Exception.h"
#include "writing/CdrecordOutput.h"
#include "writing/DvdOutput.h"
#include "writing/MediumOutput.h"
#include "writing/MkisofsOutput.h"
#include "writing/ReadcdOutput.h"

namespace vz::test {

class AllToolOutputParsers {
 public:
  AllToolOutputParsers()
      : cdrecord_(&medium_),
        cdrdao_(&medium_),
        growisofs_("/dev/dvd", &medium_),
        mediaInfo_("CD-R") {
    medium_.blocksTotal = medium_.blocksCurrent = 2295104;
  }

  // Feeds line to every parser. Returns a text that says what broke a rule the parsers keep
  // for any input, or empty.
  std::string examine(const char* line) {
    std::string broken;
    auto guarded = [&](const char* name, auto&& f) {
      try {
        f();
      } catch (const Exception&) {
        // Lines that end a run.
      } catch (...) {
        broken += std::string(name) + " threw something else; ";
      }
    };
    guarded("cdrecord", [&] { cdrecord_.examine(line); });
    guarded("cdrdao", [&] { cdrdao_.examine(line); });
    guarded("growisofs", [&] {
      const GrowisofsStep& s = growisofs_.examine(line);
      if (s.hasPercent && !std::isfinite(s.percent)) broken += "growisofs percent not finite; ";
    });
    guarded("dvd+rw-mediainfo", [&] { mediaInfo_.examine(line); });
    guarded("dvd+rw-format", [&] { format_.examine(line); });
    guarded("readcd", [&] {
      readcd_.examine(line);
      if (readcd_.percent() < -1 || readcd_.percent() > 100) broken += "readcd percent; ";
    });
    guarded("cdrecord -toc and -msinfo", [&] {
      toc_.examine(line);
      int start = 0, next = 0;
      msinfoOffsets(line, start, next);
    });
    guarded("mkisofs", [&] {
      examineMkisofsLine(line);
      mkisofsPercent(line);
    });
    guarded("cdrecord version", [&] { version_.examine(String(line)); });
    guarded("configuration lines", [&] {
      String field;
      inquiryField(String(line), field);
      scanbusAddress(String(line), field);
      scanbusEndsAt(String(line));
      mpg123VersionOf(line);
      soxVersionOf(line);
      ogg123VersionOf(line);
    });
    if (cdrecord_.firstErrorText().length() > 44) broken += "cdrecord error text too long; ";
    if (medium_.writeSpeed < 1) broken += "write speed below 1; ";
    return broken;
  }

  // A block of data as readcd hands it on.
  void examineBlock(const unsigned char* block) {
    int sectors = 0;
    String id;
    IsoVolume::read(block, sectors, id);
  }

 private:
  MediumInfo medium_;
  CdrecordOutput cdrecord_;
  CdrdaoOutput cdrdao_;
  GrowisofsOutput growisofs_;
  DvdMediaInfoOutput mediaInfo_;
  DvdFormatOutput format_;
  ReadcdOutput readcd_;
  CdrecordVersionScan version_;
  TocOutput toc_;
};

}  // namespace vz::test
