// CD writing, blanking and copying end to end on the drive simulator with the real mkisofs: what
// lands on the simulated disc, the argument lists the tools get, multi-session continuation, the
// retries a second attempt cures, and a tool that hangs.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "support/DaemonFixture.h"
#include "support/LoggedRuns.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

std::string joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The writing runs of cdrecord: the ones that write a track ("-data" or "-pad").
std::vector<Lines> writes(const std::string& log) {
  std::vector<Lines> all = commandLinesOf(log, "cdrecord-dummy"), result;
  for (const Lines& c : all) {
    if (std::find(c.begin(), c.end(), "-v") != c.end() &&
        (std::find(c.begin(), c.end(), "-data") != c.end() ||
         std::find(c.begin(), c.end(), "-pad") != c.end())) {
      result.push_back(c);
    }
  }
  return result;
}

bool contains(const Lines& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

// The words after word in args.
Lines after(const Lines& args, const std::string& word) {
  auto it = std::find(args.begin(), args.end(), word);
  return it == args.end() ? Lines{} : Lines(it + 1, args.end());
}

int countOf(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class CdTools : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.quickWriterPolls();
    daemon_.setEnv("VZ_TEST_FIXATION_TICK_MS", "50");
    daemon_.setEnv("DRIVESIM_SPEED", "0");
    daemon_.addConfig("ejectOnDone = off");
    // Media put in by a test stay in: no eject when a writer is reserved (autoload would bring a
    // fresh blank disc).
    daemon_.addConfig("ejectOnReservation = off");
  }

  // The first writer and the reader only, named by their device paths, so that programs that
  // read a drive (mkisofs -M) can open it.
  void start() {
    drivesim({"status"});
    daemon_.addConfig("devices = 0,0,0 " + device(0) + " 1,0,0 " + device(2));
    ASSERT_TRUE(daemon_.start()) << daemon_.failure();
  }

  ProgramRun drivesim(const std::vector<std::string>& args) {
    return daemon_.runProgram("drivesim", args);
  }
  std::string device(int n) const {
    return daemon_.drivesDir() + "/drive" + std::to_string(n) + "/device";
  }
  std::string mediumImage(int n) const {
    return daemon_.drivesDir() + "/drive" + std::to_string(n) + "/medium.img";
  }
  std::string status(int n) {
    std::istringstream in(drivesim({"status"}).out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.rfind(std::to_string(n) + " ", 0) == 0) return line;
    }
    return "";
  }
  std::string logText() const { return readFile(daemon_.logDir() + "/log") + daemon_.output(); }

  LineClient client() {
    LineClient c = daemon_.connectClient();
    c.setTimeout(std::chrono::seconds(60));
    EXPECT_EQ(c.command("setProtocol 4"), Lines{"OK "});
    return c;
  }

  // A "burnCopy": the copy opens the reader's tray for the master, which is put back once asked
  // for (with masterBack; else it stays out). Every line of the reply. Nothing in the daemon waits
  // for the master, only for the writer's disc, so with masterBack the writer is emptied first and
  // gets its blank disc only once the master is back in: the copy tool cannot look at the reader
  // before then, however slow the machine.
  Lines copyFromReader(LineClient& c, bool masterBack = true) {
    if (masterBack) {
      EXPECT_EQ(drivesim({"autoload", "0", "off"}).exitStatus, 0);
      EXPECT_EQ(drivesim({"eject", "0"}).exitStatus, 0);
    }
    c.send("burnCopy");
    if (!masterBack) return c.readReply();
    Lines reply;
    for (std::optional<std::string> line = c.readLine(); line; line = c.readLine()) {
      reply.push_back(*line);
      if (line->rfind("INFO Please insert the master CD", 0) == 0) break;
    }
    EXPECT_EQ(drivesim({"load", "2"}).exitStatus, 0);
    EXPECT_EQ(drivesim({"insert", "0", "auto"}).exitStatus, 0);
    for (const std::string& line : c.readReply()) reply.push_back(line);
    return reply;
  }

  void putFile(LineClient& c, const std::string& path, const std::string& bytes, int mode) {
    Lines reply = vz::test::putFile(c, path, bytes, mode, 1600000000);
    ASSERT_EQ(lastLine(reply), "OK file stored") << joined(reply);
  }

  DaemonFixture daemon_;
};

// isoinfo's "ls -lR" of the disc image: path -> mode text, for the session at sector.
std::map<std::string, std::string> listing(const std::string& image, long sector = 0) {
  std::string command = "isoinfo -R -l -i '" + image + "'";
  if (sector > 0) command += " -T " + std::to_string(sector);
  std::map<std::string, std::string> entries;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return entries;
  char buffer[4096];
  std::string dir;
  std::regex dirLine("^Directory listing of (.*)$");
  std::regex entry(R"re(^([-dlrwxsStT]{10}) .*\]  (.*?) *$)re");
  while (fgets(buffer, sizeof buffer, p)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::smatch m;
    if (std::regex_search(line, m, dirLine)) {
      dir = m[1];
    } else if (std::regex_search(line, m, entry)) {
      std::string name = m[2];
      if (name == "." || name == "..") continue;
      entries[dir + name] = m[1];
    }
  }
  pclose(p);
  return entries;
}

std::string extract(const std::string& image, const std::string& path, long sector = 0) {
  std::string command = "isoinfo -R -i '" + image + "' -x '" + path + "'";
  if (sector > 0) command += " -T " + std::to_string(sector);
  std::string bytes;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) return bytes;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) bytes.append(buffer, n);
  pclose(p);
  return bytes;
}

class CdToolsBothWays : public CdTools, public ::testing::WithParamInterface<bool> {};

INSTANTIATE_TEST_SUITE_P(CdTools, CdToolsBothWays, ::testing::Bool());

// On the fly (true) or from the writer's image file; a copy with cdrdao (true) or cdrecord.
TEST_P(CdToolsBothWays, DataCdHoldsExactlyTheUploadedTree) {
  {
    bool onTheFly = GetParam();
    daemon_.addConfig(std::string("imageOnTheFly = ") + (onTheFly ? "on" : "off"));
    start();
    LineClient c = client();
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    ASSERT_EQ(c.command("setRockRidge"), Lines{"OK "});
    ASSERT_EQ(c.command("setCloseCD"), Lines{"OK "});
    ASSERT_EQ(c.command("mkdir docs 750 1600000000"), Lines{"OK directory created"});
    ASSERT_EQ(c.command("mkdir docs/deep 755 1600000000"), Lines{"OK directory created"});
    std::string big = randomBytes(300000, 1), small = "hello\n", script = "#!/bin/sh\necho\n";
    putFile(c, "readme.txt", small, 0644);
    putFile(c, "docs/data%20file.bin", big, 0640);
    putFile(c, "docs/deep/run.sh", script, 0755);
    Lines reply = c.command("burnSession");
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);

    // Rock Ridge as mkisofs rationalises it: everyone may read, nobody write, and what one
    // could execute everyone may.
    std::map<std::string, std::string> want = {{"/readme.txt", "-r--r--r--"},
                                               {"/docs", "dr-xr-xr-x"},
                                               {"/docs/data file.bin", "-r--r--r--"},
                                               {"/docs/deep", "dr-xr-xr-x"},
                                               {"/docs/deep/run.sh", "-r-xr-xr-x"}};
    std::map<std::string, std::string> got = listing(mediumImage(0));
    // Entries come back as "/docs/" + name: normalise the directory part.
    std::map<std::string, std::string> normal;
    for (auto& [path, mode] : got) normal[std::regex_replace(path, std::regex("//+"), "/")] = mode;
    EXPECT_EQ(normal, want);
    EXPECT_EQ(extract(mediumImage(0), "/readme.txt"), small);
    EXPECT_EQ(extract(mediumImage(0), "/docs/data file.bin"), big);
    EXPECT_EQ(extract(mediumImage(0), "/docs/deep/run.sh"), script);
    EXPECT_NE(status(0).find("closed"), std::string::npos) << status(0);

    std::vector<Lines> w = writes(logText());
    ASSERT_EQ(w.size(), 1u);
    if (onTheFly) {
      ASSERT_GE(w[0].size(), 4u);
      EXPECT_EQ(w[0][w[0].size() - 1], "-");
      EXPECT_EQ(w[0][w[0].size() - 2], "-data");
      EXPECT_TRUE(contains(w[0], "-waiti"));
      std::vector<Lines> m = commandLinesOf(logText(), "mkisofs");
      ASSERT_EQ(m.size(), 2u) << "the size run and the feed";
      EXPECT_TRUE(contains(m[0], "-print-size"));
      EXPECT_FALSE(contains(m[1], "-o"));
    } else {
      EXPECT_EQ(after(w[0], "-data"), Lines{daemon_.spoolDir() + "/cdimage0.iso"});
      std::vector<Lines> m = commandLinesOf(logText(), "mkisofs");
      ASSERT_EQ(m.size(), 1u);
      EXPECT_EQ(after(m[0], "-o").at(0), daemon_.spoolDir() + "/cdimage0.iso");
    }
    EXPECT_FALSE(contains(w[0], "-multi"));
  }
}

// A mkisofs that fails (here on a boot image that is not in the session) fails the burn, on the
// fly too, where cdrecord writes the short image it was given without complaint.
TEST_P(CdToolsBothWays, AFailedMkisofsFailsTheBurn) {
  daemon_.addConfig(std::string("imageOnTheFly = ") + (GetParam() ? "on" : "off"));
  start();
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  putFile(c, "readme.txt", "hello\n", 0644);
  ASSERT_EQ(c.command("setBootImage nothere.img"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR can't make CD-image") << joined(reply);
}

// A CD-format WAV file: 16-bit stereo at 44100 Hz.
std::string wav(size_t frames, unsigned seed) {
  std::string data = randomBytes(frames * 4, seed);
  auto le32 = [](uint32_t v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
  };
  std::string h = "RIFF" + le32(36 + data.size()) + "WAVEfmt " + le32(16);
  h += std::string("\x01\x00\x02\x00", 4) + le32(44100) + le32(44100 * 4);
  h += std::string("\x04\x00\x10\x00", 4) + "data" + le32(data.size());
  return h + data;
}

TEST_F(CdTools, AudioCdWithCdTextAndDiscAtOnce) {
  start();
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(c.command("setDAO"), Lines{"OK "});
  for (unsigned track = 1; track <= 2; ++track) {
    std::string audio = wav(44100, track);
    c.sendRaw("putTrack wav " + std::to_string(audio.size()) + "\n" + audio);
    ASSERT_EQ(lastLine(c.readReply()), "OK file stored");
    std::string text = "TITLE=\"Track " + std::to_string(track) + "\"\n";
    c.sendRaw("putTrack inf " + std::to_string(text.size()) + "\n" + text);
    ASSERT_EQ(lastLine(c.readReply()), "OK file stored");
  }
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  std::vector<Lines> w = writes(logText());
  ASSERT_EQ(w.size(), 1u);
  Lines tail = after(w[0], "-v");
  ASSERT_EQ(tail.size(), 6u) << joined(w[0]);
  EXPECT_EQ(Lines(tail.begin(), tail.begin() + 4), (Lines{"-pad", "-dao", "-text", "-useinfo"}));
  EXPECT_NE(tail[4].find(".wav"), std::string::npos);
  EXPECT_NE(tail[5].find(".wav"), std::string::npos);
  EXPECT_LT(tail[4], tail[5]) << "tracks in number order";
  EXPECT_FALSE(contains(w[0], "-tao"));
}

TEST_F(CdTools, SecondSessionContinuesTheDisc) {
  daemon_.addConfig("imageOnTheFly = off");
  start();
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(c.command("setRockRidge"), Lines{"OK "});
  putFile(c, "first.txt", "first\n", 0644);
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);

  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(c.command("setRockRidge"), Lines{"OK "});
  putFile(c, "second.txt", "second\n", 0644);
  reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);

  std::vector<Lines> m = commandLinesOf(logText(), "mkisofs");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_FALSE(contains(m[0], "-C"));
  Lines continued = after(m[1], "-C");
  ASSERT_GE(continued.size(), 3u);
  std::smatch numbers;
  ASSERT_TRUE(std::regex_match(continued[0], numbers, std::regex("([0-9]+),([0-9]+)")))
      << continued[0];
  long next = std::stol(numbers[2]);
  EXPECT_GT(next, 0);
  EXPECT_EQ(continued[1], "-M");
  EXPECT_EQ(continued[2], device(0));
  std::vector<Lines> w = writes(logText());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(contains(w[0], "-multi"));
  // The new session holds the old tree and the new file.
  std::map<std::string, std::string> files = listing(mediumImage(0), next);
  EXPECT_EQ(files.count("/first.txt"), 1u) << status(0);
  EXPECT_EQ(files.count("/second.txt"), 1u) << status(0);
  EXPECT_EQ(extract(mediumImage(0), "/second.txt", next), "second\n");
  EXPECT_NE(status(0).find("2 sessions"), std::string::npos) << status(0);
}

TEST_F(CdTools, BlankingACdRw) {
  start();
  struct Case {
    const char* command;
    const char* mode;
  };
  const Case cases[] = {
      {"blank fast", "blank=fast"}, {"blank all", "blank=all"}, {"blank whatever", "blank=help"}};
  LineClient c = client();
  ASSERT_EQ(c.command("setShowCdrecord"), Lines{"OK "});
  size_t runs = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.command);
    ASSERT_EQ(drivesim({"insert", "0", "CD-RW", "--written"}).exitStatus, 0);
    Lines reply = c.command(k.command);
    EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    std::vector<Lines> blanks;
    for (const Lines& cmd : commandLinesOf(logText(), "cdrecord-dummy")) {
      for (const std::string& a : cmd) {
        if (a.rfind("blank=", 0) == 0) blanks.push_back(cmd);
      }
    }
    ASSERT_EQ(blanks.size(), ++runs);
    // The simulated cdrecord's help names gracetime, so the tool check sets it to 2.
    EXPECT_EQ(Lines(blanks.back().begin() + 2, blanks.back().end()),
              (Lines{k.mode, "gracetime=2", "speed=8", "-v"}))
        << "no -dummy";
    if (std::string(k.mode) == "blank=help") {
      EXPECT_NE(status(0).find("medium=CD-RW"), std::string::npos) << status(0);
    } else {
      EXPECT_NE(status(0).find("blank"), std::string::npos) << status(0);
      EXPECT_TRUE(std::any_of(reply.begin(), reply.end(), [](const std::string& l) {
        return l == "HINT percentDone 100.000000";
      })) << joined(reply);
    }
  }
}

TEST_P(CdToolsBothWays, CopiesFromTheReader) {
  {
    bool withCdrdao = GetParam();
    if (withCdrdao) daemon_.addConfig("cdrdao = on");
    start();
    LineClient c = client();
    Lines reply = copyFromReader(c);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    std::string source = readFile(mediumImage(2)), copy = readFile(mediumImage(0));
    ASSERT_GT(source.size(), 16u * 2048);
    ASSERT_GE(copy.size(), source.size()) << status(0);
    EXPECT_TRUE(copy.compare(0, source.size(), source) == 0) << "the copy holds the source's bytes";
    if (withCdrdao) {
      std::vector<Lines> runs = commandLinesOf(logText(), "cdrdao-dummy");
      ASSERT_EQ(runs.size(), 1u);
      EXPECT_EQ(Lines(runs[0].begin() + 1, runs[0].begin() + 4),
                (Lines{"copy", "-n", "--on-the-fly"}));
      EXPECT_EQ(after(runs[0], "--speed").at(0), "8");
      EXPECT_EQ(after(runs[0], "--source-device").at(0), "1,0,0");
      EXPECT_EQ(after(runs[0], "--device"), Lines{"0,0,0"});
    } else {
      std::vector<Lines> w;
      for (const Lines& cmd : commandLinesOf(logText(), "cdrecord-dummy")) {
        if (contains(cmd, "-isosize")) w.push_back(cmd);
      }
      ASSERT_EQ(w.size(), 1u);
      EXPECT_EQ(after(w[0], "-v"), (Lines{"-isosize", device(2)}));
    }
  }
}

// Tool output reaches a client only as it asked for it: each switch for its own tool, a protocol
// level above 1 for both; with the image made first or streamed into cdrecord (the parameter),
// on a DVD, where growisofs's lines (mkisofs's among them) count as mkisofs output, and on the
// worker's writer of a parallel burn as on the connection's own.
TEST_P(CdToolsBothWays, ToolOutputReachesOnlyAClientThatAskedForIt) {
  struct Case {
    std::vector<std::string> setup;
    bool cdrecordLines, mkisofsLines;
    bool twoWriters = false;
  } cases[] = {
      {{}, false, false},
      {{"setShowCdrecord"}, true, false},
      {{"setShowMkisofs"}, false, true},
      {{"setProtocol 2"}, true, true},
      {{"setMedium DVD+RW"}, false, false},
      {{"setMedium DVD+RW", "setShowCdrecord"}, false, false},
      {{"setMedium DVD+RW", "setShowMkisofs"}, false, true},
      {{"setProtocol 6", "setCopies 2"}, true, true, true},
  };
  daemon_.addConfig(std::string("imageOnTheFly = ") + (GetParam() ? "on" : "off"));
  daemon_.addConfig("maxCopies = 4");
  daemon_.addConfig("DVDSupport = on");
  drivesim({"status"});
  daemon_.addConfig("devices = 0,0,0 " + device(0) + " 0,1,0 " + device(1));
  ASSERT_TRUE(daemon_.start()) << daemon_.failure();
  for (const Case& c : cases) {
    std::string name = "none";
    for (const std::string& s : c.setup) name += "; " + s;
    SCOPED_TRACE(name);
    // The writers of the parallel burn get their discs only once both are reserved, so neither
    // makes both copies before the other has taken one, however slow the machine.
    for (const char* n : {"0", "1"}) {
      if (c.twoWriters) {
        ASSERT_EQ(drivesim({"autoload", n, "off"}).exitStatus, 0);
        ASSERT_EQ(drivesim({"eject", n}).exitStatus, 0);
      } else {
        ASSERT_EQ(drivesim({"insert", n, "auto"}).exitStatus, 0);
      }
    }
    LineClient client = daemon_.connectClient();
    client.setTimeout(std::chrono::seconds(60));
    ASSERT_EQ(client.command("newSession"), Lines{"OK "});
    putFile(client, "a.txt", "a\n", 0644);
    // After the new session, which resets the options (not the output switches).
    for (const std::string& s : c.setup) ASSERT_EQ(client.command(s), Lines{"OK "});
    Lines reply;
    if (c.twoWriters) {
      client.send("burnSession");
      for (const char* reserved : {"W1 HINT writer reserved", "W2 HINT writer reserved"}) {
        while (std::find(reply.begin(), reply.end(), reserved) == reply.end()) {
          std::optional<std::string> line = client.readLine();
          ASSERT_TRUE(line && !LineClient::isFinal(*line)) << reserved << "\n" << joined(reply);
          reply.push_back(*line);
        }
      }
      for (const char* n : {"0", "1"}) ASSERT_EQ(drivesim({"insert", n, "auto"}).exitStatus, 0);
    }
    Lines rest = c.twoWriters ? client.readReply() : client.command("burnSession");
    reply.insert(reply.end(), rest.begin(), rest.end());
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    // A line of a parallel burn begins with its writer's number.
    auto any = [&](const std::string& prefix) {
      return std::any_of(reply.begin(), reply.end(), [&](const std::string& l) {
        return std::regex_search(l, std::regex("^(W[0-9]+ )?" + prefix));
      });
    };
    EXPECT_EQ(any("CDRECORD "), c.cdrecordLines) << joined(reply);
    EXPECT_EQ(any("MKISOFS "), c.mkisofsLines) << joined(reply);
    if (c.twoWriters) {
      EXPECT_TRUE(any("W1 MKISOFS ") && any("W2 MKISOFS ")) << joined(reply);
    }
  }
}

// A drive that vanishes has the privileged helper rescan the SCSI bus ("-scsi", nothing else),
// when it is the bus's first CD drive: before a write, where the burn goes on once the drive is
// back, and during a write, at the eleventh lost command, after which the twelfth ends the run;
// a drive that does not come back is asked 30 times, and the daemon's look for a disc after the
// failed write has the bus rescanned again. The root gate is our helper behind a wrapper that
// notes its arguments and then, as the kernel's scan would, brings the simulated drive back or
// (once) leaves it lost; the helper itself scans the hosts of a made-up sysfs.
TEST_F(CdTools, ALostDriveHasTheBusRescanned) {
  struct Case {
    const char* name;
    const char* lostAt;  // percent of the write; 0: before it
    bool comesBack;
    const char* reply;
    const char* calls;
    int inquiriesAfterScan;  // after the first scan
  } cases[] = {
      {"lost before the write", "0", true, "OK cdrecord success", "-scsi\n", 1},
      {"lost while writing, back", "50", true, "ERR unknown cdrecord error", "-scsi\n", 1},
      {"lost while writing, gone", "50", false, "ERR unknown cdrecord error", "-scsi\n-scsi\n", 30},
  };
  std::string root = daemon_.root();
  std::string hosts = root + "/sys/class/scsi_host";
  fs::create_directories(hosts + "/host0");
  std::string gate = root + "/rootgate";
  std::ofstream(gate) << "#!/bin/sh\n"
                      << "printf '%s\\n' \"$*\" >> '" << root << "/rootgate.calls'\n"
                      << "if [ \"$1\" = -scsi ] && [ -e '" << root << "/comes-back' ]; then\n"
                      << "  '" << DaemonFixture::binDir() << "/drivesim' fault 0 none\n"
                      << "elif [ \"$1\" = -scsi ]; then\n"
                      << "  '" << DaemonFixture::binDir() << "/drivesim' fault 0 nodevice\n"
                      << "  : > '" << root << "/comes-back'\n"
                      << "fi\n"
                      << "exec '" << DaemonFixture::binDir() << "/RuvozozAdir' \"$@\"\n";
  fs::permissions(gate, fs::perms::owner_all);
  daemon_.addConfig("rootGatePath = " + gate);
  daemon_.setEnv("VZ_SYSFS_ROOT", root + "/sys");
  daemon_.setEnv("VZ_TEST_RESCAN_PAUSE_MS", "10");
  drivesim({"status"});
  // The rescan is for the bus's first CD drive only, which the simulator also knows as /dev/scd0.
  daemon_.addConfig("devices = 0,0,0 /dev/scd0");
  ASSERT_TRUE(daemon_.start()) << daemon_.failure();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(root + "/rootgate.calls");
    fs::remove(root + "/comes-back");
    if (c.comesBack) std::ofstream(root + "/comes-back");
    std::ofstream(hosts + "/host0/scan", std::ios::trunc);
    ASSERT_EQ(drivesim({"insert", "0", "auto"}).exitStatus, 0);
    // The greeting comes once the daemon has detected its writers, which the fault would hide.
    LineClient client = this->client();
    ASSERT_EQ(lastLine(daemon_.greeting()), "OK connected") << daemon_.output();
    ASSERT_EQ(client.command("newSession"), Lines{"OK "});
    putFile(client, "a.bin", randomBytes(400000, 7), 0644);
    ASSERT_EQ(drivesim({"fault", "0", "nodevice", c.lostAt}).exitStatus, 0);
    size_t logStart = daemon_.output().size();
    Lines reply = client.command("burnSession");
    EXPECT_EQ(lastLine(reply), c.reply) << joined(reply);
    EXPECT_EQ(readFile(root + "/rootgate.calls"), c.calls);
    EXPECT_EQ(readFile(hosts + "/host0/scan"), "- - -\n") << "our helper scanned the bus";
    std::string log = daemon_.output().substr(logStart);
    size_t scan = log.find("running RuvozozAdir -scsi...\n");
    size_t done = log.find("running RuvozozAdir -scsi... done");
    ASSERT_NE(scan, std::string::npos) << log;
    ASSERT_NE(done, std::string::npos) << log;
    int inquiries = 0;
    for (const Lines& run : commandLinesOf(log.substr(scan, done - scan), "cdrecord-dummy")) {
      if (contains(run, "-inq")) inquiries++;
    }
    EXPECT_EQ(inquiries, c.inquiriesAfterScan);
    ASSERT_EQ(drivesim({"fault", "0", "none"}).exitStatus, 0);
  }
}

// A bus scan that hangs in the kernel does not hold the burn: after the scan's bound the root
// gate is cancelled through its cancel file (it runs with other rights, so the signal is taken
// to fail), the daemon logs it and goes on without asking the drive again. The stand-in gate is
// our helper scanning a made-up sysfs whose scan file is a pipe nobody reads, so its write never
// ends, as a hanging kernel scan would.
TEST_F(CdTools, ABusScanThatHangsIsCancelledAfterItsBound) {
  std::string root = daemon_.root();
  std::string hosts = root + "/sys/class/scsi_host";
  fs::create_directories(hosts + "/host0");
  ASSERT_EQ(mkfifo((hosts + "/host0/scan").c_str(), 0600), 0);
  std::string gate = root + "/rootgate";
  std::ofstream(gate) << "#!/bin/sh\n"
                      << "printf '%s\\n' \"$*\" >> '" << root << "/rootgate.calls'\n"
                      << "echo $$ > '" << root << "/rootgate.pid'\n"
                      << "[ \"$1\" = -scsi ] && '" << DaemonFixture::binDir()
                      << "/drivesim' fault 0 none\n"
                      << "exec '" << DaemonFixture::binDir() << "/RuvozozAdir' \"$@\"\n";
  fs::permissions(gate, fs::perms::owner_all);
  daemon_.addConfig("rootGatePath = " + gate);
  daemon_.addConfig("devices = 0,0,0 /dev/scd0");
  daemon_.setEnv("VZ_SYSFS_ROOT", root + "/sys");
  daemon_.setEnv("VZ_TEST_RESCAN_S", "1");
  daemon_.setEnv("VZ_TEST_RESCAN_PAUSE_MS", "10");
  daemon_.setEnv("VZ_TEST_CANCEL_SIGNAL_FAILS", "1");
  drivesim({"status"});
  ASSERT_TRUE(daemon_.start()) << daemon_.failure();
  ASSERT_EQ(drivesim({"insert", "0", "auto"}).exitStatus, 0);
  LineClient client = this->client();
  ASSERT_EQ(lastLine(daemon_.greeting()), "OK connected") << daemon_.output();
  ASSERT_EQ(client.command("newSession"), Lines{"OK "});
  putFile(client, "a.bin", randomBytes(400000, 7), 0644);
  ASSERT_EQ(drivesim({"fault", "0", "nodevice", "50"}).exitStatus, 0);
  size_t logStart = daemon_.output().size();
  Lines reply = client.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR unknown cdrecord error") << joined(reply);
  EXPECT_EQ(readFile(root + "/rootgate.calls"), "-scsi\n");
  std::string log = daemon_.output().substr(logStart);
  EXPECT_NE(log.find("running RuvozozAdir -scsi... not done after 1 s, cancelled"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("running RuvozozAdir -scsi... done"), std::string::npos) << log;
  // The gate was collected before the burn went on, and its cancel file went with it.
  pid_t gatePid = std::stoi(readFile(root + "/rootgate.pid"));
  EXPECT_NE(kill(gatePid, 0), 0) << "the root gate still runs";
  std::vector<std::string> left;
  if (fs::exists(daemon_.logDir() + "/cancel")) {
    for (const auto& e : fs::directory_iterator(daemon_.logDir() + "/cancel")) {
      left.push_back(e.path().filename().string());
    }
  }
  EXPECT_TRUE(left.empty()) << left.front();
  // The writer is free for the next burn, on a new blank disc.
  ASSERT_EQ(drivesim({"insert", "0", "auto"}).exitStatus, 0);
  ASSERT_EQ(client.command("newSession"), Lines{"OK "});
  putFile(client, "b.bin", randomBytes(1000, 8), 0644);
  Lines again = client.command("burnSession");
  EXPECT_EQ(lastLine(again), "OK cdrecord success") << joined(again);
}

// A cdrdao copy that fails says why, with the cause cdrdao named first; the writer and the
// reader are free again for the next copy.
TEST_F(CdTools, AFailedCdrdaoCopySaysWhy) {
  daemon_.addConfig("cdrdao = on");
  start();
  LineClient c = client();
  // Without the master the copy ends when cdrdao gives up on the reader.
  Lines reply = copyFromReader(c, false);
  EXPECT_EQ(lastLine(reply), "ERR Unit not ready, giving up.") << joined(reply);
  ASSERT_EQ(drivesim({"fault", "0", "pca"}).exitStatus, 0);
  reply = copyFromReader(c);
  EXPECT_EQ(lastLine(reply), "ERR Power calibration area error.") << joined(reply);
  ASSERT_EQ(drivesim({"fault", "0", "none"}).exitStatus, 0);
  reply = copyFromReader(c);
  EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
}

// A copy whose tool hangs on the drive ends after the silence limit with the tool's time-out,
// cdrdao's (true) or cdrecord's, and leaves the reader and the writer free for the next copy.
TEST_P(CdToolsBothWays, AHangingCopyEndsWithTheTimeOut) {
  bool withCdrdao = GetParam();
  if (withCdrdao) daemon_.addConfig("cdrdao = on");
  daemon_.setEnv("VZ_TEST_CDRECORD_SILENCE_S", "2");
  daemon_.setEnv("VZ_TEST_CDRDAO_SILENCE_S", "2");
  start();
  ASSERT_EQ(drivesim({"fault", "0", "hang", "50"}).exitStatus, 0);
  LineClient c = client();
  Lines reply = copyFromReader(c);
  EXPECT_EQ(lastLine(reply), withCdrdao ? "ERR cdrdao timeout" : "ERR cdrecord timeout")
      << joined(reply);
  ASSERT_EQ(drivesim({"fault", "0", "none"}).exitStatus, 0);
  reply = copyFromReader(c);
  EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
}

TEST_F(CdTools, PowerCalibrationErrorsAreTriedThreeTimes) {
  start();
  ASSERT_EQ(drivesim({"fault", "0", "pca"}).exitStatus, 0);
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  putFile(c, "a.txt", "a\n", 0644);
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR power calibration area error") << joined(reply);
  std::string log = logText();
  EXPECT_EQ(writes(log).size(), 3u);
  EXPECT_EQ(countOf(log, "Server::run_cdrecord() retry 2"), 1);
  EXPECT_EQ(countOf(log, "Server::run_cdrecord() retry 3"), 1);
  EXPECT_EQ(countOf(log, "Server::run_cdrecord() retry 4"), 0);
}

TEST_F(CdTools, AHangingCdrecordEndsWithTheTimeOut) {
  daemon_.setEnv("VZ_TEST_CDRECORD_SILENCE_S", "2");
  start();
  ASSERT_EQ(drivesim({"fault", "0", "hang", "50"}).exitStatus, 0);
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  putFile(c, "a.bin", randomBytes(400000, 5), 0644);
  auto begin = std::chrono::steady_clock::now();
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR cdrecord timeout") << joined(reply);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(30));
  ASSERT_EQ(drivesim({"fault", "0", "none"}).exitStatus, 0);
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
}

// cdrecord says nothing while it fixates: the percent is estimated once a tick from the parser's
// fixation estimate, rises, stays below 100 and becomes 100 with "Fixating time:". The simulated
// drives run twenty times faster than real ones here, so fixation takes about a second.
TEST_F(CdTools, FixationProgressIsEstimatedWhileCdrecordIsSilent) {
  daemon_.setEnv("DRIVESIM_SPEED", "20");
  start();
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  putFile(c, "a.txt", "a\n", 0644);
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  auto fixating = std::find(reply.begin(), reply.end(), "HINT fixating");
  ASSERT_NE(fixating, reply.end()) << joined(reply);
  std::vector<int> estimates;
  bool full = false;
  for (auto it = fixating + 1; it != reply.end(); ++it) {
    std::smatch m;
    if (!std::regex_match(*it, m, std::regex("HINT percentDone ([0-9]+)"))) continue;
    int percent = std::stoi(m[1]);
    if (percent == 100) {
      full = true;
      break;
    }
    estimates.push_back(percent);
  }
  EXPECT_TRUE(full) << joined(reply);
  ASSERT_GE(estimates.size(), 3u) << joined(reply);
  EXPECT_TRUE(std::is_sorted(estimates.begin(), estimates.end()));
  EXPECT_LT(estimates.front(), estimates.back());
  EXPECT_LT(estimates.back(), 100);
}

// A disc so full that no further session fits: the first attempt stops at "Last chance to quit"
// and the second writes the session without -multi, closing the disc. The drive's grace time must
// pass in real time for the stop to come before the write, so the daemon's simulated drives run
// twenty times faster than real ones instead of as fast as possible; the first session, which
// fills the disc, is written beforehand by hand as fast as possible.
TEST_F(CdTools, RestartWithoutMultiWhenNoFurtherSessionFits) {
  daemon_.setEnv("DRIVESIM_SPEED", "20");
  start();
  std::string tree = daemon_.root() + "/filler";
  fs::create_directories(tree);
  {
    std::string filler = tree + "/filler.bin";
    std::ofstream(filler).put('\0');
    // 359849 sectors of capacity: a first session of 341000 leaves fewer than 11250 after the gap.
    // The file is sparse, so it costs no disc space here.
    ASSERT_EQ(truncate(filler.c_str(), 341000L * 2048), 0);
  }
  std::string burn =
      "cd '" + tree + "' && n=$(mkisofs -quiet -print-size .) && mkisofs -quiet . | " +
      "DRIVESIM_SPEED=0 DRIVESIM_DIR='" + daemon_.drivesDir() + "' '" + DaemonFixture::binDir() +
      "/cdrecord-dummy' dev=0,0,0 -multi tsize=${n}s " + "-data - >/dev/null 2>&1";
  ASSERT_EQ(std::system(burn.c_str()), 0);
  fs::remove_all(tree);
  ASSERT_NE(status(0).find("open"), std::string::npos) << status(0);

  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  putFile(c, "late.txt", "late\n", 0644);
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  std::vector<Lines> w = writes(logText());
  ASSERT_EQ(w.size(), 2u);
  EXPECT_TRUE(contains(w[0], "-multi"));
  EXPECT_FALSE(contains(w[1], "-multi"));
  EXPECT_EQ(countOf(logText(), "Server::run_cdrecord() retry 2"), 1);
  EXPECT_NE(status(0).find("closed"), std::string::npos) << status(0);
  EXPECT_NE(status(0).find("2 sessions"), std::string::npos) << status(0);
}

}  // namespace
}  // namespace vz::test
