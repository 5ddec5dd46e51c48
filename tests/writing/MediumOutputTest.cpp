// The table of contents and the session offsets as cdrecord prints them, and as recorded.
#include <gtest/gtest.h>

#include <string>

#include "support/RealOutput.h"
#include "writing/MediumOutput.h"

namespace vz {
namespace {

TEST(TocOutput, TracksLeadOutAndDriverFlags) {
  TocOutput toc;
  EXPECT_TRUE(toc.blank());
  EXPECT_EQ(toc.lastTrackStart(), -1);
  toc.examine("Driver flags   : MMC-3 SWABAUDIO BURNFREE ");
  EXPECT_TRUE(toc.burnFreeSeen());
  EXPECT_TRUE(toc.burnFree());
  toc.examine("track:   1 lba:         0 (        0) 00:02:00 adr: 1 control: 4 mode: 1");
  toc.examine("track:   2 lba:     11400 (    45600) 02:34:00 adr: 1 control: 4 mode: 1");
  toc.examine("track:lout lba:     20000 (    80000) 04:28:50 adr: 1 control: 4 mode: -1");
  EXPECT_FALSE(toc.blank());
  EXPECT_EQ(toc.lastTrackStart(), 11400) << "the lead-out is no track";
  // Only a flag word after the first character counts.
  toc.examine("Driver flags   : SWABAUDIO");
  EXPECT_FALSE(toc.burnFree());
}

TEST(MsinfoOffsets, TheFirstLineWithTheNumbers) {
  int start = -1, next = -1;
  // What wodim prints before them when it runs as a normal user.
  EXPECT_FALSE(msinfoOffsets(
      "wodim: Operation not permitted. Warning: Cannot raise RLIMIT_MEMLOCK limits.", start, next));
  EXPECT_EQ(start, -1);
  EXPECT_TRUE(msinfoOffsets("10,300", start, next));
  EXPECT_EQ(start, 10);
  EXPECT_EQ(next, 300);
  EXPECT_FALSE(msinfoOffsets("10", start, next));
}

// cdrecord 1.8's "-toc" of a two-track CD, as a mailer wrapped it: the lead-out line lost its
// last word, which changes nothing.
TEST(TocReplay, ATwoTrackCd) {
  TocOutput toc;
  for (const std::string& line : test::realOutputLinesFrom("25", "scsidev: ")) {
    toc.examine(line.c_str());
  }
  EXPECT_FALSE(toc.blank());
  EXPECT_EQ(toc.lastTrackStart(), 512);
  EXPECT_TRUE(toc.burnFreeSeen());
  EXPECT_FALSE(toc.burnFree());
}

// The driver flags of the write runs: wodim and cdrecord both name buffer-underrun protection.
TEST(TocReplay, DriverFlagsOfTheRealDrives) {
  struct Row {
    const char* fixture;
    bool burnFree;
  } rows[] = {{"01", true}, {"07", true}, {"10", false}, {"24", true}, {"28", true}};
  for (const Row& r : rows) {
    TocOutput toc;
    for (const std::string& line : test::realOutputLines(r.fixture)) toc.examine(line.c_str());
    EXPECT_TRUE(toc.burnFreeSeen()) << r.fixture;
    EXPECT_EQ(toc.burnFree(), r.burnFree) << r.fixture;
    EXPECT_TRUE(toc.blank()) << r.fixture << ": a write run lists no TOC";
  }
}

}  // namespace
}  // namespace vz
