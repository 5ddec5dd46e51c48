// The cdrecord and cdrdao parsers over the recorded output of the real tools: what the daemon
// concludes from a whole transcript (the error text the client would get, whether fixation began,
// the progress it could show, what it learnt of the medium).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "support/RealOutput.h"
#include "writing/CdrecordOutput.h"

namespace vz {
namespace {

struct Conclusion {
  std::string thrown;      // the text of the exception that ended the run, if one did
  std::string firstError;  // firstErrorText: what the client is told when cdrecord fails
  bool fixating = false;
  int progressLines = 0;
  int mbDone = 0, mbTotal = 0;
  int lowestFifo = 100;
  bool progressBackwards = false;
  MediumInfo medium;
  bool noMedium = false;
  bool unitReadySeen = false;
};

Conclusion replayCdrecord(const std::string& fixture, bool pasteIndent) {
  Conclusion r;
  CdrecordOutput c(&r.medium);
  int lastDone = -1;
  for (const std::string& line : test::realOutputLines(fixture, pasteIndent)) {
    try {
      c.examine(line.c_str());
    } catch (const Exception& e) {
      r.thrown = e.getMessage().str();
      break;
    }
    if (c.lineKind() == CdrecordLine::kProgress) {
      int done = 0, total = 0;
      c.getProgressMB(done, total);
      if (done < lastDone) r.progressBackwards = true;
      lastDone = done;
      r.progressLines++;
      r.lowestFifo = std::min(r.lowestFifo, c.fifoPercent());
    }
  }
  c.getProgressMB(r.mbDone, r.mbTotal);
  r.firstError = c.firstErrorText().str();
  r.fixating = c.fixating();
  r.noMedium = c.noMedium();
  r.unitReadySeen = c.unitReadySeen();
  return r;
}

TEST(CdrecordReplay, WritesBlanksAndFailuresOfTheRealTools) {
  struct Row {
    const char* fixture;
    bool pasteIndent;
    const char* thrown;
    const char* firstError;
    bool fixating;
    int progressLines, mbDone, mbTotal;
    int speed, singleSession, erasable, manufacturer, blocksRemaining;
    bool noMedium;
  } rows[] = {
      // wodim 1.1.9, 13 audio tracks: the second track fails half way, fixation fails after.
      {"01", false, "", "write error", true, 2, 45, 759, 4, 1, 0, 3, 17789, false},
      // wodim 1.1.9 from a front end's log, audio, multi-session: a clean run.
      {"02", true, "", "", true, 26, 123, 123, 24, 0, 0, 22, 304294, false},
      // wodim 1.1.11, data from a pipe: the message in nested brackets is cut at 44 characters.
      {"03", false, "", "logical unit communication crc error (ultra-", true, 1, 0, 119, 48, 0, 0,
       3, 298441, false},
      // wodim 1.1.9 finding its drive itself: no capacity line, no "Fixating..." line.
      {"04", false, "", "logical block address out of range", false, 0, 0, 0, 24, 1, 0, -2, 0,
       false},
      // cdrecord 2.01 blanking as a normal user: "Cannot init drive." carries no sense data, so
      // the client gets the generic text; the ATIP still fills the medium record.
      {"05", false, "", "", false, 0, 0, 0, 1, 0, 1, 40, 0, false},
      // cdrtools 3.00: "CD/DVD/BD" in the start line, "Disk Is not erasable" in the ATIP.
      {"07", false, "", "power calibration area error", false, 0, 0, 451, 16, 1, 0, 3, 156956,
       false},
      // wodim 1.1.10 on DVD-R: the OPC failure comes with sense key 0 and its code's text.
      {"08", false, "", "setmark detected", false, 0, 0, 4167, 8, 1, 0, -2, 164596, false},
      // cdrtools 3.00 on DVD-R: the track list is printed again after the failure, so the total
      // counts it twice.
      {"09", false, "", "setmark detected", true, 1, 0, 8334, 8, 1, 0, -2, 163988, false},
      // wodim 1.1.6 blank=all: no progress lines at all.
      {"10", false, "", "", false, 0, 0, 0, 4, 1, 1, 3, 0, false},
      // wodim 1.1.6 data TAO multi-session on CD-RW: success with one final progress line.
      {"11", false, "", "", true, 1, 155, 155, 4, 0, 1, 3, 257962, false},
      // wodim 1.1.11 on DVD-RAM: its "Cannot get next writable address." ends the run.
      {"24", false, "can't read first writable address", "", false, 0, 0, 1367, 23, 1, 0, -2, 0,
       false},
      // cdrecord 2.01 blank with no disc: medium not present on TEST UNIT READY.
      {"27", false, "", "medium not present", false, 0, 0, 0, 1, 0, 0, -2, 0, true},
      // Debian's cdrecord 2.01.01a01: the same, after the track list.
      {"28", false, "", "medium not present", false, 0, 0, 697, 1, 0, 0, -2, 0, true},
      // cdrecord 2.01.01a01 data TAO multi-session, completed; the poster removed the progress.
      {"35", false, "", "", true, 0, 0, 616, 4, 0, 1, -1, 44137, false},
      // Bus scans, a TOC and an ATIP without a disc: nothing a write would conclude from.
      {"06", false, "", "", false, 0, 0, 0, 1, 0, 0, -2, 0, false},
      {"25", false, "", "", false, 0, 0, 0, 1, 0, 0, -2, 0, false},
      {"26", false, "", "", false, 0, 0, 0, 1, 0, 0, -2, 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.fixture);
    Conclusion r = replayCdrecord(row.fixture, row.pasteIndent);
    EXPECT_EQ(r.thrown, row.thrown);
    EXPECT_EQ(r.firstError, row.firstError);
    EXPECT_EQ(r.fixating, row.fixating);
    EXPECT_EQ(r.progressLines, row.progressLines);
    EXPECT_FALSE(r.progressBackwards);
    EXPECT_EQ(r.mbDone, row.mbDone);
    EXPECT_EQ(r.mbTotal, row.mbTotal);
    EXPECT_EQ(r.lowestFifo, 100) << "every recorded fifo stayed full";
    EXPECT_EQ(r.medium.writeSpeed, row.speed);
    EXPECT_EQ(r.medium.singleSession, row.singleSession);
    EXPECT_EQ(r.medium.erasable, row.erasable);
    EXPECT_EQ(r.medium.manufacturerIndex, row.manufacturer);
    EXPECT_EQ(r.medium.blocksRemaining, row.blocksRemaining);
    EXPECT_EQ(r.noMedium, row.noMedium);
  }
}

// The retry after a failed laser calibration goes by the error's kind, which the parser takes
// from the drive's sense code, not from the words around it: cdrtools 3.00's OPC failure is
// one, a write error of wodim is none, and a calibration area that is only nearly full is none.
TEST(CdrecordReplay, APowerCalibrationFailureHasItsKind) {
  struct Row {
    const char* name;
    std::vector<std::string> lines;
    ErrorKind kind;
    const char* message;
  } rows[] = {
      {"07", test::realOutputLines("07"), ErrorKind::PowerCalibration,
       "power calibration area error"},
      {"01", test::realOutputLines("01"), ErrorKind::Plain, "write error"},
      {"almost full",
       {"CDB:  54 01 00 00 00 00 00 00 00 00",
        "Sense Code: 0x73 Qual 0x01 (power calibration area almost full) Fru 0x0"},
       ErrorKind::Plain,
       "power calibration area almost full"},
      {"no failed command", {"Fixating..."}, ErrorKind::Plain, "unknown cdrecord error"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    MediumInfo medium;
    CdrecordOutput c(&medium);
    for (const std::string& line : row.lines) {
      try {
        c.examine(line.c_str());
      } catch (const Exception&) {
        break;
      }
    }
    Exception e = c.failure();
    EXPECT_EQ(e.kind(), row.kind);
    EXPECT_EQ(e.getMessage(), row.message);
  }
}

// A drive that answers BUSY has not done the command: cdrtools 3.00 waiting on a failed DVD-R
// polls TEST UNIT READY and gets BUSY each time.
TEST(CdrecordReplay, ABusyDriveIsNotReady) {
  EXPECT_FALSE(replayCdrecord("09", false).unitReadySeen);
}

// cdrdao 1.2.2: a copy with one drive stops at its prompt for a recordable medium; a read of
// an audio CD that hangs; cdrdao 1.2.4 refusing its command line with its usage. None is a data
// CD, so no verification follows; the prompt and the usage say why a copy failed, the hang
// explains nothing.
TEST(CdrdaoReplay, CopyAndReadOfAudioDiscs) {
  struct Row {
    const char* fixture;
    bool waitsForMedium;
    const char* errorText;
  } rows[] = {{"21", true, "cdrdao asks for a recordable medium in the reader"},
              {"22", false, ""},
              {"44", false, "cdrdao does not accept its arguments"}};
  for (const Row& r : rows) {
    MediumInfo m;
    CdrdaoOutput c(&m);
    int progress = 0;
    for (const std::string& line : test::realOutputLines(r.fixture)) {
      c.examine(line.c_str());
      if (c.lineKind() == CdrdaoLine::kProgress) progress++;
    }
    EXPECT_EQ(c.waitsForMedium(), r.waitsForMedium) << r.fixture;
    EXPECT_EQ(m.verifyAfterCopy, 0) << r.fixture;
    EXPECT_EQ(progress, 0) << r.fixture;
    EXPECT_FALSE(c.succeeded()) << r.fixture;
    EXPECT_EQ(c.errorText(), r.errorText) << r.fixture;
  }
}

// cdrdao names a failure on "ERROR: " lines, the cause first and what followed from it after;
// the client is told the cause.
TEST(CdrdaoReplay, TheFirstErrorLineIsTheReason) {
  struct Row {
    std::vector<std::string> lines;
    const char* errorText;
  } rows[] = {
      {{"Turning BURN-Proof on", "ERROR: Power calibration area error.  ",
        "ERROR: Cannot perform power calibration."},
       "Power calibration area error."},
      {{"WARNING: Unit not ready, still trying...", "ERROR: Unit not ready, giving up."},
       "Unit not ready, giving up."},
      {{"Wrote 3 of 10 MB (Buffers 100%  99%).", "ERROR: Write data failed.",
        "ERROR: Writing failed at 3 MB."},
       "Write data failed."},
      {{"WARNING: Unit not ready, still trying...", "CD copying finished successfully."}, ""},
  };
  for (const Row& r : rows) {
    CdrdaoOutput c(nullptr);
    for (const std::string& line : r.lines) c.examine(line.c_str());
    EXPECT_EQ(c.errorText(), r.errorText) << r.lines.front();
  }
}

}  // namespace
}  // namespace vz
