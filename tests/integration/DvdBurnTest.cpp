// DVD writing over TCP on the drive simulator: the command lines of dvd+rw-format and growisofs
// for every kind of write (a data tree on a blank or a written disc, an image, a copy from the
// reader, blanking), what growisofs's output turns into for the client, and the ways a write can
// fail. The arguments are read back from the daemon's log, where every tool's command line goes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// The argument lists of every run of the program whose path ends in name, in the order of the
// log: each "Process: \"<path>\"" line is followed by one line per argument, "N: \"arg\"".
std::vector<Lines> runsOf(const std::string& log, const std::string& name) {
  std::vector<Lines> runs;
  std::istringstream in(log);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("Process: \"");
    if (p != std::string::npos) {
      std::string program = line.substr(p + 10);
      if (!program.empty() && program.back() == '"') program.pop_back();
      inside = program.size() >= name.size() &&
               program.compare(program.size() - name.size(), name.size(), name) == 0;
      if (inside) runs.emplace_back();
      continue;
    }
    if (!inside) continue;
    size_t colon = line.find(": \"");
    if (colon == std::string::npos || line.empty() || line.back() != '"') {
      inside = false;
      continue;
    }
    size_t digit = line.find_last_not_of("0123456789", colon - 1);
    if (digit == colon - 1) {
      inside = false;
      continue;
    }
    runs.back().push_back(line.substr(colon + 3, line.size() - colon - 4));
  }
  return runs;
}

class DvdBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.setEnv("VZ_TEST_QUEUE_POLL_MS", "100");
    daemon_.setEnv("VZ_TEST_MEDIUM_POLL_MS", "100");
    daemon_.setEnv("VZ_TEST_NO_DISC_PAUSE_MS", "20");
    daemon_.setEnv("VZ_TEST_WORKER_POLL_MS", "100");
    daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "2000");
    daemon_.addConfig("waitForCD = 1");
    daemon_.addConfig("DVDSupport = on");
    // The disc a test inserts stays in the drive, so the test can look at what was written.
    daemon_.addConfig("ejectOnReservation = off");
    daemon_.addConfig("ejectOnDone = off");
  }

  // The DVD writer (drive 1) and the reader (drive 2) only.
  void dvdWriter() {
    daemon_.addConfig("devices = 0,1,0 " + devicePath(1) + " 1,0,0 " + devicePath(2));
  }
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }

  LineClient client() {
    LineClient c = daemon_.connectClient();
    EXPECT_EQ(c.command("setProtocol 4"), Lines{"OK "});
    return c;
  }
  void setMedium(LineClient& c, const std::string& type) {
    ASSERT_EQ(c.command("setMedium " + type), Lines{"OK "});
  }
  // A session holding one small file (a new session starts with the default options).
  void session(LineClient& c, const std::string& name = "hello.txt") {
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    c.sendRaw("putFile " + name + " 6 644 0\nhello\n");
    Lines reply = c.readReply();
    ASSERT_EQ(lastLine(reply).rfind("OK", 0), 0u) << joined(reply);
  }

  ProgramRun drivesim(const std::vector<std::string>& args) {
    ProgramRun run = daemon_.runProgram("drivesim", args);
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    return run;
  }
  std::string devicePath(int n) {
    std::string status = drivesim({"status"}).out;
    std::string key = "\n" + std::to_string(n) + " ";
    size_t at = ("\n" + status).find(key);
    size_t dev = status.find("device=", at == std::string::npos ? 0 : at);
    size_t end = status.find('\n', dev);
    return dev == std::string::npos ? "" : status.substr(dev + 7, end - dev - 7);
  }
  std::string driveStatus(int n) {
    std::string status = drivesim({"status"}).out;
    std::istringstream in(status);
    for (std::string line; std::getline(in, line);) {
      if (line.rfind(std::to_string(n) + " ", 0) == 0) return line;
    }
    return "";
  }

  std::vector<Lines> runs(const std::string& name) const { return runsOf(daemon_.output(), name); }

  DaemonFixture daemon_;
};

TEST_F(DvdBurn, ABlankDvdPlusRwIsFormattedThenWrittenAnew) {
  dvdWriter();
  startDaemon();
  drivesim({"insert", "1", "DVD+RW"});
  LineClient c = client();
  session(c);
  setMedium(c, "DVD+RW");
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

}  // namespace
}  // namespace vz::test
