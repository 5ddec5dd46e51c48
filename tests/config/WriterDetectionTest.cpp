// Writer detection against fed "/proc" texts and the answers of a fake cdrecord: identities and
// item prefixes, writer numbers and order, capability items, the mounted test, the reader rule.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "EnvironmentTree.h"
#include "config/Config.h"
#include "config/WriterDetection.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using testing::EnvironmentTree;

// A tree whose drives the test describes, and a loaded configuration to detect them with.
struct Detection {
  EnvironmentTree tree;
  // Empty until load has run, and destroyed before the tree it was loaded from.
  std::unique_ptr<Config> config;

  void load(const std::string& extraConfig) {
    // The base configuration brings its own devices line unless the extra text has one. The search
    // is for "devices" with its final "s", so an item such as "device.VENDORWRITER52X-1.no" does
    // not count as a devices line.
    tree.writeConfig(tree.baseConfig(extraConfig.find("devices") == std::string::npos) +
                     extraConfig);
    // The file has to be written before this, because load reads it. Changes to the drives or to
    // /proc can still follow, as long as they come before detect.
    config = tree.make();
    config->load("");
  }
  // Each call makes a new detector over the same configuration. The writer table lives in the
  // configuration, so it carries over from one detector to the next.
  WriterDetection detector() { return WriterDetection(*config, tree.options().detection); }
  void detect() { detector().detectWriters(); }
  std::string device(const char* name) const { return tree.root() + "/dev/" + name; }
  // at() throws for an index outside the table, so a drive that is missing ends the test with an
  // exception instead of reading past the end.
  std::string prefix(int i) const { return config->writers().at(i).itemPrefix.str(); }
  std::string media(int i) const { return config->writers().at(i).media.str(); }
  int speed(int i, const char* property) { return config->getDeviceInt(i, property); }
};

TEST(WriterDetection, TwoDrivesOfOneModelGetNumberedPrefixes) {
  Detection d;
  d.tree.drive("0,0,0", "VENDOR  ", "WRITER 52X      ", "1.00", EnvironmentTree::kCdWriter);
  // The revision differs from the first drive's, but it is not part of the prefix. Both drives
  // therefore share the key VENDORWRITER52X and are told apart by -1 and -2.
  d.tree.drive("0,1,0", "VENDOR  ", "WRITER 52X      ", "1.02", EnvironmentTree::kCdWriter);
  d.load("devices = 0,0,0 " + d.device("cd0") + "; 0,1,0 " + d.device("cd1") + "\n");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 2);
  EXPECT_EQ(d.prefix(0), "device.VENDORWRITER52X-1");
  EXPECT_EQ(d.prefix(1), "device.VENDORWRITER52X-2");
  EXPECT_EQ(d.config->writers()[1].ident.str(), "VENDOR WRITER 52X 1.02");
  EXPECT_EQ(d.config->getActiveInt("device.VENDORWRITER52X-1.no"), 1);
  EXPECT_EQ(d.config->getActiveInt("device.VENDORWRITER52X-2.no"), 2);
  // Image files count from 0 by place in the table, while the .no items count from 1.
  EXPECT_EQ(d.config->writers()[0].imageFile.str(), d.tree.root() + "/spool/cdimage0.iso");
  EXPECT_EQ(d.config->writers()[1].imageFile.str(), d.tree.root() + "/spool/cdimage1.iso");
  EXPECT_EQ(d.config->writers()[1].rawDevice.str(), d.device("cd1"));
  EXPECT_EQ(d.config->maxSpeed(), 8);
  EXPECT_TRUE(d.config->haveReader());

  // A second detection keeps numbers and prefixes: the items survive in the table.
  d.detect();
  EXPECT_EQ(d.prefix(1), "device.VENDORWRITER52X-2");
  EXPECT_EQ(d.config->getActiveInt("device.VENDORWRITER52X-2.no"), 2);
}

TEST(WriterDetection, ASwitchedOffDriveGoesLastAndWritesNothing) {
  Detection d;
  d.tree.drive("0,0,0", "VENDOR  ", "WRITER 52X      ", "1.00", EnvironmentTree::kDvdWriter);
  d.tree.drive("0,1,0", "OTHER   ", "BURNER          ", "2.0 ", EnvironmentTree::kCdWriter);
  d.load("devices = 0,0,0 " + d.device("cd0") + "; 0,1,0 " + d.device("cd1") + "\n" +
         "device.VENDORWRITER52X-1.no = 0\n");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 2);
  // The drive at the second address moves to the front and gets number 1, because the 0 of the
  // other drive does not count as a number in use.
  EXPECT_EQ(d.prefix(0), "device.OTHERBURNER-1");
  EXPECT_EQ(d.config->getActiveInt("device.OTHERBURNER-1.no"), 1);
  EXPECT_EQ(d.prefix(1), "device.VENDORWRITER52X-1");
  EXPECT_EQ(d.media(1), "-");
  for (const char* type : {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM",
                           "DVD+R_DL", "CD", "DVD"}) {
    EXPECT_FALSE(d.config->canWrite(1, type, 1)) << type;
  }
  EXPECT_EQ(d.media(0), "CD-R, CD-RW");
  // Its speeds are kept in the items; only the number switches it off.
  EXPECT_EQ(d.config->getActiveInt("device.VENDORWRITER52X-1.DVD-R"), 2);
}

TEST(WriterDetection, AMountedDriveGetsNoCapabilityItems) {
  Detection d;
  // The first field of the line is the drive's own device path, which is what marks it as mounted.
  d.tree.write("proc/mounts", d.device("cd0") + " /media/cdrom iso9660 ro 0 0\n");
  d.load("");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 1);
  for (const char* property : {"CD", "CD-R", "CD-RW"}) {
    EXPECT_EQ(d.speed(0, property), 0) << property;
    // The items do exist, with 0 as their default, so a later lookup finds them and reads "no
    // speed" instead of failing.
    ConfigItem item = d.config->getItem(d.prefix(0) + "." + property);
    EXPECT_EQ(std::get<int>(item.defaultValue()), 0) << property;
  }
  EXPECT_EQ(d.media(0), "-");
  EXPECT_FALSE(d.config->haveReader());
  // With no speed known at all the maximum is 1, not 0.
  EXPECT_EQ(d.config->maxSpeed(), 1);
}

TEST(WriterDetection, WritersAreSortedByTheirNumbers) {
  Detection d;
  d.tree.drive("0,0,0", "A", "FIRST", "1", EnvironmentTree::kCdWriter);
  d.tree.drive("0,1,0", "B", "SECOND", "1", EnvironmentTree::kCdWriter);
  d.tree.drive("0,2,0", "C", "THIRD", "1", EnvironmentTree::kCdWriter);
  // The third address shares the device of the first. Drives are told apart by their address and
  // identity, so this still gives three writers.
  d.load("devices = 0,0,0 " + d.device("cd0") + "; 0,1,0 " + d.device("cd1") + "; 0,2,0 " +
         d.device("cd0") + "\ndevice.AFIRST-1.no = 2\ndevice.BSECOND-1.no = 1\n");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 3);
  EXPECT_EQ(d.prefix(0), "device.BSECOND-1");
  EXPECT_EQ(d.prefix(1), "device.AFIRST-1");
  // The new drive gets the number after the highest one of the file.
  EXPECT_EQ(d.prefix(2), "device.CTHIRD-1");
  EXPECT_EQ(d.config->getActiveInt("device.CTHIRD-1.no"), 3);
  // The image file goes with the sorted place and not with the order of detection: BSECOND was
  // found second but has number 1, so it gets cdimage0.
  EXPECT_EQ(d.config->writers()[0].imageFile.str(), d.tree.root() + "/spool/cdimage0.iso");
  EXPECT_EQ(d.config->writers()[1].imageFile.str(), d.tree.root() + "/spool/cdimage1.iso");
}

TEST(WriterDetection, CapabilityLinesGiveDefaultsAndTheFileWins) {
  struct Case {
    const char* name;
    const char* prcap;
    std::string extra;
    const char* media;
    int cdr;
  };
  // In the DVD-RAM case the file lowers CD-R from the drive's 8 to 4 and adds DVD+R_DL, which the
  // drive itself never claims. The underscore of that item name becomes a blank in the media text.
  // DVDSupport = off takes the DVD types away from a drive that reports them.
  const Case cases[] = {
      {"CD writer", EnvironmentTree::kCdWriter, "", "CD-R, CD-RW", 8},
      {"DVD writer", EnvironmentTree::kDvdWriter, "", "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW",
       8},
      {"DVD writer without DVD support", EnvironmentTree::kDvdWriter, "DVDSupport = off\n",
       "CD-R, CD-RW", 8},
      {"DVD-RAM and a slower file value",
       "  Does write CD-R media\n  Does write DVD-RAM media\n  Does read DVD-ROM media\n",
       "device.VENDORWRITER52X-1.CD-R = 4\ndevice.VENDORWRITER52X-1.DVD+R_DL = 2\n",
       "CD-R, DVD-RAM, DVD+R DL", 4},
      {"reader", EnvironmentTree::kReader, "", "-", 0},
  };
  for (const Case& c : cases) {
    Detection d;
    d.tree.drive("0,0,0", "VENDOR  ", "WRITER 52X      ", "1.00", c.prcap);
    d.load(c.extra);
    d.detect();
    ASSERT_EQ(d.config->writerCount(), 1) << c.name;
    EXPECT_EQ(d.media(0), c.media) << c.name;
    EXPECT_EQ(d.speed(0, "CD-R"), c.cdr) << c.name;
    EXPECT_EQ(d.speed(0, "CD"), 16) << c.name;
    // A reader has no writing speed, and the maximum then stays at 1.
    EXPECT_EQ(d.config->maxSpeed(), std::max(1, c.cdr)) << c.name;
    if (c.cdr == 4) {
      ConfigItem item = d.config->getItem("device.VENDORWRITER52X-1.CD-R");
      // The value of the file covers the detected one without replacing it: the default is still
      // the drive's own 8.
      EXPECT_EQ(std::get<int>(item.defaultValue()), 8);
    }
  }
}

TEST(WriterDetection, ReadingJobsGoToAPureReaderWhenThereIsOne) {
  Detection d;
  d.tree.drive("0,1,0", "READ", "ONLY", "1", EnvironmentTree::kReader);
  // The drive at 0,0,0 is not described here; the tree brings a CD writer of its own for that
  // address.
  d.load("devices = 0,0,0 " + d.device("cd0") + "; 0,1,0 " + d.device("cd1") + "\n");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 2);
  const int writer = 0, reader = 1;
  ASSERT_EQ(d.prefix(reader), "device.READONLY-1");
  struct Case {
    int index;
    const char* type;
    int speed;
    bool yes;
  };
  // A speed equal to the drive's is accepted and one above it is refused: 16 and 17 for reading, 8
  // and 9 for CD-R. The empty type at speed 0 asks whether the drive writes anything at all. Types
  // are compared with their case, so "cd-r" is unknown, and an unknown type is refused without an
  // error.
  const Case cases[] = {
      {writer, "CD", 1, false},   {reader, "CD", 16, true},   {reader, "CD", 17, false},
      {writer, "CD-R", 8, true},  {writer, "CD-R", 9, false}, {writer, "", 0, true},
      {reader, "", 0, false},     {reader, "CD-R", 1, false}, {writer, "DVD", 1, false},
      {writer, "cd-r", 1, false}, {writer, "BD-R", 1, false}, {writer, "CD-RW", 4, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(d.config->canWrite(c.index, c.type, c.speed), c.yes)
        << c.index << " " << c.type << " " << c.speed;
  }
  // Asking for an unknown type must not create an item for it as a side effect.
  EXPECT_FALSE(d.config->hasItem("device.READONLY-1.BD-R"));

  // Without a reader the writer reads too.
  Detection alone;
  alone.load("");
  alone.detect();
  EXPECT_TRUE(alone.config->canWrite(0, "CD", 1));
}

TEST(WriterDetection, SupportedMediaListsEachDvdTypeOnce) {
  Detection d;
  d.tree.drive("0,1,0", "B", "TWO", "1", EnvironmentTree::kCdWriter);
  d.tree.drive("0,2,0", "C", "THREE", "1", EnvironmentTree::kCdWriter);
  std::string devices = "devices = 0,0,0 " + d.device("cd0") + "; 0,1,0 " + d.device("cd0") +
                        "; 0,2,0 " + d.device("cd0") + "\n";
  // All three drives are CD writers, and their DVD speeds come from the file alone. DVD-R is given
  // for two of them but appears once in the result, and the CD types are left out.
  d.load(devices + "device.VENDORWRITER52X-1.DVD-R = 2\ndevice.BTWO-1.DVD-R = 4\n" +
         "device.CTHREE-1.DVD+RW = 2\n");
  d.detect();
  EXPECT_EQ(d.config->getSupportedMedia().str(), "DVD-R, DVD+RW");

  Detection none;
  none.load("");
  none.detect();
  EXPECT_EQ(none.config->getSupportedMedia().str(), "");
}

// Pages read the table on their own threads while a reload rebuilds it; each read must see one
// whole table, never a vector in the middle of being replaced.
TEST(WriterDetection, TheTableIsReadWholeWhileItIsReplaced) {
  Detection d;
  d.load("");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 1);
  const std::vector<WriterConfig> three(3, d.config->writer(0));
  const std::string prefix = d.prefix(0);
  // The detected table of one writer goes before the reader starts, so every read sees either
  // none or three.
  d.config->setWriters({});
  // These are shared between the two threads, so they are atomic. The reader just counts what goes
  // wrong, and the count is checked once after the join.
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!done) {
      std::vector<WriterConfig> table = d.config->writers();
      if (table.size() != 0 && table.size() != 3) torn++;
      for (const WriterConfig& w : table) {
        if (w.itemPrefix.str() != prefix) torn++;
      }
      // canWrite looks at the table on its own, later than the copy taken above. The table may
      // have become empty in between, so "no writer 0" is a proper answer here and any other
      // message is not.
      try {
        if (d.config->canWrite(0, "CD-R", 1) != true) torn++;
      } catch (const Exception& e) {
        if (e.getMessage().str() != "Internal error: no writer 0") torn++;
      }
      // The text is empty for both tables, since the writer is a CD writer and just DVD types are
      // listed.
      std::string media = d.config->getSupportedMedia().str();
      if (!media.empty()) torn++;
      reads++;
    }
  });
  // The second condition keeps the loop going until the reader has finished 100 rounds. Without it
  // a thread that starts late could pass the test having read next to nothing.
  for (int i = 0; i < 20000 || reads < 100; i++) {
    d.config->setWriters(i % 2 ? three : std::vector<WriterConfig>());
  }
  // Has to come before the join, which would otherwise wait forever for the reader's loop.
  done = true;
  reader.join();
  EXPECT_EQ(torn, 0);
}

TEST(WriterDetection, IdeDrivesAreFoundThroughProcIde) {
  Detection d;
  auto ide = [&](const char* drive, const char* media, const char* driver) {
    std::filesystem::create_directories(d.tree.root() + "/proc/ide/" + drive);
    d.tree.write(std::string("proc/ide/") + drive + "/media", media);
    d.tree.write(std::string("proc/ide/") + drive + "/driver", driver);
  };
  // Of the three, hdc alone qualifies: hda is a disk, and hdd is run by ide-scsi, which presents
  // the drive as a SCSI device, so it belongs to the bus scan.
  ide("hda", "disk\n", "ide-disk version 1.18\n");
  ide("hdc", "cdrom\n", "ide-cdrom version 4.61\n");
  ide("hdd", "cdrom\n", "ide-scsi version 0.93\n");
  d.tree.drive("/dev/hdc", "IDE", "BURNER", "1", EnvironmentTree::kCdWriter);
  // The scan names no address, so the drive that is found can only come from /proc/ide.
  d.tree.data("scanbus.txt", "scsibus0:\n");
  d.load("devices = auto\n");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 1);
  EXPECT_EQ(d.config->writers()[0].devArg.str(), "/dev/hdc");
  EXPECT_EQ(d.config->writers()[0].rawDevice.str(), "/dev/hdc");
  EXPECT_EQ(d.prefix(0), "device.IDEBURNER-1");
}

TEST(WriterDetection, WithoutAWriterTheHintFitsTheKernel) {
  struct Case {
    const char* version;
    const char* help;
  };
  // The same idle IDE drive gives different advice: a 2.4 kernel needs ide-scsi for it, and the
  // hint names the drive found, hdc. For 2.6 that advice is of no use, so the general hint is
  // given.
  const Case cases[] = {
      {"Linux version 2.4.20-8 (gcc) #1\n", "Add \"hdc=ide-scsi\" to your kernel boot parameters!"},
      {"Linux version 2.6.32 (gcc) #1\n",
       "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
       "mode</h3></a>!"},
  };
  for (const Case& c : cases) {
    Detection d;
    std::filesystem::create_directories(d.tree.root() + "/proc/ide/hdc");
    d.tree.write("proc/ide/hdc/media", "cdrom\n");
    d.tree.write("proc/ide/hdc/driver", "ide-cdrom version 4.61\n");
    d.tree.write("proc/version", c.version);
    d.load("devices = none\n");
    try {
      d.detect();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(e.getMessage().str(), "Cannot autodetect a writer.");
      EXPECT_EQ(e.getHelp().str(), c.help);
    }
  }
}

TEST(WriterDetection, TheBusScanTakesAddressesWithTwoCommasUntilAnAtaDevice) {
  Detection d;
  d.tree.drive("0,2,0", "HL", "DVDRAM", "1.0 ", EnvironmentTree::kDvdWriter);
  // The empty slot, the disk and the address with three commas are passed over. The last line
  // would be a valid drive, but it stands after the ATA line, where reading stops.
  d.tree.data("scanbus.txt",
              "scsibus0:\n"
              "\t0,0,0\t  0) 'VENDOR  ' 'WRITER 52X      ' '1.00' Removable CD-ROM\n"
              "\t0,1,0\t  1) *\n"
              "\t0,2,0\t  2) 'HL' 'DVDRAM' '1.0 ' Removable CD-ROM\n"
              "\t0,3,0\t  3) 'X' 'DISK' 'Z' Removable Disk\n"
              "\t1,0,0,0\t100) 'A' 'B' 'C' Removable CD-ROM\n"
              "devname: /dev/hdc ATA something\n"
              "\t2,0,0\t200) 'VENDOR  ' 'WRITER 52X      ' '1.00' Removable CD-ROM\n");
  d.load("devices = auto\n");
  d.detect();
  ASSERT_EQ(d.config->writerCount(), 2);
  EXPECT_EQ(d.config->writers()[0].devArg.str(), "0,0,0");
  EXPECT_EQ(d.config->writers()[0].rawDevice.str(), WriterDetection::scsiDevicePath(0).str());
  EXPECT_EQ(d.config->writers()[1].devArg.str(), "0,2,0");
  // The raw device follows the count of drives found and not the SCSI address: 0,2,0 is the second
  // drive and gets path 1.
  EXPECT_EQ(d.config->writers()[1].rawDevice.str(), WriterDetection::scsiDevicePath(1).str());
}

TEST(WriterDetection, TheTableHoldsTwentyWriters) {
  Detection d;
  std::string devices = "devices =";
  // Two drives more than the table holds, each with a model of its own, so none is numbered as a
  // second copy of another.
  for (int i = 0; i < 22; i++) {
    std::string address = "0," + std::to_string(i) + ",0";
    d.tree.drive(address, "V", "M" + std::to_string(i), "1", EnvironmentTree::kCdWriter);
    devices += " " + address + " " + d.device("cd0") + ";";
  }
  d.load(devices + "\n");
  d.detect();
  EXPECT_EQ(d.config->writerCount(), Config::kMaxWriters);
  // The drive does answer at this address, so the -1 comes from the full table, which the first
  // detection left in the configuration.
  EXPECT_EQ(d.detector().probeWriter("0,21,0", d.device("cd0")), -1);
}

TEST(WriterDetection, UnreadableMountTableEndsTheDetection) {
  Detection d;
  std::filesystem::remove(d.tree.root() + "/proc/mounts");
  d.load("");
  // Without the mount table nobody can tell whether a drive is in use, so the detection gives up
  // instead of taking the drives for unmounted.
  EXPECT_EQ(test::thrownBy([&] { d.detect(); }), "Cannot open " + d.tree.root() + "/proc/mounts");
}

TEST(WriterDetection, DevicesListForms) {
  struct Case {
    const char* text;
    std::vector<std::pair<std::string, std::string>> pairs;
  };
  // Semicolons, brackets and a comma standing alone merely separate, and the words are then taken
  // in pairs of address and device. An address left without a device at the end is dropped, and a
  // text of nothing but separators gives an empty list.
  const Case cases[] = {
      {"0,0,0 /dev/scd0; 1,0,0 /dev/scd1", {{"0,0,0", "/dev/scd0"}, {"1,0,0", "/dev/scd1"}}},
      {"(0,0,0) /dev/scd0 (1,0,0) /dev/scd1", {{"0,0,0", "/dev/scd0"}, {"1,0,0", "/dev/scd1"}}},
      {"/dev/hdc /dev/hdc", {{"/dev/hdc", "/dev/hdc"}}},
      {"0,0,0 /dev/scd0; 1,0,0", {{"0,0,0", "/dev/scd0"}}},
      {", 0,0,0 /dev/x", {{"0,0,0", "/dev/x"}}},
      {"", {}},
      {" ; ( ) ", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& [address, device] : WriterDetection::parseDevices(c.text)) {
      got.emplace_back(address.str(), device.str());
    }
    EXPECT_EQ(got, c.pairs) << c.text;
  }
}

TEST(WriterDetection, BaseKeysLeaveOutTheRevisionBlanksAndEquals) {
  struct Case {
    const char* ident;
    const char* key;
  };
  // The revision is what follows the last blank. "A=B C\tD 1" loses "1" and then the blank, the
  // tab and the equals sign, which leaves ABCD. With no blank, or with one at the very start,
  // there is no revision to cut and the word stays whole. The count per model is not part of this
  // key.
  const Case cases[] = {
      {"VENDOR WRITER 52X 1.00", "device.VENDORWRITER52X"},
      {"ONEWORD", "device.ONEWORD"},
      {" LEADING", "device.LEADING"},
      {"A=B C\tD 1", "device.ABCD"},
      {"", "device."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WriterDetection::baseKey(c.ident).str(), c.key) << c.ident;
  }
}

}  // namespace
}  // namespace vz
