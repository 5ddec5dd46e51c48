// The drive simulator seen from outside, as the daemon sees it: the lines it prints for bus scan,
// inquiry, capabilities, TOC, ATIP and multi-session offsets, what it keeps of a write, blanking,
// the faults a test can set, DVD writing through the real mkisofs, copies, and the verifier.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "Patterned.h"
#include "ToolRun.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

// The tests run the simulator's programs as child processes and judge them by exit status, printed
// lines and the medium image kept in the state directory. Each test gets a fixture with its own
// temporary directory, so the drives start fresh, while the runs inside one test share that
// directory and build on each other's media and faults. Most tests go through the fixture's run
// helper, which sets the environment, keeps the result and replaces the collected output lines. A
// check on those lines therefore belongs right after the run it is about. Tests that need the real
// mkisofs are skipped when it is not at this path.
constexpr char kMkisofs[] = "/usr/bin/mkisofs";

// Lines of both output streams; carriage returns end lines too, as progress lines use them.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      // Empty lines are dropped, so "a\r\n\nb" gives just "a" and "b", and a position in the
      // result does not count blank lines of the output.
      if (!line.empty()) lines.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Text that ends without a line end still yields its last line, for example the output of a
  // program that was killed.
  if (!line.empty()) lines.push_back(line);
  return lines;
}

// Matches a part anywhere in a line, case and spacing included. Many callers rely on a trailing
// space in the part to keep a longer word from matching, so those spaces must not be trimmed.
bool hasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

class DrivesimTest : public ::testing::Test {
 protected:
  // A tool that fails part way stops reading its input; that must not end the test.
  void SetUp() override { signal(SIGPIPE, SIG_IGN); }

  // Runs one of the simulator's names with the state directory of this test.
  ToolResult run(const std::string& name, std::vector<std::string> args,
                 const std::string& input = "", std::vector<std::string> env = {}) {
    // The program's path goes in front of the caller's arguments, as its first element is what
    // gets started.
    args.insert(args.begin(), toolPath(name));
    // The defaults go before the caller's entries, so that a test can pass its own DRIVESIM_SPEED
    // and have the later entry win; the timing tests depend on this. Speed 0 makes the simulated
    // drive work without waiting.
    env.insert(env.begin(), {"DRIVESIM_DIR=" + state_, "DRIVESIM_SPEED=0"});
    if (!flavour_.empty()) env.push_back("DRIVESIM_FLAVOUR=" + flavour_);
    // A sanitizer report must not pass for an ordinary failure status.
    env.push_back("ASAN_OPTIONS=exitcode=134");
    // The undefined behaviour sanitizer by default reports and goes on; halt_on_error makes it
    // stop with the same status 134 that OddArgumentsNeverCrash looks for.
    env.push_back("UBSAN_OPTIONS=exitcode=134:halt_on_error=1");
    ToolResult r = runTool(args, input, env);
    // The newline between the streams keeps an unfinished last line of standard output from
    // joining the first line of standard error. Standard output comes first here whatever the real
    // order was, so the lines do not tell which stream printed earlier.
    lines_ = linesOf(r.out + "\n" + r.err);
    return r;
  }
  ToolResult cdrecord(std::vector<std::string> args, const std::string& input = "") {
    return run("cdrecord-dummy", std::move(args), input);
  }
  // Writes `data` as one data track from standard input, the way the daemon streams an image.
  ToolResult writeTrack(const std::string& dev, const std::string& data, bool multi,
                        bool dummy = false) {
    // Rounds up to whole sectors of 2048 bytes: 4 bytes give (4 + 2047) / 2048 = 1 sector, and
    // 3146729 bytes give 1537. The size is announced before the data, as a stream from standard
    // input does not tell its own length.
    long sectors = static_cast<long>((data.size() + 2047) / 2048);
    std::vector<std::string> args{"dev=" + dev, "-tao", "driveropts=burnfree"};
    if (dummy) args.push_back("-dummy");
    args.push_back("gracetime=2");
    // With -multi the disc stays open for another session; without it the disc is closed and a
    // later writeTrack fails.
    if (multi) args.push_back("-multi");
    for (const char* a : {"speed=8", "-v"}) args.push_back(a);
    args.push_back("tsize=" + std::to_string(sectors) + "s");
    for (const char* a : {"-waiti", "-data", "-"}) args.push_back(a);
    return cdrecord(args, data);
  }
  // The image holds the medium's sectors from address 0 on, so the byte offset of a sector is its
  // address times 2048. The tests use this to look up what was really kept.
  std::string image(int drive) const {
    return state_ + "/drive" + std::to_string(drive) + "/medium.img";
  }
  // Gives the first output line, such as "0,11700": the start of the last session and the next
  // writable address. A failing run, expected for a blank or closed disc, gives an empty string.
  // It also replaces lines_, so check the lines of an earlier run before calling it.
  std::string msinfo(const std::string& dev) {
    ToolResult r = cdrecord({"dev=" + dev, "-msinfo"});
    return r.status == 0 ? r.outLines().at(0) : "";
  }
  // Replaces lines_ as well. On a fresh state directory it is enough to make the simulator set up
  // its drives.
  std::vector<std::string> statusLines() { return run("drivesim", {"status"}).outLines(); }

  TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it: members are constructed in the
  // order of their declaration.
  std::string state_ = tmp_ / "state";
  // Output of the latest run only, standard output before standard error.
  std::vector<std::string> lines_;
  // DRIVESIM_FLAVOUR for the runs; empty leaves the default.
  std::string flavour_;
};

TEST_F(DrivesimTest, SetUpCreatesThreeDrivesAndAReaderDisc) {
  std::vector<std::string> status = statusLines();
  ASSERT_EQ(status.size(), 3u);
  // For each drive: the start of its status line, its model, and the media it writes. The space
  // that ends the third text marks the end of the list; without it the CD writer's list would also
  // match the longer list of the DVD writer.
  const char* expected[][3] = {
      {"0 0,0,0 ", "CDRW-8432", "writes=CD-R,CD-RW "},
      {"1 0,1,0 ", "DVDRW-1680", "writes=CD-R,CD-RW,DVD-R,DVD-RW,DVD+R,DVD+RW "},
      {"2 1,0,0 ", "DVDROM-16", "writes=- "}};
  for (size_t i = 0; i < 3; ++i) {
    // Searching backwards from position 0 can only match at the start of the line, so this is a
    // test for a prefix.
    EXPECT_EQ(status[i].rfind(expected[i][0], 0), 0u) << status[i];
    EXPECT_NE(status[i].find(std::string("'VIRTUAL ") + expected[i][1] + " 1.0'"),
              std::string::npos);
    EXPECT_NE(status[i].find(expected[i][2]), std::string::npos) << status[i];
  }
  EXPECT_NE(status[0].find("tray=closed medium=blank"), std::string::npos) << status[0];
  EXPECT_NE(status[0].find("autoload=on"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(state_ + "/drive2"));
  // The reader's disc is a real ISO 9660 volume, so it can be copied and compared.
  ToolResult r = run("Ziruruzuv-dummy", {"-readISOHeader", "0", "/dev/scd2"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(lines_, "preparer ID = drivesim"));
  // The reader's disc takes no further session, so there are no offsets to report.
  EXPECT_EQ(msinfo("/dev/scd2"), "");
  ASSERT_EQ(cdrecord({"dev=/dev/sr2", "-toc"}).status, 0);
  EXPECT_TRUE(hasLine(lines_, "track:   1 lba:         0"));
}

// Without mkisofs the simulator writes the reader's disc itself; the verifier reads that one too.
TEST_F(DrivesimTest, ReaderDiscWrittenWithoutMkisofsVerifies) {
  // The first run creates the drives and their discs, so the unusable PATH has to be given here.
  // The later runs use the ordinary PATH but find the disc already made in the state directory.
  ToolResult r =
      run("Ziruruzuv-dummy", {"-readISOHeader", "0", "/dev/scd2"}, "", {"PATH=/nonexistent"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(hasLine(lines_, "preparer ID = drivesim"));
  std::string tree = tmp_ / "tree";
  writeFile(tree + "/HELLO.TXT", "Hello from the virtual reader.\n");
  r = run("Ziruruzuv-dummy", {tree, "1,0,0"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Only the last character before the newline changes and the length stays the same, so the
  // verifier has to compare contents to notice. "Hello from the virtual reader" is 29 characters
  // long, which puts the changed one at offset 29, counted from 0.
  writeFile(tree + "/HELLO.TXT", "Hello from the virtual reader!\n");
  r = run("Ziruruzuv-dummy", {tree, "1,0,0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(lines_, "error: HELLO.TXT differs at byte 29")) << r.out;
}

TEST_F(DrivesimTest, BusScanInquiryAndCapabilities) {
  ToolResult scan = cdrecord({"-scanbus"});
  ASSERT_EQ(scan.status, 0);
  // What detection takes from the scan: the address at the start of each CD-ROM line.
  std::vector<std::string> addresses;
  for (const std::string& line : lines_) {
    if (line.find("CD-ROM") == std::string::npos) continue;
    size_t start = line.find_first_not_of(" \t");
    // Takes the run of digits and commas from the first non-blank character on, so a line that
    // starts with a tab and "0,1,0" followed by more text gives "0,1,0".
    addresses.push_back(line.substr(start, line.find_first_not_of("0123456789,", start) - start));
  }
  EXPECT_EQ(addresses, (std::vector<std::string>{"0,0,0", "0,1,0", "1,0,0"}));
  // cdrtools start a bus scan with their version line; wodim does not.
  EXPECT_FALSE(hasLine(lines_, "Copyright"));
  // The flavour stays set for all later runs of the test, so it is cleared once the cdrtools
  // output has been checked.
  flavour_ = "cdrecord";
  ASSERT_EQ(cdrecord({"-scanbus"}).status, 0);
  EXPECT_TRUE(hasLine(lines_, "Copyright"));
  flavour_.clear();

  // The inquiry spells its model field as the tool it plays does.
  struct Flavour {
    const char* name;
    const char* model;
  };
  // The empty name leaves DRIVESIM_FLAVOUR unset and expects the same spelling as "wodim", which
  // pins wodim as the default. The model is padded to 16 characters, the vendor to 8 and the
  // revision to 4, the fixed widths of SCSI inquiry data.
  for (const Flavour& f : {Flavour{"", "Identification : 'DVDRW-1680      '"},
                           Flavour{"wodim", "Identification : 'DVDRW-1680      '"},
                           Flavour{"cdrecord", "Identifikation : 'DVDRW-1680      '"}}) {
    flavour_ = f.name;
    ASSERT_EQ(cdrecord({"dev=0,1,0", "-inq"}).status, 0);
    EXPECT_TRUE(hasLine(lines_, "Vendor_info    : 'VIRTUAL '"));
    EXPECT_TRUE(hasLine(lines_, f.model)) << f.name;
    EXPECT_TRUE(hasLine(lines_, "Revision       : '1.0 '"));
  }
  flavour_.clear();

  struct Case {
    std::string dev;
    bool cdr, cdrw, readDvd, dvdr, plus;
  };
  // The three drives are addressed in different ways on purpose: by bus address, as /dev/scd and
  // as /dev/sr.
  for (const Case& c : {Case{"0,0,0", true, true, false, false, false},
                        Case{"/dev/scd1", true, true, true, true, true},
                        Case{"/dev/sr2", false, false, true, false, false}}) {
    SCOPED_TRACE(c.dev);
    ASSERT_EQ(cdrecord({"dev=" + c.dev, "-prcap"}).status, 0);
    // The space after "CD-R" matters: without it the CD-RW line would satisfy this check too. The
    // same holds for "DVD-R " below, which must not match DVD-RW or DVD-RAM.
    EXPECT_EQ(hasLine(lines_, "Does write CD-R "), c.cdr);
    EXPECT_EQ(hasLine(lines_, "Does write CD-RW"), c.cdrw);
    EXPECT_EQ(hasLine(lines_, "Does read DVD"), c.readDvd);
    EXPECT_EQ(hasLine(lines_, "Does write DVD-R "), c.dvdr);
    EXPECT_EQ(hasLine(lines_, "DVD+"), c.plus);
    EXPECT_FALSE(hasLine(lines_, "Does write DVD-RAM "));
  }
  ToolResult version = cdrecord({"-version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_TRUE(hasLine(lines_, "Copyright"));
  // wodim's version lines, in their order.
  EXPECT_EQ(
      lines_.size() >= 4 ? std::vector<std::string>(lines_.begin(), lines_.begin() + 3) : lines_,
      (std::vector<std::string>{
          "Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd ",
          "Wodim 1.1.11", "Copyright (C) 2006 Cdrkit suite contributors"}));
  flavour_ = "cdrecord";
  cdrecord({"-version"});
  EXPECT_EQ(lines_.front(),
            "Cdrecord-dummy 2.01.01a03 (drivesim) Copyright (C) 2026 the Vedizodez developers");
  flavour_.clear();
  cdrecord({"-help"});
  EXPECT_TRUE(hasLine(lines_, "gracetime=#"));
  EXPECT_TRUE(hasLine(lines_, "-tao"));
}

TEST_F(DrivesimTest, TocAtipAndMsinfoOfBlankAndWrittenMedia) {
  // Only the absence of track lines is checked for a blank disc, not the exit status.
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_FALSE(hasLine(lines_, "track:"));
  EXPECT_EQ(msinfo("0,0,0"), "");
  ASSERT_EQ(run("drivesim", {"insert", "0", "CD-RW"}).status, 0);
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-atip"}).status, 0);
  EXPECT_TRUE(hasLine(lines_, "Is erasable"));
  EXPECT_TRUE(hasLine(lines_, "Manuf. index:"));
  ASSERT_EQ(run("drivesim", {"insert", "0", "CD-R"}).status, 0);
  cdrecord({"dev=0,0,0", "-atip"});
  EXPECT_TRUE(hasLine(lines_, "Is not erasable"));

  // Written with multi set, as msinfo below gives offsets only while the disc is still open.
  ASSERT_EQ(writeTrack("0,0,0", patterned(300 * 2048, 1), true).status, 0);
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(hasLine(lines_, "track:   1 lba:         0"));
  EXPECT_TRUE(hasLine(lines_, "Driver flags   : MMC-3 SWABAUDIO BURNFREE"));
  // The last session starts at 0, and the next one can start at 300 sectors of data + 11400 =
  // 11700.
  EXPECT_EQ(msinfo("0,0,0"), "0,11700");
}

TEST_F(DrivesimTest, DataTrackFromStandardInputKeepsExactlyItsBytes) {
  // The 1001 extra bytes make the last sector a partial one: 3146729 bytes are 1536 full sectors
  // and a rest, sent as tsize=1537s. This brings the padding at the end of the track into the
  // test.
  std::string data = patterned(3 * 1024 * 1024 + 1001, 2);
  ToolResult r = writeTrack("0,0,0", data, false);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line :
       {"Blocks total: 359849 Blocks current: 359849 Blocks remaining: ",
        "Starting to write CD/DVD at speed ", "in real TAO mode for single session",
        "Track 01:    3 of    3 MB written (fifo 100%)", "Fixating...",
        "Fixating time:", "Track 01: data     3 MB"}) {
    EXPECT_TRUE(hasLine(lines_, line)) << line;
  }
  // The daemon adds a track's size to the finished megabytes on each line that reaches it.
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& l) { return l.find(" 3 of    3 MB") != l.npos; }),
            1);
  std::string written = readFile(image(0));
  // The image may be longer than the data because the last sector is filled up. The checks below
  // want the data unchanged at the start and nothing but zero bytes after it.
  ASSERT_GE(written.size(), data.size());
  EXPECT_TRUE(written.compare(0, data.size(), data) == 0);
  EXPECT_EQ(written.find_first_not_of('\0', data.size()), std::string::npos);
  // A closed disc takes no further session.
  EXPECT_EQ(msinfo("0,0,0"), "");
  EXPECT_NE(writeTrack("0,0,0", "more", true).status, 0);
}

TEST_F(DrivesimTest, MultiSessionOffsetsFollowEachSession) {
  ASSERT_EQ(writeTrack("/dev/scd1", patterned(1000 * 2048, 3), true).status, 0);
  // 1000 sectors + 11400 = 12400 for the next session.
  EXPECT_EQ(msinfo("/dev/scd1"), "0,12400");
  std::string second = patterned(500 * 2048, 4);
  ASSERT_EQ(writeTrack("/dev/scd1", second, true).status, 0);
  // The second session starts at 12400 and ends at 12900; the gap after it is 6900 sectors,
  // shorter than the 11400 after the first, which gives 19800.
  EXPECT_EQ(msinfo("/dev/scd1"), "12400,19800");
  cdrecord({"dev=/dev/scd1", "-toc"});
  EXPECT_TRUE(hasLine(lines_, "track:   2 lba:     12400"));
  std::string written = readFile(image(1));
  ASSERT_GE(written.size(), 12400u * 2048 + second.size());
  // The second session lies at its own address in the image, at byte 12400 * 2048 = 25395200, so
  // the gap between the sessions takes up room in the file too.
  EXPECT_TRUE(written.compare(12400u * 2048, second.size(), second) == 0);
}

TEST_F(DrivesimTest, DummyWriteLeavesTheMediumBlank) {
  ToolResult r = writeTrack("0,0,0", patterned(200 * 2048, 5), false, true);
  ASSERT_EQ(r.status, 0);
  EXPECT_TRUE(hasLine(lines_, "in dummy TAO mode"));
  EXPECT_TRUE(hasLine(lines_, "Fixating..."));
  // The dummy run prints the same stages as a real write, fixating included, so only the image and
  // the TOC show that nothing was kept.
  EXPECT_EQ(fs::file_size(image(0)), 0u);
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_FALSE(hasLine(lines_, "track:"));
}

TEST_F(DrivesimTest, BlankingEmptiesOnlyErasableMedia) {
  ASSERT_EQ(run("drivesim", {"insert", "0", "CD-RW"}).status, 0);
  // This write closes the disc. The write after blanking can therefore succeed only if blanking
  // really reopened the medium.
  ASSERT_EQ(writeTrack("0,0,0", patterned(100 * 2048, 6), false).status, 0);
  ToolResult r = cdrecord({"dev=0,0,0", "blank=fast", "gracetime=2", "speed=4", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_FALSE(hasLine(lines_, "track:"));
  ASSERT_EQ(writeTrack("0,0,0", patterned(100 * 2048, 7), true).status, 0);

  // A CD-R that already holds a track, so that the TOC can show afterwards that the refused
  // blanking left the contents alone.
  ASSERT_EQ(run("drivesim", {"insert", "0", "CD-R", "--written"}).status, 0);
  r = cdrecord({"dev=0,0,0", "blank=all", "-v"});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(hasLine(lines_, "(cannot write medium - incompatible format)"));
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(hasLine(lines_, "track:"));
}

TEST_F(DrivesimTest, TrayAndMediumFaultsShowInTheUnitReadyTrace) {
  // With autoload on, the drive would supply a medium by itself and the missing-medium answers
  // below could not be seen.
  ASSERT_EQ(run("drivesim", {"autoload", "0", "off"}).status, 0);
  struct Case {
    std::vector<std::string> setup;
    std::string sense;
  };
  // Sense code 0x3A means that no medium is present; qualifier 0x01 stands for a closed tray and
  // 0x02 for an open one. The inquiry itself still succeeds, as it needs no medium, and the
  // all-zero CDB in the trace is the test unit ready command.
  for (const Case& c : {Case{{"fault", "0", "nomedium"}, "Sense Code: 0x3A Qual 0x01"},
                        Case{{"eject", "0"}, "Sense Code: 0x3A Qual 0x02"}}) {
    ASSERT_EQ(run("drivesim", c.setup).status, 0);
    ToolResult r = cdrecord({"dev=0,0,0", "-inq", "-V"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(hasLine(lines_, c.sense)) << c.sense;
    EXPECT_TRUE(hasLine(lines_, "CDB:  00 00 00 00 00 00"));
    // A fault stays in the state directory until it is changed, so it is cleared before the next
    // case.
    ASSERT_EQ(run("drivesim", {"fault", "0", "none"}).status, 0);
  }
  // Closing the tray with autoload brings a fresh blank medium.
  ASSERT_EQ(run("drivesim", {"autoload", "0", "on"}).status, 0);
  // The last case above left the tray open; this closes it again.
  ASSERT_EQ(cdrecord({"dev=0,0,0", "-load"}).status, 0);
  cdrecord({"dev=0,0,0", "-inq", "-V"});
  EXPECT_FALSE(hasLine(lines_, "Sense Code:"));
  EXPECT_TRUE(hasLine(lines_, "cmd finished"));

  ASSERT_EQ(run("drivesim", {"fault", "0", "nodevice"}).status, 0);
  EXPECT_NE(cdrecord({"dev=0,0,0", "-inq", "-V"}).status, 0);
  EXPECT_TRUE(hasLine(lines_, "No such device"));
}

TEST_F(DrivesimTest, WriteFaultsFailTheWrite) {
  std::string data = patterned(4 * 1024 * 1024, 8);
  // The number is the percentage of the track at which the fault strikes: 40% of 4 MB is 1.6 MB,
  // so the progress line for 1 MB must appear and the one for 2 MB must not.
  ASSERT_EQ(run("drivesim", {"fault", "0", "writeerror", "40"}).status, 0);
  ToolResult r = writeTrack("0,0,0", data, true);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(hasLine(lines_, "Sense Code: 0x0C Qual 0x00 (write error)"));
  EXPECT_FALSE(hasLine(lines_, "Fixating..."));
  EXPECT_TRUE(hasLine(lines_, "Track 01:    1 of    4 MB written"));
  EXPECT_FALSE(hasLine(lines_, "Track 01:    2 of    4 MB written"));

  // A fresh medium replaces the one the failed write has used, so that the empty image checked
  // below can only be due to the next fault.
  ASSERT_EQ(run("drivesim", {"insert", "0", "auto"}).status, 0);
  ASSERT_EQ(run("drivesim", {"fault", "0", "pca"}).status, 0);
  r = writeTrack("0,0,0", data, true);
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(hasLine(lines_, "(power calibration area error)"));
  // Calibration comes before any data, so the medium is still untouched.
  EXPECT_EQ(fs::file_size(image(0)), 0u);

  ASSERT_EQ(run("drivesim", {"fault", "0", "written"}).status, 0);
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(hasLine(lines_, "track:   1 lba:"));

  // A drive lost half way: the transport errors the daemon counts, then failure.
  ASSERT_EQ(run("drivesim", {"insert", "0", "auto"}).status, 0);
  ASSERT_EQ(run("drivesim", {"fault", "0", "nodevice", "50"}).status, 0);
  r = writeTrack("0,0,0", data, true);
  EXPECT_NE(r.status, 0);
  int transportErrors = 0;
  for (const std::string& line : lines_) {
    // Both texts have to be in the same line to count as one transport error.
    if (line.find("No such device or address.") != line.npos &&
        line.find("Cannot send SCSI cmd via ioctl") != line.npos) {
      ++transportErrors;
    }
  }
  EXPECT_GE(transportErrors, 12);

  // growisofs reports its write errors in its own way.
  ASSERT_EQ(run("drivesim", {"fault", "1", "writeerror", "10"}).status, 0);
  writeFile(tmp_ / "image.iso", data);
  r = run("growisofs-dummy", {"-Z", "/dev/scd1=" + (tmp_ / "image.iso")});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(lines_, ":-[ WRITE@LBA="));
  EXPECT_TRUE(hasLine(lines_, ":-( write failed"));
}

TEST_F(DrivesimTest, DataTrackFilesFollowEachOtherWithTheirPadding) {
  // The 5 extra bytes make the first file end in a partial sector, so it takes 101 sectors and the
  // second track has to start on a sector boundary after the padding: 101 + 64 = 165.
  std::string first = patterned(100 * 2048 + 5, 14), second = patterned(30 * 2048, 15);
  writeFile(tmp_ / "one.iso", first);
  writeFile(tmp_ / "two.iso", second);
  ToolResult r = cdrecord({"dev=0,0,0", "-multi", "speed=8", "-v", "-data", "padsize=64s",
                           tmp_ / "one.iso", tmp_ / "two.iso"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(lines_, "Track 02: data "));
  cdrecord({"dev=0,0,0", "-toc"});
  // 101 sectors of data and 64 of padding before the second track.
  EXPECT_TRUE(hasLine(lines_, "track:   2 lba:       165"));
  std::string disc = readFile(image(0));
  ASSERT_GE(disc.size(), 165u * 2048 + second.size());
  EXPECT_TRUE(disc.compare(0, first.size(), first) == 0);
  EXPECT_TRUE(disc.compare(165u * 2048, second.size(), second) == 0);
  // The next session's address is 165 + 30 + 11400 = 11595; the padding after the last track is
  // not part of this sum.
  EXPECT_EQ(msinfo("0,0,0"), "0," + std::to_string(165 + 30 + 11400));
}

TEST_F(DrivesimTest, HangingDriveStaysSilent) {
  ASSERT_EQ(statusLines().size(), 3u);
  ASSERT_EQ(run("drivesim", {"fault", "0", "hang", "50"}).status, 0);
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  // The program is started by hand, as run() returns only when the program has ended, and this one
  // does not end by itself.
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    // Set in the child after the fork, so the environment of the test process stays as it was.
    setenv("DRIVESIM_DIR", state_.c_str(), 1);
    setenv("DRIVESIM_SPEED", "0", 1);
    std::string path = toolPath("cdrecord-dummy");
    execl(path.c_str(), path.c_str(), "dev=0,0,0", "-v", "tsize=1000s", "-data", "/dev/null",
          static_cast<char*>(nullptr));
    // Reached only if the program could not be started. _exit leaves without running the exit
    // handlers or flushing the buffers copied from the test process.
    _exit(127);
  }
  // The parent's copy of the write end must go, or reading the pipe to its end below would never
  // finish.
  close(out[1]);
  // The write has begun once its first line is out, however long the start took; from then on
  // the drive stays silent and the program does not end.
  std::string text;
  // The deadline bounds the wait if the first line never comes; the checks at the end then report
  // it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find("Starting to write") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    // A timeout or an interrupted call goes back to the loop condition, so the deadline is looked
    // at again at least every 100 ms or so.
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = read(out[0], buf, sizeof buf);
    // End of file means the program has ended already; the waitpid check below then fails.
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  int status = 0;
  // With WNOHANG, waitpid gives 0 as long as the child is still running, and the child's pid once
  // it has ended.
  EXPECT_EQ(waitpid(pid, &status, WNOHANG), 0) << "the hanging write ended";
  kill(pid, SIGKILL);
  // Collects the killed child, so that no zombie is left; its end also closes its side of the pipe
  // before the rest is drained.
  waitpid(pid, &status, 0);
  std::vector<std::string> lines = linesOf(text + drain(out[0]));
  close(out[0]);
  EXPECT_TRUE(hasLine(lines, "Starting to write"));
  EXPECT_FALSE(hasLine(lines, "Fixating"));
}

TEST_F(DrivesimTest, GrowisofsWritesATreeThroughMkisofsAndTheVerifierChecksIt) {
  if (!fs::exists(kMkisofs)) GTEST_SKIP() << "mkisofs is not installed";
  std::string tree = tmp_ / "tree";
  writeFile(tree + "/readme.txt", "hello\n");
  writeFile(tree + "/data/big.bin", patterned(2 * 1024 * 1024 + 77, 9));
  writeFile(tree + "/data/A Long Mixed Case Name.txt", "names\n");
  std::vector<std::string> mkisofsEnv{std::string("MKISOFS=") + kMkisofs};
  // No image is named after the device, so the options growisofs does not take itself and the tree
  // go on to mkisofs. The -p text comes back as the preparer ID read from the disc below.
  ToolResult r = run("growisofs-dummy",
                     {"-Z", "/dev/scd1", "-use-the-force-luke=notray", "-speed=4", "-r", "-J", "-p",
                      "prepared here", tree},
                     "", mkisofsEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(lines_, "extents written"));
  EXPECT_FALSE(hasLine(lines_, "reloading tray"));
  run("Ziruruzuv-dummy", {"-readISOHeader", "0", "/dev/scd1"});
  EXPECT_TRUE(hasLine(lines_, "preparer ID = prepared here"));

  r = run("Ziruruzuv-dummy", {"maxSpeed=16", tree, "/dev/scd1"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(hasLine(lines_, "2 MB, "));
  EXPECT_FALSE(hasLine(lines_, "error:"));

  // A second session through -M keeps the first session's files and adds the new one.
  writeFile(tree + "/later.txt", "added\n");
  r = run("growisofs-dummy", {"-M", "/dev/scd1", "-use-the-force-luke=notray", "-r", "-J", tree},
          "", mkisofsEnv);
  ASSERT_EQ(r.status, 0) << r.err;
  // The mkisofs command line carries the multi-session offsets in -C; the first number is 0
  // because the last session on the disc starts there.
  EXPECT_TRUE(hasLine(lines_, " -C 0,"));
  r = run("Ziruruzuv-dummy", {tree, "/dev/scd1"});
  EXPECT_EQ(r.status, 0) << r.out;

  // One changed byte in a file on the disc is found and named.
  std::string disc = readFile(image(1));
  std::string big = readFile(tree + "/data/big.bin");
  // Finds the file on the disc by its first 4096 bytes. Should the image hold several copies,
  // searching from the end picks the last one, the one that belongs to the newest session.
  size_t at = disc.rfind(big.substr(0, 4096));
  ASSERT_NE(at, std::string::npos);
  // Flipping one bit always changes the byte. The file's sectors lie in one piece, so offset
  // 1000000 from its start is also the offset the verifier has to name.
  disc[at + 1000000] ^= 0x20;
  writeFile(image(1), disc);
  r = run("Ziruruzuv-dummy", {tree, "/dev/scd1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(lines_, "error: data/big.bin differs at byte 1000000")) << r.out;
}

TEST_F(DrivesimTest, VerifierFollowsDirectoriesMovedForDepth) {
  if (!fs::exists(kMkisofs)) GTEST_SKIP() << "mkisofs is not installed";
  // Deeper than eight levels, mkisofs moves directories aside and leaves a link in their place.
  std::string tree = tmp_ / "deep", path = tree;
  for (int level = 1; level <= 11; ++level) path += "/level" + std::to_string(level);
  writeFile(path + "/bottom.txt", patterned(5000, 16));
  writeFile(tree + "/top.txt", "top\n");
  // The -r option adds the Rock Ridge records in which the links to the moved directories are
  // kept.
  ToolResult r = run("growisofs-dummy", {"-Z", "/dev/scd1", "-r", tree}, "",
                     {std::string("MKISOFS=") + kMkisofs});
  ASSERT_EQ(r.status, 0) << r.err;
  r = run("Ziruruzuv-dummy", {tree, "/dev/scd1"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Same length, other contents: the verifier must really have read the moved file, and must
  // report it under its original path.
  writeFile(path + "/bottom.txt", patterned(5000, 17));
  r = run("Ziruruzuv-dummy", {tree, "/dev/scd1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(lines_, "level11/bottom.txt differs at byte")) << r.out;
}

TEST_F(DrivesimTest, GrowisofsImageDryRunAndBlankingWithZeros) {
  std::string iso = patterned(3 * 1024 * 1024, 10);
  writeFile(tmp_ / "image.iso", iso);
  // A dry run has to leave the image empty, so the real write that follows still starts on a blank
  // medium.
  ToolResult r = run("growisofs-dummy", {"-Z", "/dev/scd1=" + (tmp_ / "image.iso"), "-dry-run"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(fs::file_size(image(1)), 0u);
  r = run("growisofs-dummy",
          {"-Z", "/dev/scd1=" + (tmp_ / "image.iso"), "-use-the-force-luke=notray", "-speed=2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(lines_, "3145728/3145728 (100.0%)"));
  EXPECT_TRUE(readFile(image(1)) == iso);
  r = run("Ziruruzuv-dummy", {tmp_ / "image.iso", "/dev/scd1"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Read at 1x, 3 MB take 20.5 simulated seconds; twenty times faster that is about 1 s.
  auto start = std::chrono::steady_clock::now();
  r = run("Ziruruzuv-dummy", {"maxSpeed=1", tmp_ / "image.iso", "/dev/scd1"}, "",
          {"DRIVESIM_SPEED=20"});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(r.status, 0) << r.out;
  // 3145728 bytes in 20.48 simulated seconds are 153600 bytes a second; divided by 20 that is 1.02
  // s. The lower bound leaves a little room for rounding, the upper one much more for a slow
  // machine.
  EXPECT_GE(seconds, 0.9);
  EXPECT_LT(seconds, 10.0);
  EXPECT_TRUE(hasLine(lines_, "3 MB, 100")) << r.out;

  // Writing /dev/zero over the disc counts as blanking: the image that held 3 MB is empty
  // afterwards rather than full of zeros.
  r = run("growisofs-dummy", {"-Z", "/dev/scd1=/dev/zero", "-use-the-force-luke"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(fs::file_size(image(1)), 0u);
  r = run("dvd+rw-format-dummy", {"-force", "/dev/scd1"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("* formatting 0.0%"), std::string::npos);
  // The raw output is checked, as linesOf would drop the final newline. The size test comes first
  // because the subtraction is unsigned and would wrap around for a shorter output.
  EXPECT_TRUE(r.out.size() > 7 && r.out.compare(r.out.size() - 7, 7, "100.0%\n") == 0) << r.out;
  // A CD writer has no DVD to offer.
  r = run("growisofs-dummy", {"-Z", "/dev/scd0=" + (tmp_ / "image.iso")});
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(hasLine(lines_, ":-( "));
}

// dvd+rw-mediainfo-dummy prints the lines the daemon takes the type and the blank state from, in
// the real program's layout, and stops at a CD as the real one does.
TEST_F(DrivesimTest, MediainfoReportsTheMediumInTheRealLayout) {
  const struct {
    std::vector<std::string> insert;  // drivesim insert arguments for drive 1; empty: eject
    int status;
    std::vector<std::string> lines;  // each one must appear
  } cases[] = {
      {{"DVD+RW"},
       0,
       {" Mounted Media:         1Ah, DVD+RW", " Disc status:           blank",
        " Track State:           blank"}},
      {{"DVD-R", "--written"},
       0,
       {" Mounted Media:         11h, DVD-R Sequential", " Disc status:           complete",
        " Track State:           complete"}},
      {{"DVD+R_DL"}, 0, {" Mounted Media:         2Bh, DVD+R Double Layer"}},
      {{"DVD-RW"}, 0, {" Mounted Media:         14h, DVD-RW Sequential"}},
      {{"DVD-RAM"}, 0, {" Mounted Media:         12h, DVD-RAM"}},
      {{"CD-RW"},
       1,
       {" Mounted Media:         Ah, CD-RW", ":-( non-DVD media mounted, exiting..."}},
      {{}, 1, {":-( no media mounted, exiting..."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert.empty() ? "empty" : c.insert[0]);
    if (c.insert.empty()) {
      // An empty tray stays empty only without autoload.
      ASSERT_EQ(run("drivesim", {"autoload", "1", "off"}).status, 0);
      // The drive stays empty with autoload off after this case, the last one; the insert after
      // the loop brings the next disc.
      ASSERT_EQ(run("drivesim", {"eject", "1"}).status, 0);
    } else {
      std::vector<std::string> args{"insert", "1"};
      args.insert(args.end(), c.insert.begin(), c.insert.end());
      ASSERT_EQ(run("drivesim", args).status, 0);
    }
    ToolResult r = run("dvd+rw-mediainfo-dummy", {"/dev/scd1"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const std::string& line : c.lines) {
      // Compares whole lines, unlike hasLine, so the leading space and the column widths count as
      // well.
      EXPECT_TRUE(std::find(lines_.begin(), lines_.end(), line) != lines_.end()) << line << "\n"
                                                                                 << r.out << r.err;
    }
  }
  // A DVD that growisofs wrote is left open: appendable.
  ASSERT_EQ(run("drivesim", {"insert", "1", "DVD+R"}).status, 0);
  writeFile(tmp_ / "small.iso", std::string(64 * 2048, 's'));
  ASSERT_EQ(run("growisofs-dummy", {"-Z", "/dev/scd1=" + (tmp_ / "small.iso")}).status, 0);
  run("dvd+rw-mediainfo-dummy", {"/dev/scd1"});
  EXPECT_TRUE(hasLine(lines_, " Disc status:           appendable"));
  EXPECT_TRUE(hasLine(lines_, " Track State:           complete"));
  ToolResult r = run("dvd+rw-mediainfo-dummy", {"/dev/scd9"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(lines_, ":-( unable to open(\"/dev/scd9\",O_RDONLY)")) << r.err;
}

TEST_F(DrivesimTest, CopiesOfTheReaderDiscVerify) {
  // With -isosize the length of the track comes from the ISO 9660 volume on the source, so no
  // tsize is needed.
  ToolResult r = cdrecord({"dev=0,0,0", "driveropts=burnfree", "gracetime=2", "-multi", "speed=8",
                           "-v", "-isosize", "/dev/scd2"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(hasLine(lines_, "Fixating..."));
  r = run("Ziruruzuv-dummy", {"/dev/scd2", "/dev/scd0"});
  EXPECT_EQ(r.status, 0) << r.out;

  r = run("cdrdao-dummy", {"copy", "-n", "--on-the-fly", "--speed", "8", "-v", "2",
                           "--source-device", "1,0,0", "--device", "0,1,0"});
  ASSERT_EQ(r.status, 0) << r.err;
  bool dataTrack = false;
  for (const std::string& line : lines_) {
    int number = 0, flags = 0;
    // Both numbers must be found around the word DATA; the first is the track number, and the
    // copied disc has to show track 1 as data.
    if (sscanf(line.c_str(), "%d DATA %d", &number, &flags) == 2 && number == 1) dataTrack = true;
  }
  EXPECT_TRUE(dataTrack);
  // The reader's disc is smaller than one megabyte, so whole megabytes show as 0.
  EXPECT_TRUE(hasLine(lines_, "Wrote 0 of 0 MB (Buffer 100%)."));
  r = run("Ziruruzuv-dummy", {"/dev/scd2", "0,1,0"});
  EXPECT_EQ(r.status, 0) << r.out;

  // An empty target ends the verification quietly, with the verifier's own status; an empty
  // source makes it impossible.
  run("drivesim", {"eject", "1"});
  // Status 2 keeps "nothing to verify" apart from status 1, which stands for a difference or an
  // error; the swapped call below gets 1 with a message of its own.
  r = run("Ziruruzuv-dummy", {"/dev/scd2", "/dev/scd1"});
  EXPECT_EQ(r.status, 2);
  EXPECT_TRUE(hasLine(lines_, "No medium found"));
  r = run("Ziruruzuv-dummy", {"/dev/scd1", "/dev/scd0"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(hasLine(lines_, "error: the source drive /dev/scd1 holds no disc")) << r.out;
  EXPECT_FALSE(hasLine(lines_, "No medium found"));
}

TEST_F(DrivesimTest, InsertedImageBecomesTheDiscAndAFailedInsertKeepsIt) {
  std::string iso = patterned(40 * 2048, 13);
  writeFile(tmp_ / "disc.iso", iso);
  ASSERT_EQ(run("drivesim", {"insert", "2", "CD-R", "--image", tmp_ / "disc.iso"}).status, 0);
  // Both inserts fail, for a missing file and for an unsuitable medium; the first must leave the
  // earlier disc in drive 2 as it was.
  EXPECT_EQ(run("drivesim", {"insert", "2", "CD-R", "--image", tmp_ / "missing.iso"}).status, 1);
  EXPECT_EQ(run("drivesim", {"insert", "0", "DVD+RW"}).status, 1) << "a CD drive takes no DVD";
  EXPECT_TRUE(readFile(image(2)) == iso);
  // 40 sectors of 2048 bytes are 80 KB. An inserted image counts as a closed disc with one session
  // and one track.
  EXPECT_NE(statusLines().at(2).find("medium=CD-R closed, 1 session, 1 track, 80 KB"),
            std::string::npos);
  // The image is a plain byte pattern without a file system, so this compares the file with the
  // disc byte by byte rather than file by file.
  ToolResult r = run("Ziruruzuv-dummy", {tmp_ / "disc.iso", "/dev/scd2"});
  EXPECT_EQ(r.status, 0) << r.out;
}

TEST_F(DrivesimTest, DrivesimSpeedScalesTheSimulatedTime) {
  ASSERT_EQ(run("drivesim", {"insert", "0", "CD-RW"}).status, 0);
  // A fast blank at 4x takes 30 simulated seconds; forty times faster that is 0.75 s.
  auto timed = [this](const std::string& factor) {
    auto start = std::chrono::steady_clock::now();
    // gracetime=0 leaves out the countdown before blanking, so only the blanking itself is timed.
    ToolResult r = run("cdrecord-dummy", {"dev=0,0,0", "blank=fast", "gracetime=0", "speed=4"}, "",
                       {"DRIVESIM_SPEED=" + factor});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  double scaled = timed("40");
  EXPECT_GE(scaled, 0.7);
  EXPECT_LT(scaled, 10.0);
  // Factor 0 skips the waiting altogether, so the run has to be faster than the scaled one
  // whatever the machine's own speed is.
  EXPECT_LT(timed("0"), scaled);
}

TEST_F(DrivesimTest, ConcurrentRunsShareOneConsistentState) {
  // Several programs starting at once on a fresh directory set it up once.
  std::vector<ToolResult> results(6);
  std::vector<std::thread> threads;
  for (ToolResult& r : results) {
    threads.emplace_back([this, &r] {
      std::vector<std::string> env{"DRIVESIM_DIR=" + state_};
      // Calls runTool directly, because run() assigns lines_, which the threads would then write
      // at the same time.
      r = runTool({toolPath("drivesim"), "status"}, "", env);
    });
  }
  for (std::thread& t : threads) t.join();
  for (const ToolResult& r : results) {
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.outLines().size(), 3u) << r.out;
  }
  // Two sessions written at the same time to one drive both land, one after the other.
  std::string first = patterned(700 * 2048, 11), second = patterned(900 * 2048, 12);
  // The threads were joined above; destroying one that is still joinable would end the whole test
  // program.
  threads.clear();
  ToolResult a, b;
  auto writer = [this](const std::string& data, ToolResult& r) {
    std::vector<std::string> env{"DRIVESIM_DIR=" + state_, "DRIVESIM_SPEED=0"};
    r = runTool({toolPath("cdrecord-dummy"), "dev=0,0,0", "-multi",
                 "tsize=" + std::to_string(data.size() / 2048) + "s", "-data", "-"},
                data, env);
  };
  // std::thread copies its arguments, so the result has to be passed by std::ref to reach a and b;
  // std::cref saves a copy of the data. Both strings outlive the threads.
  threads.emplace_back(writer, std::cref(first), std::ref(a));
  threads.emplace_back(writer, std::cref(second), std::ref(b));
  for (std::thread& t : threads) t.join();
  ASSERT_EQ(a.status, 0) << a.err;
  ASSERT_EQ(b.status, 0) << b.err;
  cdrecord({"dev=0,0,0", "-toc"});
  EXPECT_TRUE(hasLine(lines_, "track:   2 lba:"));
  std::string disc = readFile(image(0));
  // Either writer may come first, so the data is searched for in the whole image instead of at a
  // fixed address.
  EXPECT_NE(disc.find(first), std::string::npos);
  EXPECT_NE(disc.find(second), std::string::npos);
}

TEST_F(DrivesimTest, OddArgumentsNeverCrash) {
  // Each call is wrong in some way: arguments missing, numbers out of range, unknown drives or
  // files, or a medium that does not suit. They run in this order on one shared state directory,
  // so an added call should not change the drives in a way that makes a later one succeed.
  const std::vector<std::pair<std::string, std::vector<std::string>>> calls = {
      {"cdrecord-dummy", {}},
      {"cdrecord-dummy", {"dev="}},
      {"cdrecord-dummy", {"dev=9,9,9", "-toc"}},
      {"cdrecord-dummy", {"dev=0,0,0", "speed=-1", "-"}},
      {"cdrecord-dummy", {"dev=0,0,0", "tsize=99999999999999999999s", "-"}},
      {"cdrecord-dummy", {"dev=0,0,0", "blank=nonsense"}},
      {"cdrecord-dummy", {"dev=0,0,0", "-isosize", "/dev/scd0"}},
      {"cdrecord-dummy", {"dev=/dev/scd99", "-msinfo"}},
      {"cdrecord-dummy", {"dev=0,0,0", "-data", "/no/such/file"}},
      {"growisofs-dummy", {}},
      {"growisofs-dummy", {"-Z"}},
      {"growisofs-dummy", {"-M", "/dev/scd1="}},
      {"growisofs-dummy", {"-Z", "/dev/scd1=/no/such/file"}},
      {"growisofs-dummy", {"-speed=x", "-Z", "/dev/scd1"}},
      {"dvd+rw-format-dummy", {}},
      {"dvd+rw-format-dummy", {"/dev/scd0"}},
      {"cdrdao-dummy", {}},
      {"cdrdao-dummy", {"copy", "--speed"}},
      {"cdrdao-dummy", {"copy", "--source-device", "0,0,0", "--device", "0,0,0"}},
      {"Ziruruzuv-dummy", {}},
      {"Ziruruzuv-dummy", {"-readISOHeader", "-5", "/dev/scd2"}},
      {"Ziruruzuv-dummy", {"-readISOHeader", "99999999", "/dev/scd2"}},
      {"Ziruruzuv-dummy", {"maxSpeed=zz", "/", "/dev/scd2"}},
      {"drivesim", {"insert"}},
      {"drivesim", {"insert", "7", "CD-R"}},
      {"drivesim", {"insert", "2", "DVD+RW", "--image"}},
      {"drivesim", {"fault", "0", "writeerror", "101"}},
      {"drivesim", {"fault", "0", "gremlins"}},
      {"drivesim", {"autoload", "0", "maybe"}},
  };
  for (const auto& [name, args] : calls) {
    std::string text = name;
    for (const std::string& a : args) text += " " + a;
    ToolResult r = run(name, args);
    EXPECT_GE(r.status, 0) << text;
    // 134 is the status run() gives to sanitizer reports; without this check such a report would
    // pass as the ordinary failure that the next line asks for.
    EXPECT_NE(r.status, 134) << text << "\n" << r.err;
    EXPECT_NE(r.status, 0) << text;
  }
  // The drives are still there and usable afterwards.
  EXPECT_EQ(statusLines().size(), 3u);
}

}  // namespace
}  // namespace vz::test
