// DVD writing over TCP on the drive simulator: the command lines of dvd+rw-format and growisofs
// for every kind of write (a data tree on a blank or a written disc, an image, a copy from the
// reader, blanking), what growisofs's output turns into for the client, and the ways a write can
// fail. The arguments are read back from the daemon's log, where every tool's command line goes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/LoggedRuns.h"
#include "support/SimulatedBurnFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

class DvdBurn : public SimulatedBurnFixture {
 protected:
  void SetUp() override {
    SimulatedBurnFixture::SetUp();
    daemon_.addConfig("DVDSupport = on");
    // The disc a test inserts stays in the drive, so the test can look at what was written.
    daemon_.addConfig("ejectOnDone = off");
  }

  // The DVD writer (drive 1) and the reader (drive 2) only.
  void dvdWriter() { oneWriter(1); }
  void setMedium(LineClient& c, const std::string& type) {
    ASSERT_EQ(c.command("setMedium " + type), Lines{"OK "});
  }

  // The daemon started on the DVD writer with a disc of the type in it (blank unless written),
  // and a client with a one-file session and that medium set.
  LineClient sessionOn(const std::string& type, bool written = false) {
    dvdWriter();
    startDaemon();
    if (written) {
      drivesim({"insert", "1", type, "--written"});
    } else {
      drivesim({"insert", "1", type});
    }
    LineClient c = client();
    session(c);
    setMedium(c, type);
    return c;
  }

  std::string driveStatus(int n) {
    std::string status = drivesim({"status"}).out;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(std::to_string(n) + " ", 0) == 0) return line;
    }
    return "";
  }

  // A session holding one image track of the given number of sectors; returns its size in bytes.
  size_t imageSession(LineClient& c, size_t sectors) {
    EXPECT_EQ(c.command("newSession"), Lines{"OK "});
    std::string image(sectors * 2048, 'i');
    c.sendRaw("putTrack iso " + std::to_string(image.size()) + "\n" + image);
    Lines reply = c.readReply();
    EXPECT_EQ(lastLine(reply), "OK file stored") << joined(reply);
    return image.size();
  }

  std::string statePath(int n) const {
    return daemon_.drivesDir() + "/drive" + std::to_string(n) + "/state";
  }
  // Changes one key=value line of drive n's simulator state.
  void setState(int n, const std::string& key, const std::string& value) {
    std::string text = readFile(statePath(n));
    size_t at = ("\n" + text).find("\n" + key + "=");
    ASSERT_NE(at, std::string::npos) << text;
    size_t end = text.find('\n', at);
    text.replace(at, end - at, key + "=" + value);
    std::ofstream(statePath(n), std::ios::trunc) << text;
  }

  // A stand-in for growisofs that prints output and ends with status; it notes every run. Its
  // version is the simulator's, which the daemon checks at start.
  std::string fakeGrowisofs(const std::string& output, int status,
                            const std::string& afterOutput = "") {
    std::string path = daemon_.root() + "/fake-growisofs";
    std::ofstream(path + ".out", std::ios::trunc) << output;
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\n[ \"$1\" = -version ] && exec '" << DaemonFixture::binDir()
        << "/growisofs-dummy' -version\necho run >> \"$0.runs\"\ncat \"$0.out\"\n"
        << afterOutput << "\nexit " << status << "\n";
    chmod(path.c_str(), 0755);
    daemon_.addConfig("growisofsSimulationPath = " + path);
    return path;
  }
  int fakeRuns() const {
    std::ifstream in(daemon_.root() + "/fake-growisofs.runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) n++;
    return n;
  }
  std::vector<Lines> runs(const std::string& name) const { return runsOf(daemon_.output(), name); }

  // A copy of a DVD master of 32 sectors of 'm' from the reader onto a DVD+R in the writer of
  // the started daemon; returns the reply.
  Lines copyDvd() {
    std::string master = daemon_.root() + "/master.img";
    std::ofstream(master) << std::string(32 * 2048, 'm');
    drivesim({"insert", "2", "DVD-R", "--image", master});
    // The copy opens the reader's tray for the master; the writer waits for its disc until the
    // master is back in.
    drivesim({"autoload", "1", "off"});
    drivesim({"eject", "1"});
    LineClient c = client();
    setMedium(c, "DVD+R");
    c.send("burnCopy");
    Lines reply;
    for (std::optional<std::string> line = c.readLine(); line; line = c.readLine()) {
      reply.push_back(*line);
      if (line->rfind("INFO Please insert the master CD", 0) == 0) break;
    }
    drivesim({"load", "2"});
    drivesim({"insert", "1", "DVD+R"});
    for (const std::string& line : c.readReply()) reply.push_back(line);
    return reply;
  }
};

TEST_F(DvdBurn, ABlankDvdPlusRwIsFormattedThenWrittenAnew) {
  LineClient c = sessionOn("DVD+RW");
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply) << daemon_.output();
  for (const char* hint : {"HINT dvd-format started", "HINT growisofs started", "HINT KByte 350"}) {
    EXPECT_TRUE(has(reply, hint)) << hint << "\n" << joined(reply);
  }
  std::vector<Lines> format = runs("dvd+rw-format-dummy");
  ASSERT_EQ(format.size(), 1u) << daemon_.output();
  EXPECT_EQ(format[0], Lines{devicePath(1)});
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << daemon_.output();
  ASSERT_GE(grow[0].size(), 3u);
  EXPECT_EQ(grow[0][0], "-Z");
  EXPECT_EQ(grow[0][1], devicePath(1));
  EXPECT_EQ(grow[0][2], "-use-the-force-luke=notray");
  EXPECT_NE(driveStatus(1).find("medium=DVD+RW"), std::string::npos) << driveStatus(1);
  EXPECT_EQ(driveStatus(1).find("blank"), std::string::npos) << driveStatus(1);
}

TEST_F(DvdBurn, SetFormatForcesTheFormatAndStartsTheDiscAnew) {
  LineClient c = sessionOn("DVD-RW", true);
  ASSERT_EQ(c.command("setFormat"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT fixating")) << joined(reply);
  std::vector<Lines> format = runs("dvd+rw-format-dummy");
  ASSERT_EQ(format.size(), 1u) << daemon_.output();
  EXPECT_EQ(format[0], (Lines{"-force", devicePath(1)}));
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << daemon_.output();
  ASSERT_GE(grow[0].size(), 3u);
  EXPECT_EQ(grow[0][0], "-Z");
  EXPECT_EQ(grow[0][2], "-use-the-force-luke=notray,tty");
}

// A written disc gets a session added: "-M", and growisofs's " -C " line says what is in use.
TEST_F(DvdBurn, ASecondSessionIsAddedToAWrittenDisc) {
  dvdWriter();
  startDaemon();
  drivesim({"insert", "1", "DVD+R"});
  LineClient c = client();
  for (const char* name : {"first.txt", "second.txt"}) {
    session(c, name);
    setMedium(c, "DVD+R");
    Lines reply = c.command("burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  }
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 2u) << daemon_.output();
  EXPECT_EQ(grow[0][0], "-Z");
  EXPECT_EQ(grow[1][0], "-M");
  EXPECT_EQ(grow[1][1], devicePath(1));
  EXPECT_NE(daemon_.output().find(" MB already in use"), std::string::npos);
  EXPECT_NE(driveStatus(1).find("2 sessions"), std::string::npos) << driveStatus(1);
  // No format for a write-once disc.
  EXPECT_TRUE(runs("dvd+rw-format-dummy").empty());
}

TEST_F(DvdBurn, AnImageIsWrittenFromItsFile) {
  dvdWriter();
  startDaemon();
  drivesim({"insert", "1", "DVD-R"});
  LineClient c = client();
  size_t bytes = imageSession(c, 64);
  setMedium(c, "DVD-R");
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT percentDone 100.000000")) << joined(reply);
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << daemon_.output();
  EXPECT_EQ(grow[0][0], "-Z");
  std::string target = grow[0][1];
  std::string prefix = devicePath(1) + "=";
  ASSERT_EQ(target.rfind(prefix, 0), 0u) << target;
  std::string image = target.substr(prefix.size());
  EXPECT_EQ(image.substr(image.size() - 4), ".iso") << image;
  EXPECT_EQ(fs::file_size(image), bytes);
  // What the drive holds now begins with the image.
  std::string disc = readFile(daemon_.drivesDir() + "/drive1/medium.img");
  ASSERT_GE(disc.size(), bytes);
  EXPECT_TRUE(disc.compare(0, bytes, std::string(bytes, 'i')) == 0);
}

TEST_F(DvdBurn, ADoubleLayerDiscStartedAnewGetsAllThreeForceWords) {
  devicePath(1);
  setState(1, "writes", "CD-R CD-RW DVD-R DVD-RW DVD+R DVD+RW DVD+R_DL");
  daemon_.addConfig("device.VIRTUALDVDRW-1680-1.DVD+R_DL = 4");
  dvdWriter();
  startDaemon();
  drivesim({"insert", "1", "DVD+R_DL"});
  LineClient c = client();
  session(c);
  ASSERT_EQ(c.command("setMedium DVD+R%20DL"), Lines{"OK "});
  ASSERT_EQ(c.command("setBlankTOC"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << daemon_.output();
  EXPECT_EQ(grow[0][0], "-Z");
  EXPECT_EQ(std::count(grow[0].begin(), grow[0].end(), "-use-the-force-luke=notray,tty,4gms"), 1)
      << joined(grow[0]);
}

// The client's simulation and speed and the server's overburn setting reach growisofs; the disc
// stays blank without the laser.
TEST_F(DvdBurn, LaserOffSpeedAndOverburnArePassedOn) {
  daemon_.addConfig("overburnSupport = on");
  LineClient c = sessionOn("DVD-R");
  ASSERT_EQ(c.command("setLaserOff"), Lines{"OK "});
  ASSERT_EQ(c.command("setSpeed 2"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << daemon_.output();
  Lines head(grow[0].begin(), grow[0].begin() + std::min<size_t>(grow[0].size(), 6));
  EXPECT_EQ(head, (Lines{"-Z", devicePath(1), "-use-the-force-luke=notray", "-dry-run", "-overburn",
                         "-speed=2"}));
  EXPECT_NE(driveStatus(1).find("medium=DVD-R blank"), std::string::npos) << driveStatus(1);
}

// With setDVDVideo, a tree that holds a VIDEO_TS directory (or video_ts) is written as DVD-Video:
// "-dvd-video" reaches growisofs and, through it, mkisofs. Without the option, or without such a
// directory, the tree is written as data. The server's overburn setting is growisofs's own and
// stays with it. The configured mkisofs here notes its arguments and leaves "-dvd-video" out, as
// the tiny tree is no real DVD-Video.
TEST_F(DvdBurn, DvdVideoReachesGrowisofsAndMkisofsForAVideoTree) {
  std::string mkisofs = daemon_.toolsDir() + "/mkisofs";
  std::string system = fs::read_symlink(mkisofs);
  fs::remove(mkisofs);
  {
    std::ofstream out(mkisofs);
    out << "#!/bin/sh\necho \"$*\" >> '" << daemon_.root() << "/mkisofs.args'\n"
        << "for a; do shift; [ \"$a\" = -dvd-video ] || set -- \"$@\" \"$a\"; done\n"
        << "exec '" << system << "' \"$@\"\n";
  }
  fs::permissions(mkisofs, fs::perms::owner_all);
  daemon_.addConfig("overburnSupport = on");
  dvdWriter();
  startDaemon();
  const struct {
    bool option;
    const char* entry;  // the entry at the top of the tree: "dir NAME" or "file NAME"
    bool video;
  } cases[] = {
      {true, "dir VIDEO_TS", true},  {true, "dir video_ts", true},   {true, "file VIDEO_TS", false},
      {true, "dir AUDIO_TS", false}, {false, "dir VIDEO_TS", false},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.entry) + (t.option ? " with setDVDVideo" : ""));
    std::ofstream(daemon_.root() + "/mkisofs.args", std::ios::trunc).close();
    drivesim({"insert", "1", "DVD+R"});
    LineClient c = client();
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    std::string entry = t.entry;
    std::string name = entry.substr(entry.find(' ') + 1);
    if (entry.rfind("dir ", 0) == 0) {
      ASSERT_EQ(c.command("mkdir " + name + " 755 0"), Lines{"OK directory created"});
      name += "/VIDEO_TS.IFO";
    }
    c.sendRaw("putFile " + name + " 6 644 0\nvideo\n");
    Lines put = c.readReply();
    ASSERT_EQ(lastLine(put).rfind("OK", 0), 0u) << joined(put);
    setMedium(c, "DVD+R");
    if (t.option) {
      ASSERT_EQ(c.command("setDVDVideo"), Lines{"OK "});
    }
    Lines reply = c.command("burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    std::vector<Lines> grow = runs("growisofs-dummy");
    ASSERT_FALSE(grow.empty());
    EXPECT_EQ(std::count(grow.back().begin(), grow.back().end(), "-dvd-video"), t.video ? 1 : 0)
        << joined(grow.back());
    EXPECT_EQ(std::count(grow.back().begin(), grow.back().end(), "-overburn"), 1);
    std::string args = readFile(daemon_.root() + "/mkisofs.args");
    EXPECT_EQ(args.find("-dvd-video") != std::string::npos, t.video) << args;
    EXPECT_EQ(args.find("-overburn"), std::string::npos) << args;
    // It made the session's image.
    EXPECT_NE(args.find(" -gui "), std::string::npos) << args;
  }
}

// After a " -C " line the image percentages are rescaled from the first one to 100.
TEST_F(DvdBurn, ProgressAfterTheSessionOffsetIsRescaled) {
  fakeGrowisofs(
      "Executing 'mkisofs -C 0,14000 -M /dev/dvd . | builtin_dd'\n"
      " 40.00% done, estimate finish\n"
      " 70.00% done, estimate finish\n"
      "1234 extents written (2 MB)\n",
      0);
  LineClient c = sessionOn("DVD+R");
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  Lines hints;
  for (const std::string& l : reply) {
    if (l.rfind("HINT percentDone", 0) == 0 || l.rfind("HINT KByte", 0) == 0) hints.push_back(l);
  }
  EXPECT_EQ(hints, (Lines{"HINT percentDone 0.000000", "HINT percentDone 50.000000",
                          "HINT percentDone 100", "HINT KByte 2468"}))
      << joined(reply);
  std::string log = daemon_.output();
  EXPECT_NE(log.find("27 MB already in use"), std::string::npos);
  EXPECT_NE(log.find("mkisofs extentsWritten = 2 MB"), std::string::npos);
  EXPECT_NE(log.find("blocks0 = 2295104, blocks1 = " + std::to_string(2295104 - 14000) +
                     ", blocks2 = " + std::to_string(2295104 - 1234)),
            std::string::npos);
}

// "all" overwrites the whole disc with zeros; any other mode writes an empty file system made of
// a directory the daemon keeps for that.
TEST_F(DvdBurn, BlankingARewritableDvdRunsGrowisofs) {
  dvdWriter();
  startDaemon();
  for (const char* mode : {"all", "fast"}) {
    SCOPED_TRACE(mode);
    drivesim({"insert", "1", "DVD-RW", "--written"});
    LineClient c = client();
    setMedium(c, "DVD-RW");
    Lines reply = c.command(std::string("blank ") + mode);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    EXPECT_TRUE(has(reply, "HINT growisofs started")) << joined(reply);
  }
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 2u) << daemon_.output();
  EXPECT_EQ(grow[0], (Lines{"-Z", devicePath(1) + "=/dev/zero", "-use-the-force-luke"}));
  std::string empty = daemon_.logDir() + "/blank";
  EXPECT_EQ(grow[1], (Lines{"-Z", devicePath(1), empty, "-use-the-force-luke"}));
  struct stat st {};
  ASSERT_EQ(lstat(empty.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A write-once type goes to the CD blanking, which has no growisofs run.
  drivesim({"insert", "1", "DVD-R", "--written"});
  LineClient c = client();
  setMedium(c, "DVD-R");
  c.command("blank fast");
  EXPECT_EQ(runs("growisofs-dummy").size(), 2u);
}

// A link planted where the empty directory belongs is never followed: the blank fails and the
// directory it points to stays as it was.
TEST_F(DvdBurn, ALinkInPlaceOfTheEmptyDirectoryFailsTheBlank) {
  dvdWriter();
  startDaemon();
  std::string elsewhere = daemon_.root() + "/elsewhere";
  fs::create_directory(elsewhere);
  std::ofstream(elsewhere + "/secret") << "not for the disc";
  fs::create_directory_symlink(elsewhere, daemon_.logDir() + "/blank");
  drivesim({"insert", "1", "DVD+RW", "--written"});
  LineClient c = client();
  setMedium(c, "DVD+RW");
  Lines reply = c.command("blank fast");
  EXPECT_EQ(lastLine(reply), "ERR cannot open " + daemon_.logDir() + "/blank") << joined(reply);
  EXPECT_TRUE(runs("growisofs-dummy").empty());
  EXPECT_TRUE(fs::exists(elsewhere + "/secret"));
}

// A DVD copy (from the reader) is growisofs with the reader's device as the source.
TEST_F(DvdBurn, ADvdIsCopiedFromTheReader) {
  dvdWriter();
  startDaemon();
  Lines reply = copyDvd();
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply) << daemon_.output();
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << daemon_.output();
  EXPECT_EQ(grow[0][0], "-Z");
  EXPECT_EQ(grow[0][1], devicePath(1) + "=" + devicePath(2));
  std::string disc = readFile(daemon_.drivesDir() + "/drive1/medium.img");
  ASSERT_GE(disc.size(), 32u * 2048);
  EXPECT_TRUE(disc.compare(0, 32 * 2048, std::string(32 * 2048, 'm')) == 0);
  std::string sessions = readFile(daemon_.logDir() + "/sessions");
  EXPECT_NE(sessions.find(" D OK"), std::string::npos) << sessions;
}

// A DVD copy that fails is recorded as a DVD copy, with growisofs's message.
TEST_F(DvdBurn, AFailedDvdCopyIsRecordedAsOne) {
  dvdWriter();
  startDaemon();
  drivesim({"fault", "1", "writeerror", "0"});
  Lines reply = copyDvd();
  ASSERT_EQ(lastLine(reply).rfind("ERR growisofs", 0), 0u) << joined(reply);
  std::string sessions = readFile(daemon_.logDir() + "/sessions");
  EXPECT_NE(sessions.find(" D growisofs_"), std::string::npos) << sessions;
}

// A write error of the drive ends the burn with growisofs's message.
TEST_F(DvdBurn, AWriteErrorOfTheDriveFailsTheBurn) {
  dvdWriter();
  startDaemon();
  drivesim({"insert", "1", "DVD-R"});
  drivesim({"fault", "1", "writeerror", "0"});
  LineClient c = client();
  session(c);
  setMedium(c, "DVD-R");
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR growisofs [write failed: Input/output error]") << joined(reply);
}

TEST_F(DvdBurn, BadRequestsAreRefused) {
  dvdWriter();
  startDaemon();
  LineClient c = client();
  // Types that no configured writer writes.
  EXPECT_EQ(c.command("setMedium DVD+R%20DL"), Lines{"ERR No DVD+R_DL writer available!"});
  EXPECT_EQ(c.command("setMedium DVD-RAM"), Lines{"ERR No DVD-RAM writer available!"});

  // A session larger than the medium: an image of 3000000 sectors (a sparse file on the server)
  // for a DVD-R of 2295104.
  std::string big = daemon_.exportDir() + "/big.iso";
  fs::create_directories(daemon_.exportDir());
  std::ofstream(big).close();
  ASSERT_EQ(truncate(big.c_str(), 3000000LL * 2048), 0);
  drivesim({"insert", "1", "DVD-R"});
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(c.command("linkTrack big.iso iso"), Lines{"OK track linked"});
  setMedium(c, "DVD-R");
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR growisofs [" + devicePath(1) +
                                 ": 2295104 blocks are free, 3000000 to be written!]")
      << joined(reply);
}

// A growisofs that falls silent is stopped after the silence limit (one second here).
TEST_F(DvdBurn, ASilentGrowisofsIsStopped) {
  daemon_.setEnv("VZ_TEST_DVD_SILENCE_S", "1");
  fakeGrowisofs(" 10.00% done, estimate finish\n", 0, "exec sleep 30");
  LineClient c = sessionOn("DVD-R");
  auto start = std::chrono::steady_clock::now();
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR growisofs timeout") << joined(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A dvd+rw-format that falls silent (the drive hangs at the start of the format) is stopped after
// the silence limit, and nothing is written.
TEST_F(DvdBurn, ASilentFormatIsStopped) {
  daemon_.setEnv("VZ_TEST_DVD_SILENCE_S", "1");
  dvdWriter();
  startDaemon();
  drivesim({"insert", "1", "DVD+RW"});
  drivesim({"fault", "1", "hang"});
  LineClient c = client();
  session(c);
  setMedium(c, "DVD+RW");
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR run_DVDplusRW_format timeout") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT dvd-format started")) << joined(reply);
  EXPECT_EQ(runs("dvd+rw-format-dummy").size(), 1u);
  EXPECT_TRUE(runs("growisofs-dummy").empty());
  drivesim({"fault", "1", "none"});
  EXPECT_NE(driveStatus(1).find("medium=DVD+RW blank"), std::string::npos) << driveStatus(1);
}

// Every way growisofs can end a write, and how often it is tried.
struct GrowisofsEnd {
  const char* name;  // the test name's suffix
  const char* output;
  int status;
  const char* reply;  // after "ERR "; {device} stands for the writer's device; null: success
  int runs;
};

// A failure names the case, not the bytes of the record.
void PrintTo(const GrowisofsEnd& k, std::ostream* out) {
  *out << k.name << " (status " << k.status << ", " << k.runs << " runs)";
}

class GrowisofsEnding : public DvdBurn, public ::testing::WithParamInterface<GrowisofsEnd> {};

TEST_P(GrowisofsEnding, DecidesTheBurnsResult) {
  const GrowisofsEnd& k = GetParam();
  fakeGrowisofs(k.output, k.status);
  LineClient c = sessionOn("DVD-R");
  Lines reply = c.command("burnSession");
  std::string want = "OK cdrecord success";
  if (k.reply != nullptr) {
    want = std::string("ERR ") + k.reply;
    size_t at = want.find("{device}");
    if (at != std::string::npos) want.replace(at, 8, devicePath(1));
  }
  EXPECT_EQ(lastLine(reply), want) << joined(reply);
  EXPECT_EQ(fakeRuns(), k.runs) << joined(reply);
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, GrowisofsEnding,
    ::testing::Values(
        GrowisofsEnd{"Success", "", 0, nullptr, 1},
        GrowisofsEnd{"SilentStatus1", "", 1, "growisofs failed", 1},
        GrowisofsEnd{"SilentStatus2", "", 2, "growisofs failed (status 2)", 1},
        GrowisofsEnd{"WriteError",
                     ":-[ WRITE@LBA=10h failed with SK=3h/ASC=0Ch/ACQ=00h]: Input/output error\n"
                     ":-( write failed: Input/output error\n",
                     1, "growisofs [write failed: Input/output error]", 1},
        GrowisofsEnd{"Fatal", "FATAL: no disc\n", 5, "growisofs [no disc]", 1},
        GrowisofsEnd{"BusyDeviceIsTriedAgain",
                     ":-( unable to open64(\"/dev/x\",O_RDONLY): Device busy\n", 1,
                     "unable to open {device}", 3},
        GrowisofsEnd{"Aborting",
                     ":-( /dev/x: media is not blank, -Z is not applicable, aborting...\n", 1,
                     ":-( /dev/x: media is not blank, -Z is not applicable, aborting...", 1},
        GrowisofsEnd{"UseZHintWithStatus0", "you most likely want to use -Z option\n", 0,
                     "you most likely want to use -Z option", 1}),
    [](const ::testing::TestParamInfo<GrowisofsEnd>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace vz::test
