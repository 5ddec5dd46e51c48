// Reading discs into a session and verifying written discs, over TCP on the drive simulator: the
// verifier's run after a data burn, an image burn and a copy, a disc written with a wrong byte, a
// verification the client cancels, and "readImage" of the reader's disc. Every wait of the daemon
// is shortened through its test environment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include "support/SimulatedBurnFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

bool hasStarting(const Lines& lines, const std::string& prefix) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
}

class Reading : public SimulatedBurnFixture {
 protected:
  void SetUp() override {
    SimulatedBurnFixture::SetUp();
    daemon_.addConfig("writeProtection = off");
  }

  // A new session (which starts from fresh options) with verification on.
  void newSession(LineClient& c) {
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    ASSERT_EQ(c.command("setVerify"), Lines{"OK "});
  }

  // A data session holding one file of the given size.
  void session(LineClient& c, size_t size = 6) {
    newSession(c);
    std::string data(size, 'v');
    for (size_t i = 0; i < size; i += 97) data[i] = static_cast<char>('a' + i % 26);
    c.sendRaw("putFile data.bin " + std::to_string(size) + " 644 0\n" + data);
    Lines reply = c.readReply();
    ASSERT_EQ(lastLine(reply).rfind("OK", 0), 0u) << joined(reply);
  }
};

TEST_F(Reading, ADataBurnIsVerified) {
  startDaemon();
  LineClient c = client();
  session(c);
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT verifying")) << joined(reply);
  EXPECT_TRUE(hasStarting(reply, "HINT percentDone ")) << joined(reply);
  // The verifier compared the disc; it did not end quietly on an empty drive.
  EXPECT_EQ(daemon_.output().find("No medium found"), std::string::npos) << daemon_.output();
  EXPECT_NE(daemon_.output().find("Server::verify()"), std::string::npos);
  // The short read before the verifier went into the daemon's spool directory.
  EXPECT_NE(daemon_.output().find("f=" + daemon_.spoolDir()), std::string::npos)
      << daemon_.output();
}

TEST_F(Reading, AWronglyWrittenByteIsOneVerifyError) {
  startDaemon();
  drivesim({"fault", "0", "badbyte", "50"});
  LineClient c = client();
  session(c, 1 << 20);
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "ERR 1 verify errors") << joined(reply);
}

TEST_F(Reading, AnImageBurnIsVerifiedAgainstTheImage) {
  startDaemon();
  LineClient c = client();
  newSession(c);
  std::string image = readBytes(mediumImage(2));
  ASSERT_FALSE(image.empty());
  c.sendRaw("putTrack iso " + std::to_string(image.size()) + "\n" + image);
  Lines put = c.readReply();
  ASSERT_EQ(lastLine(put).rfind("OK", 0), 0u) << joined(put);
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT verifying")) << joined(reply);
  EXPECT_EQ(daemon_.output().find("No medium found"), std::string::npos) << daemon_.output();
}

TEST_F(Reading, ACopyIsVerifiedAgainstTheReader) {
  daemon_.addConfig("copySupport = on");
  startDaemon();
  LineClient c = client();
  ASSERT_EQ(c.command("setVerify"), Lines{"OK "});
  Lines reply = c.command("burnCopy");
  ASSERT_EQ(lastLine(reply).rfind("OK", 0), 0u) << joined(reply);
  EXPECT_TRUE(has(reply, "HINT verifying")) << joined(reply);
  EXPECT_EQ(daemon_.output().find("No medium found"), std::string::npos) << daemon_.output();
}

TEST_F(Reading, ACancelledVerificationEndsQuietly) {
  daemon_.setEnv("DRIVESIM_SPEED", "1");
  startDaemon();
  LineClient c = client();
  session(c, 3 << 20);
  c.send("burnSession");
  Lines seen;
  ASSERT_TRUE(readUntil(c, "HINT verifying", seen, true)) << joined(seen);
  c.send("cancel");
  Lines rest = c.readReply();
  EXPECT_EQ(lastLine(rest), "OK cdrecord success") << joined(rest);
  EXPECT_NE(daemon_.output().find("cancelling Ziruruzuv..."), std::string::npos);
}

// Part of a line sent while the written disc is verified holds nothing: the verification goes on
// to its end, and the line counts once it is whole (the cancel then comes between commands and
// sends nothing). Through TLS part of a record is held no more: it comes after a record with the
// first part of the line.
TEST_F(Reading, PartOfALineHoldsNoVerification) {
  // The verifier starts comparing only once the test lets it, after the part was read.
  std::string fifo = daemon_.root() + "/go";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string script = daemon_.root() + "/verifier";
  std::ofstream(script) << "#!/bin/sh\nread go < '" << fifo << "'\nexec '"
                        << DaemonFixture::binDir() << "/Ziruruzuv-dummy' \"$@\"\n";
  fs::permissions(script, fs::perms::owner_all);
  daemon_.addConfig("verifySimulationPath = " + script);
  daemon_.addConfig("SSL = on");
  startDaemon();
  const struct {
    bool tls;
    std::string part;  // of the line "cancel\n"
  } cases[] = {{true, "ca"}, {false, "can"}};
  for (const auto& t : cases) {
    SCOPED_TRACE(t.tls ? "TLS" : "clear");
    LineClient c = t.tls ? tlsClient() : client();
    session(c);
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(c, "HINT verifying", seen)) << joined(seen);
    std::string rest = std::string("cancel\n").substr(t.part.size());
    std::string restRecord;
    if (t.tls) {
      std::string first = c.sealed(t.part);
      restRecord = c.sealed(rest);
      c.sendOnSocket(first + restRecord.substr(0, 3));
    } else {
      c.sendRaw(t.part);
    }
    std::string partLog =
        "Server::isCommandCancelled: " + std::to_string(t.part.size()) + " bytes of a line so far";
    bool partRead = daemon_.waitForOutput(partLog);
    // The verifier has started: it goes on in any case, so none is left waiting for the test.
    std::ofstream(fifo) << "go\n";
    ASSERT_TRUE(partRead) << daemon_.output();
    Lines reply = c.readReply();
    EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
    // The verifier compared the disc to its end.
    EXPECT_EQ(daemon_.output().find("No medium found"), std::string::npos) << daemon_.output();
    if (t.tls) {
      c.sendOnSocket(restRecord.substr(3));
    } else {
      c.sendRaw(rest);
    }
    EXPECT_EQ(c.command("setSpeed"), Lines{"ERR missing or invalid argument"});
    EXPECT_EQ(daemon_.output().find("cancelling Ziruruzuv..."), std::string::npos);
  }
}

// A verifier running with other rights is out of reach of the daemon's signal (the daemon is told
// that the signal fails; the verifier ignores SIGTERM): the cancel reaches it through its cancel
// file, while it compares (it stops long before its comparison would have ended) as while it
// hangs silently on a drive that does not answer (here a FIFO nobody writes).
TEST_F(Reading, ACancelStopsAVerifierOutOfReachOfSignalsThroughItsFile) {
  daemon_.setEnv("VZ_TEST_CANCEL_SIGNAL_FAILS", "1");
  // Without the cancel the hanging verifier would end with a time-out only after this.
  daemon_.setEnv("VZ_TEST_VERIFY_SILENCE_S", "120");
  std::string script = daemon_.root() + "/verifier";
  std::string fifo = daemon_.root() + "/silent-drive";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string verifier = "'" + DaemonFixture::binDir() + "/Ziruruzuv-dummy'";
  auto writeScript = [&](const std::string& body) {
    {
      std::ofstream out(script, std::ios::trunc);
      out << "#!/bin/sh\ntrap '' TERM\n" << body << "\n";
    }
    fs::permissions(script, fs::perms::owner_all);
  };
  // The daemon checks at start that its verifier is there.
  writeScript("exec " + verifier + " \"$@\"");
  daemon_.addConfig("verifySimulationPath = " + script);
  startDaemon();
  const struct {
    std::string body;
    std::string running;  // the line that shows the verifier at work
  } cases[] = {
      {"DRIVESIM_SPEED=1 exec " + verifier + " \"$@\"", "Ziruruzuv 1 MB, "},
      {"while [ $# -gt 2 ]; do shift; done\necho 'reading the disc'\nexec " + verifier +
           " \"$1\" '" + fifo + "'",
       "Ziruruzuv reading the disc"},
  };
  constexpr int kMegabytes = 40;
  int cancels = 0;
  for (const auto& t : cases) {
    SCOPED_TRACE(t.running);
    writeScript(t.body);
    LineClient c = client();
    session(c, kMegabytes << 20);
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(c, t.running, seen, true)) << joined(seen);
    c.send("cancel");
    Lines rest = c.readReply();
    EXPECT_EQ(lastLine(rest), "OK cdrecord success") << joined(rest);
    int lastMb = 0;
    for (const std::string& line : rest) {
      int mb = 0, percent = 0;
      if (sscanf(line.c_str(), "Ziruruzuv %d MB, %d", &mb, &percent) == 2) lastMb = mb;
    }
    EXPECT_LT(lastMb, kMegabytes) << joined(rest);
    std::string log = daemon_.output();
    size_t at = 0;
    int found = 0;
    while ((at = log.find(" Operation not permitted", at)) != std::string::npos) found++, at++;
    EXPECT_EQ(found, ++cancels) << log;
    // The file was taken back once the verifier had ended.
    EXPECT_TRUE(fs::is_empty(daemon_.logDir() + "/cancel"));
  }
}

// A verifier that prints nonsense fails the burn with its last line when it ends badly, and one
// that falls silent is stopped after the silence allowed to it.
TEST_F(Reading, AGarbledOrSilentVerifierEndsTheVerification) {
  daemon_.setEnv("VZ_TEST_VERIFY_SILENCE_S", "1");
  std::string script = daemon_.root() + "/verifier";
  daemon_.addConfig("verifySimulationPath = " + script);
  auto writeVerifier = [&](const char* body) {
    {
      std::ofstream out(script);
      out << "#!/bin/sh\n" << body;
    }
    fs::permissions(script, fs::perms::owner_all);
  };
  // The daemon checks at its start that the verifier exists.
  writeVerifier("exit 0\n");
  startDaemon();
  const struct {
    const char* body;
    const char* reply;
  } cases[] = {
      {"printf '%s\\n' 'MB, MB' '999999999 MB, 1' '-7 MB, 2' 'error' 'x: error: y'\nexit 0\n",
       "OK cdrecord success"},
      {"printf '%s\\n' '12 MB' '\\001\\002 MB,' 'garbage at the end'\nexit 9\n",
       "ERR garbage at the end"},
      {"exec sleep 30\n", "ERR Ziruruzuv timeout"},
  };
  for (const auto& t : cases) {
    writeVerifier(t.body);
    LineClient c = client();
    session(c);
    Lines reply = c.command("burnSession");
    EXPECT_EQ(lastLine(reply), t.reply) << t.body << joined(reply);
  }
}

TEST_F(Reading, ReadImageFillsTheSessionWithTheReadersDisc) {
  daemon_.addConfig("importImageSupport = on");
  startDaemon();
  // The disc of the reader, in the first writer, which readImage reserves.
  drivesim({"insert", "0", "CD-R", "--image", mediumImage(2)});
  std::string disc = readBytes(mediumImage(2));
  ASSERT_FALSE(disc.empty());
  LineClient c = client();
  Lines opened = c.command("newSession");
  ASSERT_EQ(opened, Lines{"OK "});
  Lines reply = c.command("readImage");
  ASSERT_EQ(lastLine(reply), "OK readcd success") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT cdrecord started")) << joined(reply);
  std::vector<std::string> tracks;
  for (const auto& e : fs::recursive_directory_iterator(daemon_.spoolDir())) {
    if (e.path().extension() == ".iso") tracks.push_back(e.path().string());
  }
  ASSERT_EQ(tracks.size(), 1u);
  std::string track = readBytes(tracks[0]);
  ASSERT_EQ(track.size(), disc.size());
  EXPECT_TRUE(track == disc) << "the track differs from the disc";
}

// The reader's disc with its volume stretched to sectors, the sectors after the ones it holds
// filled with a pattern that differs per block; the image file holds only imageSectors of them
// (a shorter image is a disc whose volume claims more than was written).
std::string stretchedDisc(const std::string& reader, int sectors, int imageSectors) {
  std::string disc = readBytes(reader);
  if (disc.size() < 17 * 2048) return "";
  for (int i = 0; i < 4; i++) {
    disc[16 * 2048 + 80 + i] = static_cast<char>(sectors >> (8 * i));
    disc[16 * 2048 + 87 - i] = static_cast<char>(sectors >> (8 * i));
  }
  disc.resize(static_cast<size_t>(imageSectors) * 2048, '\0');
  for (size_t at = readBytes(reader).size(); at < disc.size(); at++) {
    disc[at] = static_cast<char>(at / 2048 + at % 251);
  }
  return disc;
}

TEST_F(Reading, ReadImageStoresEveryBlockUpToTheLimitOrTheEnd) {
  // Discs of more than one read of the pipe and more than one progress step (2048 sectors),
  // against a session limit of 5 MiB (2560 sectors).
  struct Case {
    const char* name;
    int sectors;       // the volume's size
    int imageSectors;  // what the simulated disc really holds
    std::string reply;
    size_t stored;    // bytes of the track afterwards
    size_t progress;  // "percentDone" lines of a read that succeeds
  } cases[] = {
      {"whole disc", 2500, 2500, "OK readcd success", 2500 * 2048u, 2},
      {"session limit", 4873, 4873, "ERR session to big", 5u * 1048576, 0},
      {"read error", 2500, 1500, "ERR readcd failed", 1500 * 2048u, 0},
  };
  daemon_.addConfig("importImageSupport = on");
  daemon_.addConfig("maxMBytesPerSession = 5");
  daemon_.addConfig("maxMBytesInSpoolDir = 1000");
  startDaemon();
  drivesim({"status"});  // makes the drives and their discs
  std::set<std::string> seen;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string disc = stretchedDisc(mediumImage(2), c.sectors, c.imageSectors);
    ASSERT_FALSE(disc.empty());
    std::string discFile = daemon_.root() + "/disc.img";
    std::ofstream(discFile, std::ios::binary | std::ios::trunc) << disc;
    drivesim({"insert", "0", "CD-R", "--image", discFile});
    LineClient reader = client();
    ASSERT_EQ(reader.command("newSession"), Lines{"OK "});
    Lines reply = reader.command("readImage");
    EXPECT_EQ(lastLine(reply), c.reply) << joined(reply);
    std::vector<std::string> tracks;
    for (const auto& e : fs::recursive_directory_iterator(daemon_.spoolDir())) {
      if (e.path().extension() == ".iso" && seen.insert(e.path().string()).second) {
        tracks.push_back(e.path().string());
      }
    }
    ASSERT_EQ(tracks.size(), 1u);
    std::string track = readBytes(tracks[0]);
    EXPECT_EQ(track.size(), c.stored);
    EXPECT_TRUE(track == disc.substr(0, c.stored)) << "the track is not the disc's first blocks";
    // The session's recorded size is the track's.
    std::string info = readBytes(fs::path(tracks[0]).parent_path().string() + "/Vedizodez.info");
    EXPECT_EQ(info.substr(0, info.find('\n')), "sizeInKBytes=" + std::to_string(c.stored / 1024));
    if (c.progress > 0) {
      std::vector<double> percents;
      for (const std::string& line : reply) {
        if (line.rfind("HINT percentDone ", 0) == 0) percents.push_back(std::stod(line.substr(17)));
      }
      EXPECT_EQ(percents.size(), c.progress) << joined(reply);
      EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end())) << joined(reply);
      EXPECT_EQ(lastLine(Lines(reply.end() - 2, reply.end() - 1)), "HINT percentDone 100.000000")
          << joined(reply);
    }
  }
}

TEST_F(Reading, ADiscWithoutAVolumeIsNoImage) {
  daemon_.addConfig("importImageSupport = on");
  startDaemon();
  std::string blankImage = daemon_.root() + "/zeros.img";
  std::ofstream(blankImage, std::ios::binary) << std::string(200 * 2048, '\0');
  drivesim({"insert", "0", "CD-R", "--image", blankImage});
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  Lines reply = c.command("readImage");
  EXPECT_EQ(lastLine(reply), "ERR no ISO 9660 volume on the disc") << joined(reply);
  EXPECT_EQ(c.command("readImage"), Lines{"ERR no open session"});
}

TEST_F(Reading, ReadImageNeedsTheSetting) {
  startDaemon();
  LineClient c = client();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  EXPECT_EQ(c.command("readImage"), Lines{"ERR error in command"});
}

}  // namespace
}  // namespace vz::test
