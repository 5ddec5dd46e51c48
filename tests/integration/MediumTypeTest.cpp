// The medium type check of the full server as it runs on a real installation: outside simulation,
// where dvd+rw-mediainfo tells the medium's type (in simulation the type is the one the client
// asked for, so a wrong type never shows). Every tool path points at the drive simulator's
// stand-ins, dvd+rw-mediainfo included, or at a stand-in that prints the recorded output of the
// real dvd+rw-mediainfo. Outside simulation the daemon accepts only root-owned set-user-id tools
// unless it runs as root, so these tests need root.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support/LoggedRuns.h"
#include "support/ProgramRunner.h"
#include "support/SimulatedBurnFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

// The tool's own lines of a recorded transcript: without the two heading lines, and without what
// follows the first empty line (another tool's run).
std::string recordedOutput(const std::string& name) {
  std::istringstream in(
      readBytes(DaemonFixture::sourceDir() + "/tests/fixtures/real-output/" + name));
  std::string text;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# ", 0) == 0) continue;
    if (line.empty()) break;
    text += line + "\n";
  }
  return text;
}

class OutsideSimulation : public SimulatedBurnFixture {
 protected:
  void SetUp() override {
    if (geteuid() != 0) {
      GTEST_SKIP() << "outside simulation the daemon needs root or set-user-id root tools";
    }
    SimulatedBurnFixture::SetUp();
    daemon_.setSimulation(false);
    std::string bin = DaemonFixture::binDir() + "/";
    for (const char* line :
         {"cdrecordPath = cdrecord-dummy", "cdrecordInternalPath = cdrecord-dummy",
          "growisofsPath = growisofs-dummy", "dvd+rw-formatPath = dvd+rw-format-dummy",
          "verifyPath = Ziruruzuv-dummy", "readcdInternalPath = readcd-dummy"}) {
      std::string l = line;
      size_t eq = l.find("= ");
      daemon_.addConfig(l.substr(0, eq + 2) + bin + l.substr(eq + 2));
    }
    daemon_.addConfig("DVDSupport = on");
    daemon_.addConfig("writeProtection = off");
    daemon_.addConfig("ejectOnDone = off");
    // A refused medium waits for the client's answer: a minute of 2 s is too short for that here.
    daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
    mediainfo_ = bin + "dvd+rw-mediainfo-dummy";
    // The DVD writer (drive 1) and the reader.
    daemon_.addConfig("devices = 0,1,0 " + devicePath(1) + " 1,0,0 " + devicePath(2));
  }

  // A stand-in for dvd+rw-mediainfo that prints text, or runs body when given.
  void fakeMediainfo(const std::string& text, const std::string& body = "") {
    std::string path = daemon_.root() + "/fake-mediainfo";
    std::ofstream(path + ".out", std::ios::trunc) << text;
    std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n"
                                         << (body.empty() ? "cat \"$0.out\"\n" : body) << "\n";
    chmod(path.c_str(), 0755);
    mediainfo_ = path;
  }

  void startDaemon() {
    daemon_.addConfig("dvd+rw-mediainfoPath = " + mediainfo_);
    SimulatedBurnFixture::startDaemon();
  }

  // Puts a medium of type into the DVD writer, which keeps it through an eject.
  void insert(const std::string& type, bool written = false) {
    drivesim({"autoload", "1", "off"});
    if (written) {
      drivesim({"insert", "1", type, "--written"});
    } else {
      drivesim({"insert", "1", type});
    }
  }

  bool trayOpen(int n) {
    std::string status = drivesim({"status"}).out;
    size_t line = ("\n" + status).find("\n" + std::to_string(n) + " ");
    size_t end = status.find('\n', line);
    return status.substr(line, end - line).find("tray=open") != std::string::npos;
  }

  std::vector<Lines> runs(const std::string& name) const { return runsOf(logText(), name); }

  std::string mediainfo_;

  // Polls until done() holds; false when it still does not after a minute.
  template <typename Done>
  static bool eventually(Done done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
};

TEST_F(OutsideSimulation, AMediumOfAnotherTypeIsEjectedWithItsReplies) {
  startDaemon();
  const struct {
    const char* inserted;
    const char* requested;
  } cases[] = {{"DVD+RW", "DVD-R"}, {"DVD-R", "DVD+R"}, {"CD-R", "DVD+RW"}};
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.inserted) + " for " + t.requested);
    insert(t.inserted);
    LineClient c = client();
    session(c);
    ASSERT_EQ(c.command(std::string("setMedium ") + t.requested), Lines{"OK "});
    c.send("burnSession");
    Lines seen;
    std::string refusal =
        std::string("901 ") + t.requested + " expected, " + t.inserted + " found -> eject";
    ASSERT_TRUE(readUntil(c, refusal, seen)) << joined(seen) << logText();
    EXPECT_TRUE(has(seen, std::string("901 ") + t.inserted)) << joined(seen);
    // The reply comes before the eject: wait for the tray.
    EXPECT_TRUE(eventually([&] { return trayOpen(1); })) << drivesim({"status"}).out;
    c.send("cancel");
    EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
  }
}

// dvd+rw-mediainfo calls every CD a CD-R; a CD-RW request takes any CD.
TEST_F(OutsideSimulation, AnyCdPassesTheTypeCheckOfACdRwRequest) {
  startDaemon();
  for (const char* inserted : {"CD-R", "CD-RW"}) {
    SCOPED_TRACE(inserted);
    insert(inserted);
    LineClient c = client();
    session(c);
    ASSERT_EQ(c.command("setMedium CD-RW"), Lines{"OK "});
    Lines reply = c.command("burnSession");
    EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    for (const std::string& line : reply) EXPECT_NE(line.rfind("901 ", 0), 0u) << line;
  }
}

// The answer setAcceptMedium takes the medium as it is: the burn goes on with the type found, at
// both ways of addressing a writer.
TEST_F(OutsideSimulation, TheAcceptAnswerTakesTheMediumFound) {
  startDaemon();
  for (const WriterAddressing& t : writerAddressings()) {
    SCOPED_TRACE(t.level);
    insert("DVD+RW");
    LineClient c = client(t.level);
    session(c);
    ASSERT_EQ(c.command("setMedium DVD-R"), Lines{"OK "});
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(
        readUntil(c, "901 " + t.replyWriter + "DVD-R expected, DVD+RW found -> eject", seen))
        << joined(seen) << logText();
    c.send(t.answerWriter + " setAcceptMedium");
    Lines rest = c.readReply();
    EXPECT_EQ(lastLine(rest), "OK cdrecord success") << joined(rest) << logText();
    // The blank DVD+RW was formatted first, as its type asks.
    EXPECT_TRUE(has(seen, "901 " + t.replyWriter + "DVD+RW")) << joined(seen);
    EXPECT_TRUE(has(rest, "HINT dvd-format started")) << joined(rest);
  }
  EXPECT_NE(logText().find("Server::filterCancel: setAcceptMedium"), std::string::npos);
}

// What the real dvd+rw-mediainfo printed decides the type and whether the disc counts as blank,
// also where the simulated disc says otherwise: a "blank" DVD+RW is formatted and started anew,
// a "complete" DVD-RW is not formatted but gets a session added, which the closed disc refuses.
struct Recorded {
  const char* recording;
  const char* inserted;  // written, whatever the recording says
  const char* requested;
  const char* refusal;  // null: the burn goes through
  bool formatted;
  const char* growisofsMode;
  const char* reply;  // the final line of the burn; {device} stands for the writer's device
};

class RecordedMediainfo : public OutsideSimulation,
                          public ::testing::WithParamInterface<Recorded> {};

TEST_P(RecordedMediainfo, DecidesTypeAndBlankness) {
  const Recorded& t = GetParam();
  std::string recorded = recordedOutput(t.recording);
  ASSERT_NE(recorded.find("Mounted Media:"), std::string::npos) << recorded;
  fakeMediainfo(recorded);
  startDaemon();
  insert(t.inserted, true);
  LineClient c = client();
  session(c);
  ASSERT_EQ(c.command(std::string("setMedium ") + t.requested), Lines{"OK "});
  if (t.refusal != nullptr) {
    c.send("burnSession");
    Lines seen;
    EXPECT_TRUE(readUntil(c, t.refusal, seen)) << joined(seen);
    c.send("cancel");
    EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
    return;
  }
  Lines reply = c.command("burnSession");
  std::string want = t.reply;
  size_t at = want.find("{device}");
  if (at != std::string::npos) want.replace(at, 8, devicePath(1));
  EXPECT_EQ(lastLine(reply), want) << joined(reply);
  std::vector<Lines> format = runs("dvd+rw-format-dummy");
  EXPECT_EQ(format, t.formatted ? std::vector<Lines>{Lines{devicePath(1)}} : std::vector<Lines>{});
  std::vector<Lines> grow = runs("growisofs-dummy");
  ASSERT_EQ(grow.size(), 1u) << logText();
  EXPECT_EQ(grow[0].at(0), t.growisofsMode);
}

constexpr char kBlankDvdPlusRw[] = "15_dvd+rw-mediainfo_blank-dvd+rw.txt";
constexpr char kCompleteDvdMinusRw[] =
    "17_dvd+rw-mediainfo_dvd-rw-damaged_plus_dvd+rw-format-6.1_blank-full-failed.txt";

INSTANTIATE_TEST_SUITE_P(
    Recordings, RecordedMediainfo,
    ::testing::Values(
        Recorded{kBlankDvdPlusRw, "DVD+RW", "DVD-R", "901 DVD-R expected, DVD+RW found -> eject",
                 false, nullptr, nullptr},
        Recorded{kBlankDvdPlusRw, "DVD+RW", "DVD+RW", nullptr, true, "-Z", "OK cdrecord success"},
        Recorded{kCompleteDvdMinusRw, "DVD-RW", "DVD+RW",
                 "901 DVD+RW expected, DVD-RW found -> eject", false, nullptr, nullptr},
        Recorded{kCompleteDvdMinusRw, "DVD-RW", "DVD-RW", nullptr, false, "-M",
                 "ERR :-( {device}: media is not appendable, aborting..."}));

// A dvd+rw-mediainfo that falls silent is stopped after the silence limit (one second here) and
// the burn fails with the time-out.
TEST_F(OutsideSimulation, ASilentMediainfoIsStopped) {
  daemon_.setEnv("VZ_TEST_DVD_SILENCE_S", "1");
  fakeMediainfo("",
                "echo 'INQUIRY:                [VIRTUAL ][DVDRW-1680      ][1.0 ]'\nexec sleep 60");
  startDaemon();
  insert("DVD+RW");
  LineClient c = client();
  session(c);
  ASSERT_EQ(c.command("setMedium DVD+RW"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR run_DVDplusRW_mediainfo timeout") << joined(reply);
  EXPECT_TRUE(runs("growisofs-dummy").empty());
}

// pelmora shows the refusal of a medium of another type; without --accept-other-medium it names
// the flag and waits for another medium (Ctrl-C then ends the wait), with it the burn goes on
// with the medium found.
TEST_F(OutsideSimulation, PelmoraAnswersAMediumOfAnotherTypeByItsFlag) {
  startDaemon();
  std::string tree = daemon_.root() + "/tree";
  fs::create_directories(tree);
  std::ofstream(tree + "/hello.txt") << "hello\n";
  std::string home = daemon_.root() + "/home";
  fs::create_directories(home);
  const std::map<std::string, std::string> env = {{"HOME", home},
                                                  {"PELMORA_HOST", "127.0.0.1"},
                                                  {"PELMORA_PORT", std::to_string(daemon_.port())}};
  std::string pelmora = DaemonFixture::binDir() + "/pelmora";
  const std::string refusal = "DVD-R expected, DVD+RW found -> eject";

  insert("DVD+RW");
  ProgramRunner asked(pelmora, {"burn", "--medium", "DVD-R", tree + "/"}, env);
  ASSERT_TRUE(asked.start());
  ASSERT_TRUE(asked.waitForOutput("or run with --accept-other-medium to use this one"))
      << asked.out() << asked.err();
  EXPECT_NE((asked.out() + asked.err()).find(refusal), std::string::npos) << asked.out();
  asked.signal(SIGINT);
  EXPECT_EQ(asked.wait(), 1) << asked.err();
  EXPECT_NE(asked.err().find("server: reservation cancelled"), std::string::npos) << asked.err();

  insert("DVD+RW");
  Finished f =
      runToEnd(pelmora, {"burn", "--medium", "DVD-R", "--accept-other-medium", tree + "/"}, env);
  EXPECT_EQ(f.status, 0) << f.out << f.err << logText();
  EXPECT_NE((f.out + f.err).find(refusal), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("cdrecord success"), std::string::npos) << f.out;
  EXPECT_NE(logText().find("Server::filterCancel: setAcceptMedium"), std::string::npos);
}

}  // namespace
}  // namespace vz::test
