// pelmora's jobs end to end on the drive simulator: a burn whose disc holds the tree, its JSON
// events, two clients on one writer, Ctrl-C during a wait, a DVD, audio tracks, blanking and
// copying. Every wait of the daemon is shortened through its test environment.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/DaemonFixture.h"
#include "support/ProgramRunner.h"
#include "support/SimulatorControl.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

std::string pelmora() { return DaemonFixture::binDir() + "/pelmora"; }

std::string patterned(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 31 + seed) ^ (i >> 9));
  return bytes;
}

class PelmoraBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.setEnv("VZ_TEST_QUEUE_POLL_MS", "100");
    daemon_.setEnv("VZ_TEST_MEDIUM_POLL_MS", "100");
    daemon_.setEnv("VZ_TEST_NO_DISC_PAUSE_MS", "20");
    daemon_.setEnv("VZ_TEST_WORKER_POLL_MS", "100");
    daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "2000");
    daemon_.setEnv("DRIVESIM_SPEED", "0");
    daemon_.addConfig("waitForCD = 1");
    // The written medium stays in the writer, so the test can read what is on it.
    daemon_.addConfig("ejectOnDone = off");
    home_ = daemon_.root() + "/home";
    fs::create_directories(home_);
  }
  // Only the first simulated writer (and the reader) is configured.
  void oneWriter() {
    daemon_.addConfig("devices = 0,0,0 " + devicePath(0) + " 1,0,0 " + devicePath(2));
  }
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }
  Env env() const {
    return {{"HOME", home_},
            {"PELMORA_HOST", "127.0.0.1"},
            {"PELMORA_PORT", std::to_string(daemon_.port())}};
  }
  Finished run(const std::vector<std::string>& args) const {
    return runToEnd(pelmora(), args, env());
  }
  std::string drivesim(const std::vector<std::string>& args) {
    ProgramRun r = daemon_.runProgram("drivesim", args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }
  std::string devicePath(int n) { return simulatedDevicePath(daemon_, n); }
  // A fresh medium of type in drive n.
  void insert(int n, const std::string& type) {
    drivesim({"eject", std::to_string(n)});
    drivesim({"insert", std::to_string(n), type});
  }
  std::string medium(int n) const {
    return readFile(daemon_.drivesDir() + "/drive" + std::to_string(n) + "/medium.img");
  }
  std::string tree() {
    std::string t = daemon_.root() + "/tree";
    fs::create_directories(t + "/docs");
    std::ofstream(t + "/docs/data.bin", std::ios::binary) << data_;
    std::ofstream(t + "/readme.txt") << "hello\n";
    return t;
  }

  DaemonFixture daemon_;
  std::string home_;
  std::string data_ = patterned(400000, 5);
};

TEST_F(PelmoraBurn, BurnWritesTheTreeAndReportsItsProgress) {
  oneWriter();
  startDaemon();
  Finished f = run({"burn", "--volid", "TRIP", tree() + "/"});
  ASSERT_EQ(f.status, 0) << f.err << f.out;
  EXPECT_NE(f.out.find("cdrecord success"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("uploading"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("writing"), std::string::npos) << f.out;
  std::string disc = medium(0);
  EXPECT_NE(disc.find(data_), std::string::npos) << "the disc image holds the file";
  EXPECT_NE(disc.find("TRIP"), std::string::npos);

  // The same with --json: one object per line, the upload, the hints and the final line.
  insert(0, "CD-R");
  Finished j = run({"--json", "burn", tree() + "/"});
  ASSERT_EQ(j.status, 0) << j.err;
  std::istringstream lines(j.out);
  std::set<std::string> kinds;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    kinds.insert(line.substr(10, line.find('"', 10) - 10));
  }
  for (const char* kind : {"upload", "hint", "done"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind << "\n" << j.out;
  }
  EXPECT_NE(j.out.find("{\"event\":\"done\",\"writer\":0,\"text\":\"cdrecord success\"}"),
            std::string::npos)
      << j.out;
}

TEST_F(PelmoraBurn, SecondClientShowsItsRankAndCtrlCFreesTheWriter) {
  oneWriter();
  startDaemon();
  drivesim({"autoload", "0", "off"});
  drivesim({"eject", "0"});
  std::string t = tree();
  ProgramRunner first(pelmora(), {"burn", t + "/"}, env());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitForOutput("writer reserved")) << first.out() << first.err();
  ProgramRunner second(pelmora(), {"--json", "burn", t + "/"}, env());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitForOutput("\"text\":\"rank 1\"")) << second.out() << second.err();

  // Ctrl-C: the first client cancels, hears the server's answer, and the writer goes on to the
  // second, which then burns the medium put in.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 1);
  EXPECT_NE(first.err().find("pelmora: server: reservation cancelled"), std::string::npos)
      << first.err();
  ASSERT_TRUE(second.waitForOutput("\"text\":\"writer reserved\"")) << second.out();
  drivesim({"insert", "0", "CD-R"});
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_NE(second.out().find("\"event\":\"done\""), std::string::npos) << second.out();
  EXPECT_NE(medium(0).find(data_), std::string::npos);
}

TEST_F(PelmoraBurn, CopiesOnTwoWritersAreToldApartAndOfflineBurnsEndAtOnce) {
  daemon_.addConfig("maxCopies = 4");
  startDaemon();
  Finished f = run({"--json", "burn", "--copies", "2", tree() + "/"});
  ASSERT_EQ(f.status, 0) << f.err << f.out;
  // Each copy is announced (101); the writers' lines carry their numbers from 1.
  size_t copies = 0;
  for (size_t at = 0; (at = f.out.find("\"code\":101,", at)) != std::string::npos; at++) copies++;
  EXPECT_EQ(copies, 2u) << f.out;
  EXPECT_NE(f.out.find("{\"event\":\"hint\",\"writer\":1,"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("{\"event\":\"hint\",\"writer\":2,"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("\"event\":\"done\""), std::string::npos) << f.out;

  Finished offline = run({"burn", "--offline", tree() + "/"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_NE(offline.out.find("burning offline"), std::string::npos) << offline.out;
}

TEST_F(PelmoraBurn, DvdBurnGoesToTheDvdWriter) {
  startDaemon();
  insert(1, "DVD+R");
  Finished f = run({"burn", "--medium", "DVD+R", tree() + "/"});
  ASSERT_EQ(f.status, 0) << f.err << f.out;
  EXPECT_NE(medium(1).find(data_), std::string::npos) << "the DVD image holds the file";
}

TEST_F(PelmoraBurn, AudioTracksFromWavAndMp3) {
  daemon_.addConfig("MP3decoding = on");
  oneWriter();
  startDaemon();
  std::string wav = daemon_.root() + "/tone.wav", mp3 = daemon_.root() + "/tone.mp3";
  ASSERT_EQ(
      runToEnd("/usr/bin/sox",
               {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"}, {})
          .status,
      0);
  ASSERT_EQ(runToEnd("/usr/bin/sox", {wav, mp3}, {}).status, 0);
  Finished f = run({"audio", "--cd-text", wav, mp3});
  EXPECT_EQ(f.status, 0) << f.err << f.out;
  EXPECT_NE(f.out.find("cdrecord success"), std::string::npos) << f.out;
  EXPECT_GT(medium(0).size(), 2u * 44100 * 4) << "two seconds of audio";

  Finished bad = run({"audio", daemon_.root() + "/tone.flac"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("audio files end in .wav, .mp3 or .ogg"), std::string::npos) << bad.err;
}

TEST_F(PelmoraBurn, BlankAndCopy) {
  oneWriter();
  startDaemon();
  drivesim({"eject", "0"});
  drivesim({"insert", "0", "CD-RW", "--written"});
  Finished blank = run({"blank", "--fast"});
  EXPECT_EQ(blank.status, 0) << blank.err << blank.out;
  EXPECT_NE(drivesim({"status"}).find("medium=blank"), std::string::npos) << drivesim({"status"});

  // The master goes into the reader when the server asks for it, and is copied onto the medium
  // in the writer.
  std::string image = daemon_.root() + "/master.iso";
  ASSERT_EQ(runToEnd("/usr/bin/genisoimage", {"-quiet", "-o", image, tree()}, {}).status, 0);
  insert(0, "CD-R");
  ProgramRunner copy(pelmora(), {"copy"}, env());
  ASSERT_TRUE(copy.start());
  ASSERT_TRUE(copy.waitForOutput("Please insert the master CD")) << copy.out() << copy.err();
  drivesim({"insert", "2", "CD-R", "--image", image});
  EXPECT_EQ(copy.wait(), 0) << copy.err() << copy.out();
  EXPECT_NE(medium(0).find(data_), std::string::npos);
}

}  // namespace
}  // namespace vz::test
