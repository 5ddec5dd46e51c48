/*
 * Feeds sample output lines of cdrecord and cdrdao to their parsers and checks the state left
 * behind. Most tests call examine() directly on a parser; two run a real shell child through
 * Cdrecord or Cdrdao, so the path from readLine() to the parser is covered too. Parsers keep state
 * between lines, so the order of the examine() calls matters, and a test builds a new parser where
 * earlier lines must not count. What a line says about the disc lands in the MediumInfo passed in,
 * which may be null.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include "core/Exception.h"
#include "writing/Cdrecord.h"
#include "writing/CdrecordOutput.h"

namespace vz {
namespace {

// Returns the message of the Exception that the line raises, or an empty string when nothing is
// thrown, so a row can expect "" for a line that passes. Exceptions of other types are not caught
// here and fail the test.
std::string thrownBy(CdrecordOutput& c, const char* line) {
  try {
    c.examine(line);
  } catch (const Exception& e) {
    return e.getMessage().str();
  }
  return "";
}

TEST(Cdrecord, DeviceBecomesFirstArgument) {
  Cdrecord withDevice("cdrecord", "0,1,0", nullptr);
  // The program name counts as argument 0, so a device makes two. ASSERT stops the test here,
  // before getArg(1) could ask for an argument that was not added.
  ASSERT_EQ(withDevice.getArgCount(), 2);
  EXPECT_EQ(withDevice.getArg(1), "dev=0,1,0");
  Cdrecord scan("cdrecord", "", nullptr);
  EXPECT_EQ(scan.getArgCount(), 1);
}

// The runner hands every line of the child to the parser, and a line that ends the run stops the
// child before the exception reaches the caller.
TEST(Cdrecord, ChildLinesPassThroughTheParser) {
  MediumInfo m;
  Cdrecord c("/bin/sh", "", &m);
  c.addArg("-c");
  // The first line leaves 100 blocks, too few for a multi-session write, so the second one must
  // throw. exec replaces the shell with sleep, so the process still running when the exception
  // comes is the one that gets the signal; without the sleep the child could end by itself with
  // status 0.
  c.addArg(
      String("echo 'Blocks total: 359849 Blocks current: 359849 Blocks remaining: 100'; "
             "echo 'Last chance to quit, starting real write in 0 seconds.'; exec sleep 60"));
  c.start();
  ASSERT_NE(c.readLine(10), nullptr);
  EXPECT_EQ(c.output().lineKind(), CdrecordLine::kCapacity);
  EXPECT_EQ(m.blocksRemaining, 100);
  std::string thrown;
  try {
    c.readLine(10);
  } catch (const Exception& e) {
    thrown = e.getMessage().str();
  }
  EXPECT_EQ(thrown, "restartWithoutMulti");
  // A child killed by a signal reports 1000 plus the signal number, which keeps it apart from
  // ordinary exit codes.
  EXPECT_EQ(c.getResult(), 1000 + SIGTERM) << "the child is stopped, not left writing";
}

TEST(Cdrdao, ChildLinesPassThroughTheParser) {
  Cdrdao c("/bin/sh", nullptr);
  c.addArg("-c");
  c.addArg(String("echo 'Wrote 7 of 9 MB (Buffer 88%).'"));
  c.start();
  ASSERT_NE(c.readLine(10), nullptr);
  EXPECT_EQ(c.output().lineKind(), CdrdaoLine::kProgress);
  EXPECT_EQ(c.output().mbWritten(), 7);
  EXPECT_EQ(c.output().bufferPercent(), 88);
  // The child has printed its single line, so the next read meets the end of the output and gives
  // null instead of throwing. The result is then the shell's own exit status.
  EXPECT_EQ(c.readLine(10), nullptr);
  EXPECT_EQ(c.getResult(), 0);
}

TEST(CdrecordOutput, CapacityAndMediumLines) {
  MediumInfo m;
  CdrecordOutput c(&m);
  c.examine("Blocks total: 359849 Blocks current: 359849 Blocks remaining: 350000");
  EXPECT_EQ(c.lineKind(), CdrecordLine::kCapacity);
  EXPECT_EQ(m.blocksTotal, 359849);
  EXPECT_EQ(m.blocksRemaining, 350000);
  c.examine("Current Secsize: 2352");
  EXPECT_EQ(m.sectorSize, 2352);
  // The sector size was stored, yet the kind is kOther: the kind alone does not tell whether a
  // line changed the medium.
  EXPECT_EQ(c.lineKind(), CdrecordLine::kOther);
  c.examine("  Is erasable");
  EXPECT_EQ(m.erasable, 1);
  c.examine("  Is not erasable");
  EXPECT_EQ(m.erasable, 0);
  c.examine("Manuf. index: 11");
  EXPECT_EQ(m.manufacturerIndex, 11);
}

TEST(CdrecordOutput, FlagLines) {
  CdrecordOutput c(nullptr);
  c.examine("cdrecord: Input/output error. Cannot read session offset");
  EXPECT_TRUE(c.cannotReadSessionOffset());
  c.examine("cdrecord: Cannot read TOC header");
  EXPECT_TRUE(c.cannotReadTOC());
  c.examine("Fixating...");
  EXPECT_TRUE(c.fixating());
  c.examine("cdrecord: No such device or address. Cannot send SCSI cmd via ioctl");
  EXPECT_TRUE(c.noSuchDevice());
  // The last byte decides here: 03 reads as open. The 02 line that follows cannot replace a state
  // already known.
  c.examine("Mode Sense Data 00 00 03");
  EXPECT_EQ(c.trayState(), TrayState::kOpen);
  c.examine("Mode Sense Data 00 00 02");
  EXPECT_EQ(c.trayState(), TrayState::kOpen) << "only an unknown tray state is taken";
}

TEST(CdrecordOutput, LinesThatEndTheRun) {
  struct Row {
    const char* line;
    const char* message;
  } rows[] = {
      {"cdrecord: Cannot read first writable address", "can't read first writable address"},
      {"Re-load disk and hit <CR>", "Hardware error. Try again!"},
      {"cdrecord: Trying to use high speed medium on low speed writer.",
       "Trying to use high speed medium on low speed writer."},
  };
  // Each row gets its own parser, so no flag from one fatal line can influence the next.
  for (const Row& r : rows) {
    CdrecordOutput c(nullptr);
    EXPECT_EQ(thrownBy(c, r.line), r.message) << r.line;
  }
}

TEST(CdrecordOutput, SenseDataOfTestUnitReady) {
  CdrecordOutput c(nullptr);
  // The CDB line names the command, here opcode 0, and the sense lines after it are filed under
  // that opcode. Without it they would have no command to belong to.
  c.examine("CDB:  00 00 00 00 00 00");
  c.examine("Sense Key: 0x2 Not Ready, Segment 0");
  c.examine("Sense Code: 0x3A Qual 0x02 (medium not present - tray open) Fru 0x0");
  EXPECT_TRUE(c.noMedium());
  EXPECT_TRUE(c.mediumNotPresent());
  EXPECT_TRUE(c.trayOpenWithoutMedium());
  EXPECT_EQ(c.command(0).senseKey, 2);
  EXPECT_EQ(c.firstErrorText().str(), "medium not present - tray open");
  EXPECT_EQ(c.lastErrorText().str(), "medium not present - tray open");
  // No "cmd finished" line came, and the command failed, so the unit does not count as ready.
  EXPECT_FALSE(c.unitReadySeen());

  CdrecordOutput closed(nullptr);
  closed.examine("CDB:  00 00 00 00 00 00");
  // Sense code and qualifier are enough without a Sense Key line: 0x3A with 0x01 means closed,
  // with 0x02 open.
  closed.examine("Sense Code: 0x3A Qual 0x01 (medium not present - tray closed) Fru 0x0");
  EXPECT_TRUE(closed.trayClosed());
  EXPECT_FALSE(closed.trayOpenWithoutMedium());
}

TEST(CdrecordOutput, CompletedCommandsAndLongMessages) {
  CdrecordOutput c(nullptr);
  c.examine("CDB:  00 00 00 00 00 00");
  c.examine("cmd finished after 0.001s timeout 40s");
  EXPECT_TRUE(c.unitReadySeen());
  c.examine("CDB:  2A 00 00 00 00 00 00 00 1F 00");
  c.examine(
      "Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming ready and more "
      "text) Fru 0x0");
  // The text in parentheses has 58 characters and is cut to 44, which ends it just after "becoming
  // ready".
  EXPECT_EQ(c.command(0x2A).message.length(), 44);
  EXPECT_EQ(c.firstFailedOpcode(), 0x2A);
  c.examine("CDB:  1FF");
  c.examine("cmd finished");
  EXPECT_EQ(c.command(0).completed, 1) << "an opcode above 255 counts nowhere";
  // A new CDB line clears the entry it names.
  c.examine("CDB:  2A 00");
  // Sense code and message are cleared so that an old failure is not taken for one of the new run.
  EXPECT_EQ(c.command(0x2A).senseCode, 0);
  EXPECT_EQ(c.command(0x2A).message.str(), "");
}

// A "cmd finished" line alone counts as a completion, but a status other than 0x0 before it blocks
// that. The block lasts only until the next CDB line.
TEST(CdrecordOutput, OnlyAGoodStatusCompletesACommand) {
  struct Row {
    const char* status;
    int completed;
  } rows[] = {
      {"status: 0x0 (GOOD STATUS)", 1},
      {"status: 0x28 (BUSY)", 0},
      {"status: 0x2 (CHECK CONDITION)", 0},  // even when no sense code follows
  };
  for (const Row& r : rows) {
    CdrecordOutput c(nullptr);
    c.examine("CDB:  00 00 00 00 00 00");
    c.examine(r.status);
    c.examine("cmd finished after 200.003s timeout 200s");
    EXPECT_EQ(c.command(0).completed, r.completed) << r.status;
    // The next run of the command starts clean.
    c.examine("CDB:  00 00 00 00 00 00");
    c.examine("cmd finished after 0.001s timeout 40s");
    // The completion count survives the new CDB line, unlike the status: the GOOD row goes from 1
    // to 2, the other rows from 0 to 1.
    EXPECT_EQ(c.command(0).completed, r.completed + 1) << r.status;
  }
}

TEST(CdrecordOutput, MayNotFitAndMultiSessionRestart) {
  CdrecordOutput c(nullptr);
  EXPECT_EQ(c.firstErrorText().str(), "");
  c.examine("WARNING: Data may not fit on current disk.");
  EXPECT_TRUE(c.mayNotFit());
  EXPECT_EQ(c.firstErrorText().str(), "may not fit");
  // The warning by itself only sets the flag and the error text; the exception waits for the line
  // that announces the real write.
  EXPECT_EQ(thrownBy(c, "Last chance to quit, starting real write in 0 seconds."), "may not fit");

  CdrecordOutput over(nullptr);
  // Must come before the warning line, since the flag is decided when that line is examined.
  over.setOverburn(true);
  over.examine("WARNING: Data may not fit on current disk.");
  EXPECT_FALSE(over.mayNotFit());

  // Both sides of the limit: 11249 free blocks are too few to keep the session open, 11250 are
  // just enough.
  for (int remaining : {11249, 11250}) {
    MediumInfo m;
    m.blocksRemaining = remaining;
    CdrecordOutput multi(&m);
    EXPECT_EQ(thrownBy(multi, "Last chance to quit, starting real write in 0 seconds."),
              remaining == 11249 ? "restartWithoutMulti" : "")
        << remaining;
  }

  // The caller tells these two apart by their kind, not by their text.
  CdrecordOutput fits(nullptr);
  fits.examine("WARNING: Data may not fit on current disk.");
  try {
    fits.examine("Last chance to quit, starting real write in 0 seconds.");
    // ADD_FAILURE records a failure without throwing, so it does not land in the catch below.
    // Without it, a parser that threw nothing would pass this test.
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_TRUE(e.is(ErrorKind::MayNotFit));
  }
  // The default MediumInfo already counts as short of room, so no field needs setting.
  MediumInfo full;
  CdrecordOutput closed(&full);
  try {
    closed.examine("Last chance to quit, starting real write in 0 seconds.");
    ADD_FAILURE() << "nothing thrown";
  } catch (const Exception& e) {
    EXPECT_TRUE(e.is(ErrorKind::RestartWithoutMulti));
  }
}

TEST(CdrecordOutput, WriteStartEstimates) {
  MediumInfo m;
  m.blocksTotal = m.blocksCurrent = 359849;
  // Leaves 7500 blocks in use, the figure that enters the estimate of the write time below.
  m.blocksRemaining = 359849 - 7500;
  m.erasable = 1;
  CdrecordOutput c(&m);
  // A fixed clock makes the start and the expected end exact numbers.
  c.setClock([] { return time_t{1000}; });
  c.examine("Starting to write CD/DVD at speed 4.0 in real TAO mode for multi session.");
  EXPECT_EQ(m.writeSpeed, 4);
  EXPECT_EQ(m.singleSession, 0);
  EXPECT_EQ(c.writeStart(), 1000);
  // (7500 + 11250) / 75 / 4 + 9 = 71
  EXPECT_EQ(c.expectedWriteEnd(), 1000 + 71);
  // Integer division at each step: 150 / 4 gives 37, times 22 is 814, and a tenth of that is 81.
  // Multiplying by 2.2 in floating point would give 82, so the order of the operations has to
  // match the parser's.
  EXPECT_EQ(c.fixationSeconds(), 11250 / 75 / 4 * 22 / 10);

  MediumInfo z;
  z.blocksTotal = 100;
  CdrecordOutput zero(&z);
  zero.examine("Starting to write CD/DVD at speed 0 in real SAO mode for single session.");
  // Speed 0 is raised to 1, which also keeps the divisions by speed from dividing by zero. The
  // fixation time is then 90 * 14 / 10 = 126 seconds.
  EXPECT_EQ(z.writeSpeed, 1);
  EXPECT_EQ(z.singleSession, 1);
  EXPECT_EQ(zero.fixationSeconds(), 6750 / 75 * 14 / 10);
}

TEST(CdrecordOutput, TrackProgress) {
  CdrecordOutput c(nullptr);
  c.examine("Track 01: data    10 MB        ");
  c.examine("Track 02: audio   20 MB (02:00.00) no preemp pad");
  int done = 0, total = 0;
  c.getProgressMB(done, total);
  // The total comes from the track list, 10 + 20 MB, before any progress line was seen.
  EXPECT_EQ(total, 30);
  c.examine("Track 01:    4 of   10 MB written (fifo  97%) [buf  99%]  4.1x.");
  EXPECT_EQ(c.lineKind(), CdrecordLine::kProgress);
  EXPECT_EQ(c.fifoPercent(), 97);
  c.getProgressMB(done, total);
  EXPECT_EQ(done, 4);
  c.examine("Track 01:   10 of   10 MB written.");
  // A progress line without a fifo figure sets 100 rather than keeping the 97 of the line before.
  EXPECT_EQ(c.fifoPercent(), 100);
  c.examine("Track 02:    5 of   20 MB written (fifo 100%)");
  c.getProgressMB(done, total);
  // Progress is summed over tracks: 10 MB of the finished first one plus 5 MB of the second.
  EXPECT_EQ(done, 15);
}

TEST(CdrecordOutput, OutputOfAnyShapeIsHarmless) {
  MediumInfo m;
  CdrecordOutput c(&m);
  std::string junk;
  // The values run from 1 to 251, so no zero byte ends the string early and examine() gets all
  // 5000 characters, control and non-ASCII ones included.
  for (int i = 0; i < 5000; ++i) junk += static_cast<char>((i * 131) % 251 + 1);
  c.examine(junk.c_str());
  c.examine("CDB: ffffffffffffffffffff");
  // A number too large for an integer type, and a fifo field that breaks off before its closing
  // parenthesis.
  c.examine("Track 1: 99999999999999999999 of 5 MB written (fifo -5");
  c.examine("Starting to write CD/DVD at speed -3");
  EXPECT_EQ(m.writeSpeed, 1);
}

TEST(CdrdaoOutput, CopyLines) {
  MediumInfo m;
  CdrdaoOutput c(&m);
  c.examine("2 DATA 1");
  // Verification is asked for only when track 1 is data; here the leading number is 2.
  EXPECT_EQ(m.verifyAfterCopy, 0);
  c.examine("1 DATA 0");
  EXPECT_EQ(m.verifyAfterCopy, 1);
  c.examine("Wrote 12 of 600 MB (Buffer 98%).");
  EXPECT_EQ(c.lineKind(), CdrdaoLine::kProgress);
  EXPECT_EQ(c.mbWritten(), 12);
  EXPECT_EQ(c.mbTotal(), 600);
  EXPECT_EQ(c.bufferPercent(), 98);
  c.examine("Wrote 13 of 600 MB.");
  // As with cdrecord's fifo, a missing buffer figure reads as 100.
  EXPECT_EQ(c.bufferPercent(), 100);
  // The form of cdrdao 1.2: two buffers, the first is the data fifo.
  c.examine("Wrote 14 of 600 MB (Buffers  97%  99%).");
  EXPECT_EQ(c.mbWritten(), 14);
  EXPECT_EQ(c.bufferPercent(), 97);

  // cdrdao's track table names a data track by its mode.
  struct Row {
    const char* line;
    int verify;
  } rows[] = {
      {" 1      MODE1   4      00:00:00(     0)     10:00:00( 45000)", 1},
      {" 1      MODE2_FORM1   4      00:00:00(     0)     10:00:00( 45000)", 1},
      {" 2      MODE1   4      10:00:00( 45000)     01:00:00(  4500)", 0},
      {" 1      AUDIO   0      00:00:00(     0)     03:04:01( 13801)", 0},
  };
  for (const Row& r : rows) {
    // A new medium for each row, so that a 1 set by an earlier row cannot show up in a row that
    // expects 0.
    MediumInfo medium;
    CdrdaoOutput table(&medium);
    table.examine(r.line);
    EXPECT_EQ(medium.verifyAfterCopy, r.verify) << r.line;
  }
  c.examine("anything else");
  // The kind describes the latest line only, so an unknown line replaces the kProgress left from
  // before.
  EXPECT_EQ(c.lineKind(), CdrdaoLine::kOther);
}

}  // namespace
}  // namespace vz
