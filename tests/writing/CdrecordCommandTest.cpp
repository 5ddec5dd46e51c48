/*
 * Checks the argument lists built for cdrecord and cdrdao, and the arithmetic for capacity,
 * progress and expected times. A request struct is filled in, a function adds its arguments to a
 * Process, and the resulting words are compared in order, so a moved option fails as surely as a
 * missing one. The numeric tests call plain functions on a MediumInfo and mostly probe the edges:
 * zero, rounding and upper limits.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "writing/MediumInfo.h"
#include "core/Process.h"
#include "writing/CdrecordCommand.h"

namespace vz {
namespace {

template <typename Request, typename Add>
std::vector<std::string> argumentsOf(const Request& request, Add add) {
  Process p("tool");
  add(p, request);
  std::vector<std::string> args;
  // The process is only filled, not started. Counting begins at 1 because argument 0 is the
  // program name, "tool".
  for (int i = 1; i < p.getArgCount(); ++i) args.push_back(p.getArg(i));
  return args;
}

std::vector<std::string> writeArgs(const CdrecordWriteRequest& r) {
  return argumentsOf(r, addCdrecordWriteArguments);
}

using Words = std::vector<std::string>;

TEST(CdrecordCommand, GeneralOptionsInOrder) {
  struct Case {
    const char* name;
    CdrecordWriteRequest request;
    Words expected;  // before the track part
  };
  CdrecordWriteRequest plain;
  plain.speed = 8;
  // The later requests are copies of this one, taken once it is complete, so each differs from it
  // only in the option under test.
  CdrecordWriteRequest all = plain;
  // The tab and the outer blanks check the splitting: two words come out and no empty one.
  all.cdrecordArgs = " -eject\t-s ";
  all.wantsTAO = true;
  all.burnFree = true;
  all.dummy = true;
  all.gracetime = 2;
  all.multi = true;
  CdrecordWriteRequest overburn = all;
  // wantsTAO is still set in this copy, yet -tao must not appear: the support arguments stand in
  // its place.
  overburn.overburn = true;
  overburn.overburnSupportArgs = "-dao -overburn";
  CdrecordWriteRequest dao = all;
  dao.discAtOnce = true;
  const Case cases[] = {
      {"plain", plain, {"speed=8", "-v"}},
      {"all",
       all,
       {"-eject", "-s", "-tao", "driveropts=burnfree", "-dummy", "gracetime=2", "-multi", "speed=8",
        "-v"}},
      {"overburn replaces -tao",
       overburn,
       {"-eject", "-s", "-dao", "-overburn", "driveropts=burnfree", "-dummy", "gracetime=2",
        "-multi", "speed=8", "-v"}},
      {"disc-at-once has no -tao",
       dao,
       {"-eject", "-s", "driveropts=burnfree", "-dummy", "gracetime=2", "-multi", "speed=8", "-v"}},
  };
  for (const Case& c : cases) EXPECT_EQ(writeArgs(c.request), c.expected) << c.name;
}

TEST(CdrecordCommand, TrackParts) {
  CdrecordWriteRequest base;
  base.speed = 4;
  struct Case {
    const char* name;
    std::vector<String> tracks;
    bool directory;
    bool dao;
    bool cdText;
    bool onTheFly;
    int sectors;
    Words expected;  // after "-v"
  };
  // Disc-at-once and CD-Text show up for the audio tracks only; the image row sets both and
  // expects neither. A tree sent on the fly is padded up to 512 sectors: 300 gives padsize=212s,
  // while 512 needs no padding. A file name with a space stays one argument.
  const Case cases[] = {
      {"audio with CD-Text and disc-at-once",
       {"/s/1.wav", "/s/2 two.wav"},
       false,
       true,
       true,
       false,
       0,
       {"-pad", "-dao", "-text", "-useinfo", "/s/1.wav", "/s/2 two.wav"}},
      {"audio, track at once", {"/s/1.wav"}, false, false, false, false, 0, {"-pad", "/s/1.wav"}},
      {"image tracks",
       {"/s/1.iso", "/s/2.iso"},
       false,
       true,
       true,
       false,
       0,
       {"-data", "padsize=64s", "/s/1.iso", "/s/2.iso"}},
      {"small tree on the fly",
       {"/s/1"},
       true,
       false,
       false,
       true,
       300,
       {"tsize=300s", "-waiti", "padsize=212s", "-data", "-"}},
      {"tree on the fly",
       {"/s/1"},
       true,
       false,
       false,
       true,
       512,
       {"tsize=512s", "-waiti", "-data", "-"}},
      {"tree from the image file",
       {"/s/1"},
       true,
       false,
       false,
       false,
       0,
       {"-data", "/spool/cd.iso"}},
  };
  for (const Case& c : cases) {
    CdrecordWriteRequest r = base;
    r.tracks = c.tracks;
    r.firstTrackIsDirectory = c.directory;
    r.discAtOnce = c.dao;
    r.cdText = c.cdText;
    r.onTheFly = c.onTheFly;
    r.imageSectors = c.sectors;
    // Set for every row, so the on-the-fly rows also prove that "-" is used in place of the file.
    r.imageFile = "/spool/cd.iso";
    Words args = writeArgs(r);
    // Skipping exactly two words holds only while base sets no general option besides the speed.
    Words tail(args.begin() + 2, args.end());  // after speed= and -v
    EXPECT_EQ(tail, c.expected) << c.name;
  }
}

TEST(CdrecordCommand, BlankCopyAndCdrdao) {
  // The empty optional is the grace time: without a value the option is left out altogether.
  CdrecordBlankRequest blank{"fast", std::nullopt, 4};
  EXPECT_EQ(argumentsOf(blank, addCdrecordBlankArguments), (Words{"blank=fast", "speed=4", "-v"}));
  blank.gracetime = 3;
  EXPECT_EQ(argumentsOf(blank, addCdrecordBlankArguments),
            (Words{"blank=fast", "gracetime=3", "speed=4", "-v"}));

  CdrecordCopyRequest copy;
  copy.speed = 8;
  copy.sourceDevice = "/dev/scd2";
  EXPECT_EQ(argumentsOf(copy, addCdrecordCopyArguments),
            (Words{"speed=8", "-v", "-isosize", "/dev/scd2"}));
  copy.cdrecordArgs = "-x";
  copy.burnFree = copy.dummy = copy.multi = true;
  copy.gracetime = 2;
  EXPECT_EQ(argumentsOf(copy, addCdrecordCopyArguments),
            (Words{"-x", "driveropts=burnfree", "-dummy", "gracetime=2", "-multi", "speed=8", "-v",
                   "-isosize", "/dev/scd2"}));

  CdrdaoCopyRequest cdrdao{"--source-driver generic-mmc-raw --driver generic-mmc", false, 8,
                           "1,0,0", "0,0,0"};
  EXPECT_EQ(argumentsOf(cdrdao, addCdrdaoCopyArguments),
            (Words{"copy", "-n", "--on-the-fly", "--source-driver", "generic-mmc-raw", "--driver",
                   "generic-mmc", "--speed", "8", "-v", "2", "--source-device", "1,0,0", "--device",
                   "0,0,0"}));
  cdrdao.simulate = true;
  // An empty string must add no argument at all, not an empty word.
  cdrdao.cdrdaoArgs = "";
  EXPECT_EQ(argumentsOf(cdrdao, addCdrdaoCopyArguments),
            (Words{"copy", "-n", "--on-the-fly", "--simulate", "--speed", "8", "-v", "2",
                   "--source-device", "1,0,0", "--device", "0,0,0"}));
}

TEST(CdrecordCommand, Capacity) {
  MediumInfo empty;
  empty.blocksTotal = empty.blocksCurrent = 359849;
  empty.blocksRemaining = 359849;
  CapacityKB c = capacityKB(empty);
  EXPECT_EQ(c.total, 719698);
  EXPECT_EQ(c.current, 719698);
  // A block counts as 2 KB, and 11250 blocks are held back on the empty disc: 348599 blocks
  // remain, or 697198 KB.
  EXPECT_EQ(c.remaining, (359849 - 11250) * 4 / 2);

  MediumInfo used = empty;
  used.blocksCurrent = 300000;
  used.blocksRemaining = 5000;  // less than the overhead of a further session
  // Sizes are counted in whole 512-byte units: 2352 / 512 is 4, so a block still counts as 2 KB,
  // as with 2048 bytes.
  used.sectorSize = 2352;
  c = capacityKB(used);
  EXPECT_EQ(c.total, 4 * 359849 / 2);
  EXPECT_EQ(c.current, 600000);
  EXPECT_EQ(c.remaining, 0);
  used.blocksRemaining = 6751;
  used.sectorSize = 512;
  EXPECT_EQ(capacityKB(used).remaining, 0) << "one sector is half a KB, truncated";
  // A further session holds back 6750 blocks, so two blocks of 512 bytes are left here, which make
  // the first whole KB.
  used.blocksRemaining = 6752;
  EXPECT_EQ(capacityKB(used).remaining, 1);
}

TEST(CdrecordCommand, Estimates) {
  EXPECT_EQ(progressPercent(5, 10), 50);
  EXPECT_EQ(progressPercent(0, 0), 100);
  // 99.86 is cut, not rounded, so 100 appears only when all is done.
  EXPECT_EQ(progressPercent(699, 700), 99);

  // 150 estimated seconds: a percent per 1.5 silent seconds, never above 100.
  EXPECT_EQ(fixationPercent(1, 150), 0);
  EXPECT_EQ(fixationPercent(3, 150), 2);
  EXPECT_EQ(fixationPercent(75, 150), 50);
  EXPECT_EQ(fixationPercent(400, 150), 100);
  EXPECT_EQ(fixationPercent(120, 0), 50) << "240 s without an estimate";
  EXPECT_EQ(fixationPercent(120, -3), 50);

  MediumInfo m;
  m.writeSpeed = 4;
  // 240 s at speed 4 is 60, plus 9 is 69, and a fifth on top makes 82.8, cut to 82. Speed 0 below
  // is reckoned as speed 1.
  EXPECT_EQ(blankExpectedSeconds("fast", m), 82);
  EXPECT_DOUBLE_EQ(blankPercent(41, 82), 50);
  m.writeSpeed = 0;
  EXPECT_EQ(blankExpectedSeconds("fast", m), (240 + 9) * 12 / 10);
  m.blocksTotal = 0;
  EXPECT_EQ(blankExpectedSeconds("all", m), 5760);
  m.blocksTotal = 359849;
  m.writeSpeed = 10;
  // Integer division at each step: 359849 / 75 is 4797, a tenth of it 479, and 488 * 12 / 10 gives
  // 585.
  EXPECT_EQ(blankExpectedSeconds("all", m), (359849 / 75 / 10 + 9) * 12 / 10);
  EXPECT_DOUBLE_EQ(blankPercent(5759, 5760), 5759 * 100.0 / 5760);
  // From the expected time on the result stays at 99, however long the blanking overruns, so it
  // does not claim to be finished.
  EXPECT_DOUBLE_EQ(blankPercent(5760, 5760), 99);
  EXPECT_DOUBLE_EQ(blankPercent(99999, 5760), 99);
}

}  // namespace
}  // namespace vz
