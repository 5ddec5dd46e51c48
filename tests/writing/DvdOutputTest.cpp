// The DVD tools' and readcd's parsers: their rules line by line, then the recorded output of the
// real tools replayed through them.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "core/Exception.h"
#include "support/RealOutput.h"
#include "support/Thrown.h"
#include "writing/DvdOutput.h"
#include "writing/ReadcdOutput.h"

namespace vz {
namespace {

using test::thrownBy;

constexpr int kDvdSectors = 2295104;

MediumInfo dvd() {
  MediumInfo m;
  m.blocksTotal = m.blocksCurrent = kDvdSectors;
  return m;
}

TEST(GrowisofsOutput, ExtentsGiveTheImageSizeAndItsKByteHint) {
  MediumInfo m = dvd();
  GrowisofsOutput g("/dev/dvd", &m);
  GrowisofsStep s = g.examine("1234 extents written (2 MB)");
  EXPECT_EQ(s.kind, GrowisofsLine::kExtents);
  EXPECT_TRUE(s.hasPercent);
  EXPECT_EQ(s.percent, 100);
  EXPECT_EQ(s.kByte, 2468);
  EXPECT_EQ(m.imageKB, 2468);
  EXPECT_EQ(m.blocksRemaining, kDvdSectors - 1234);
  // A number followed by a blank and anything else is only the KByte hint.
  s = g.examine("  500 whatever");
  EXPECT_EQ(s.kind, GrowisofsLine::kOther);
  EXPECT_FALSE(s.hasPercent);
  EXPECT_EQ(s.kByte, 1000);
}

TEST(GrowisofsOutput, ASessionOffsetRescalesTheImageProgress) {
  MediumInfo m = dvd();
  GrowisofsOutput g("/dev/dvd", &m);
  EXPECT_EQ(g.examine(" 20.00% done, estimate finish").percent, 20) << "no offset: as it stands";
  GrowisofsStep s =
      g.examine("Executing 'genisoimage -C 0,14000 -M /dev/fd/3 dir | builtin_dd of=/dev/dvd'");
  EXPECT_EQ(s.kind, GrowisofsLine::kSessionOffset);
  EXPECT_EQ(s.mbInUse, 27);
  EXPECT_EQ(m.blocksCurrent, kDvdSectors - 14000);
  EXPECT_EQ(g.progressBase(), -1);
  EXPECT_EQ(g.examine(" 40.00% done, estimate finish").percent, 0);
  EXPECT_EQ(g.progressBase(), 40);
  EXPECT_EQ(g.examine(" 70.00% done, estimate finish").percent, 50);
  EXPECT_EQ(g.examine("100.00% done").percent, 100);
}

TEST(GrowisofsOutput, WriteProgressInBytes) {
  MediumInfo m = dvd();
  GrowisofsOutput g("/dev/dvd", &m);
  GrowisofsStep s =
      g.examine("   27426816/4700372992 ( 0.6%) @4.1x, remaining 68:09 RBU 100.0% UBU  59.2%");
  EXPECT_EQ(s.kind, GrowisofsLine::kWriteProgress);
  EXPECT_EQ(s.percent, 0);
  EXPECT_EQ(m.blocksRemaining, kDvdSectors - 4700372992LL / 2048);
  EXPECT_EQ(g.examine(" 4692836352/4700372992 (99.8%)").percent, 99);
  // A total under one KB does not divide by zero.
  EXPECT_EQ(g.examine("10/100").percent, 100);
  EXPECT_EQ(g.examine("10/0").kind, GrowisofsLine::kOther);
}

TEST(GrowisofsOutput, ErrorsAndTheirExitStatus) {
  struct Row {
    std::vector<const char*> lines;
    const char* thrown;
    int status;
    const char* failure;
  } rows[] = {
      {{":-( unable to open64(\"/dev/dvd\",O_RDONLY): No such file or directory"},
       "unable to open /dev/sr0",
       1,
       "growisofs failed"},
      {{":-( /dev/sr0: media is not recognized as recordable DVD: 9, aborting..."},
       ":-( /dev/sr0: media is not recognized as recordable DVD: 9, aborting...",
       1,
       "growisofs failed"},
      {{":-[ WRITE@LBA=230540h failed with SK=5h/ASC=21h/ACQ=02h]: Invalid argument",
        ":-( write failed: Invalid argument"},
       "(nothing thrown)",
       5,
       "growisofs [write failed: Invalid argument]"},
      {{"FATAL: no medium"}, "(nothing thrown)", 1, "growisofs [no medium]"},
      {{"    you most likely want to use -Z option."},
       "    you most likely want to use -Z option.",
       1,
       "growisofs failed"},
      // A status other than 1 without an error line ends the write without an error.
      {{"nothing"}, "(nothing thrown)", 2, ""},
      {{"nothing"}, "(nothing thrown)", 1, "growisofs failed"},
      {{":-( something"}, "(nothing thrown)", 0, ""},
  };
  for (const Row& r : rows) {
    GrowisofsOutput g("/dev/sr0", nullptr);
    std::string thrown = thrownBy([&] {
      for (const char* line : r.lines) g.examine(line);
    });
    EXPECT_EQ(thrown, r.thrown) << r.lines.front();
    EXPECT_EQ(g.failure(r.status).str(), r.failure) << r.lines.front();
  }
}

TEST(GrowisofsOutput, FixationAndTrayReload) {
  GrowisofsOutput g("/dev/dvd", nullptr);
  EXPECT_EQ(g.examine("/dev/dvd: closing track").kind, GrowisofsLine::kOther);
  EXPECT_FALSE(g.fixating());
  EXPECT_EQ(g.examine("/dev/dvd: closing session").kind, GrowisofsLine::kFixating);
  EXPECT_TRUE(g.fixating());
  EXPECT_EQ(g.examine("/dev/dvd: reloading tray").kind, GrowisofsLine::kTrayReloaded);
  EXPECT_TRUE(g.trayReloaded());
  GrowisofsOutput other("/dev/dvd", nullptr);
  other.examine("/dev/dvd: writing lead-out");
  EXPECT_TRUE(other.fixating());
}

TEST(DvdMediaInfoOutput, MediumTypes) {
  struct Row {
    const char* line;
    const char* type;
  } rows[] = {
      {" Mounted Media:         1Ah, DVD+RW", "DVD+RW"},
      {" Mounted Media:         1Bh, DVD+R", "DVD+R"},
      {" Mounted Media:         2Bh, DVD+R Double Layer", "DVD+R_DL"},
      {" Mounted Media:         12h, DVD-RAM", "DVD-RAM"},
      {" Mounted Media:         14h, DVD-RW Sequential", "DVD-RW"},
      {" Mounted Media:         13h, DVD-RW Restricted Overwrite", "DVD-RW"},
      {" Mounted Media:         11h, DVD-R Sequential", "DVD-R"},
      {" Mounted Media:         10h, DVD-ROM", "DVD+RW"},  // no type it writes: kept
      {":-( non-DVD media mounted, exiting...", "CD-R"},
  };
  for (const Row& r : rows) {
    DvdMediaInfoOutput m("DVD+RW");
    m.examine(r.line);
    EXPECT_EQ(m.type().str(), r.type) << r.line;
  }
}

TEST(DvdMediaInfoOutput, OnlyTheFirstTrackStateCounts) {
  DvdMediaInfoOutput m("CD-R");
  m.examine(" Track State:           complete");
  m.examine(" Track State:           blank");
  EXPECT_FALSE(m.blank());
  EXPECT_EQ(m.trackLines(), 2);
}

TEST(DvdFormatOutput, PercentAndErrors) {
  DvdFormatOutput f;
  EXPECT_FALSE(f.examine("* 4.7GB DVD+RW media detected."));
  EXPECT_TRUE(f.examine("* formatting 98.6-"));
  EXPECT_FLOAT_EQ(f.percent(), 98.6f);
  f.examine("* blanking .:-[ READ TRACK INFORMATION failed with SK=3h/ASC=57h/ACQ=00h]: Input");
  EXPECT_EQ(f.errorText().str(),
            "READ TRACK INFORMATION failed with SK=3h/ASC=57h/ACQ=00h]: Input");
}

TEST(IsoVolume, PrimaryVolumeDescriptor) {
  std::array<unsigned char, IsoVolume::kBlockSize> block{};
  int sectors = -1;
  String id;
  EXPECT_FALSE(IsoVolume::read(block.data(), sectors, id));
  block[0] = 1;
  // 1000 blocks of 2048 bytes; the identifier keeps its blanks.
  block[80] = 0xE8;
  block[81] = 0x03;
  block[129] = 0x08;
  std::string name = "DISC";
  name.resize(32, ' ');
  std::copy(name.begin(), name.end(), block.begin() + 40);
  ASSERT_TRUE(IsoVolume::read(block.data(), sectors, id));
  EXPECT_EQ(sectors, 1000);
  EXPECT_EQ(id.str(), name);
  // 512-byte logical blocks count a quarter each; a size beyond any number is capped.
  block[128] = 0x00;
  block[129] = 0x02;
  IsoVolume::read(block.data(), sectors, id);
  EXPECT_EQ(sectors, 250);
  block[80] = block[81] = block[82] = block[83] = 0xFF;
  block[128] = block[129] = 0xFF;
  IsoVolume::read(block.data(), sectors, id);
  EXPECT_GT(sectors, 0);
}

// The recorded output of the real tools. What the DVD writing concludes from a growisofs run:
// the hints it sends, the error the client gets, the image size.
TEST(DvdReplay, Growisofs) {
  struct Row {
    const char* fixture;
    const char* thrown;
    std::string errorText;
    bool fixating, trayReloaded;
    int writeProgressLines;
    double lastPercent;
    int imageKB;
    int mbInUse;
  } rows[] = {
      // -Z from /dev/zero: write progress in bytes, a failed write at the end, then the
      // lead-out and the tray reload.
      {"14", "", "write failed: Invalid argument", true, true, 16, 99, 0, -1},
      {"18", "unable to open /dev/dvd", "", false, false, 0, -1, 0, -1},
      // -M on a medium without a file system: the advice to use -Z ends the run.
      {"19", "    you most likely want to use -Z option.",
       "unable to pread64(2) primary volume descriptor: Input/output error", false, false, 0, -1, 0,
       -1},
      {"36", "", "SET STREAMING failed with SK=5h/ASC=26h/ACQ=00h]: Input/output error", false,
       false, 0, -1, 0, -1},
      // -Z with the image made on the fly, then -M: the session offset of the second run
      // rescales its progress, and genisoimage's failure is the error.
      {"37", "", "genisoimage has failed: 1", true, false, 0, 100, 18302, 21},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    MediumInfo m = dvd();
    GrowisofsOutput g("/dev/dvd", &m);
    int writeLines = 0;
    double last = -1;
    int mbInUse = -1;
    std::string thrown = thrownBy([&] {
      for (const std::string& line : test::realOutputLines(r.fixture)) {
        GrowisofsStep s = g.examine(line.c_str());
        if (s.kind == GrowisofsLine::kWriteProgress) writeLines++;
        if (s.hasPercent) last = s.percent;
        if (s.kind == GrowisofsLine::kSessionOffset) mbInUse = s.mbInUse;
      }
    });
    EXPECT_EQ(thrown, *r.thrown ? r.thrown : "(nothing thrown)");
    EXPECT_EQ(g.errorText().str(), r.errorText);
    EXPECT_EQ(g.fixating(), r.fixating);
    EXPECT_EQ(g.trayReloaded(), r.trayReloaded);
    EXPECT_EQ(writeLines, r.writeProgressLines);
    EXPECT_EQ(last, r.lastPercent);
    EXPECT_EQ(m.imageKB, r.imageKB);
    EXPECT_EQ(mbInUse, r.mbInUse);
  }
}

TEST(DvdReplay, MediaInfoAndFormat) {
  struct Row {
    const char* fixture;
    const char* type;
    bool blank;
    bool formatProgress;
    double formatPercent;
    const char* formatError;
  } rows[] = {
      {"15", "DVD+RW", true, false, 0, ""},
      // A DVD-RW whose last session is damaged: complete, no track lines; then a full blank
      // with dvd+rw-format 6.1 that fails at once.
      {"17", "DVD-RW", false, false, 0,
       "READ TRACK INFORMATION failed with SK=3h/ASC=57h/ACQ=00h]: Input/output error"},
      // dvd+rw-format 7.0: the final state of its redrawn percent line.
      {"33", "CD-R", false, true, 98.6, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    DvdMediaInfoOutput info("CD-R");
    DvdFormatOutput format;
    bool progress = false;
    for (const std::string& line : test::realOutputLines(r.fixture)) {
      info.examine(line.c_str());
      progress = format.examine(line.c_str()) || progress;
    }
    EXPECT_EQ(info.type().str(), r.type);
    EXPECT_EQ(info.blank(), r.blank);
    EXPECT_EQ(progress, r.formatProgress);
    EXPECT_FLOAT_EQ(format.percent(), r.formatPercent);
    EXPECT_EQ(format.errorText().str(), r.formatError);
  }
}

TEST(DvdReplay, Readcd) {
  struct Row {
    const char* fixture;
    int capacity, end, lastAddress, percent, uncorrected;
    const char* firstError;
    double kbRead;
  } rows[] = {
      // readom on a DVD: one sector it could not correct, and the read went on to its end.
      {"31", 4169920, 4169920, 0, 0, 1, "Cannot read source disk", 537600},
      // readcd: a whole-disc read that fails past the end, then a read of the sectors that
      // exist, which succeeds.
      {"32", 1571, 1569, 1569, 100, 0, "Cannot read source disk", 3138},
      // Debian's readom asked for its version: its fake readcd line is no message of a read.
      {"45", -1, -1, -1, -1, 0, "", -1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    ReadcdOutput o;
    for (const std::string& line : test::realOutputLines(r.fixture)) o.examine(line.c_str());
    EXPECT_EQ(o.capacityBlocks(), r.capacity);
    EXPECT_EQ(o.endSector(), r.end);
    EXPECT_EQ(o.lastAddress(), r.lastAddress);
    EXPECT_EQ(o.percent(), r.percent);
    EXPECT_EQ(o.uncorrectedErrors(), r.uncorrected);
    EXPECT_EQ(o.firstError().str(), r.firstError);
    EXPECT_EQ(o.kbRead(), r.kbRead);
  }
}

}  // namespace
}  // namespace vz
