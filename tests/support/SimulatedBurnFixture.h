// A daemon on the drive simulator with the short waits of the burn tests, and the small helpers
// those tests share: line searches and counts, a client at a protocol level, a one-file session,
// a daemon on one writer, the simulator's control command and the device paths of its drives.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/SimulatorControl.h"

namespace vz::test {

using Lines = std::vector<std::string>;

inline bool has(const Lines& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

inline int countStarting(const Lines& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

inline int countHolding(const Lines& lines, const std::string& text) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.find(text) != std::string::npos;
  }));
}

inline std::string joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

// Reads lines until one equals want (or, with prefix, begins with it) and returns true, or until
// the reply ends or times out and returns false; the lines read are appended to seen.
inline bool readUntil(LineClient& c, const std::string& want, Lines& seen, bool prefix = false) {
  for (;;) {
    std::optional<std::string> line = c.readLine();
    if (!line) return false;
    seen.push_back(*line);
    if (prefix ? line->rfind(want, 0) == 0 : *line == want) return true;
    if (LineClient::isFinal(*line)) return false;
  }
}

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// How a client on one writer (the first of the writer table) sees its writer at the protocol
// levels that name writers: at level 5 the numbered replies carry the writer ("W0 "), at level 6
// a burn on one writer sends them bare; an answer names the writer as the level counts, from 0 at
// level 5 and from 1 at level 6.
struct WriterAddressing {
  int level;
  std::string replyWriter;
  std::string answerWriter;
};

inline const std::vector<WriterAddressing>& writerAddressings() {
  static const std::vector<WriterAddressing> all{{5, "W0 ", "W0"}, {6, "", "W1"}};
  return all;
}

class SimulatedBurnFixture : public ::testing::Test {
 protected:
  // The short waits, and writers that keep the discs a test puts in them. A fixture that wants
  // other settings overrides SetUp and takes of these what it needs.
  void SetUp() override {
    quickBurnWaits();
    // An eject at the reservation would swap the disc for a blank one.
    daemon_.addConfig("ejectOnReservation = off");
  }

  // The writer threads poll quickly, and a reservation waits one minute of 2 seconds.
  void quickBurnWaits() {
    daemon_.quickWriterPolls();
    daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "2000");
    daemon_.addConfig("waitForCD = 1");
  }

  // Only simulated drive n (0, the CD writer, or 1, the DVD writer) and the reader are
  // configured.
  void oneWriter(int n = 0) {
    daemon_.addConfig("devices = " + std::string(n == 0 ? "0,0,0 " : "0,1,0 ") + devicePath(n) +
                      " 1,0,0 " + devicePath(2));
  }
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }

  LineClient client(int level = 4) {
    LineClient c = daemon_.connectClient();
    EXPECT_EQ(c.command("setProtocol " + std::to_string(level)), Lines{"OK "});
    return c;
  }
  // The same through TLS (the daemon needs "SSL = on").
  LineClient tlsClient(int level = 4) {
    LineClient c(daemon_.port());
    EXPECT_TRUE(c.startTls());
    EXPECT_EQ(lastLine(c.readReply()), "OK connected");
    EXPECT_EQ(c.command("setProtocol " + std::to_string(level)), Lines{"OK "});
    return c;
  }

  // A new session (with the default options) holding one small file.
  void session(LineClient& c, const std::string& name = "hello.txt") {
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    Lines reply = putFile(c, name, "hello\n");
    ASSERT_EQ(lastLine(reply).rfind("OK", 0), 0u) << joined(reply);
  }

  ProgramRun drivesim(const std::vector<std::string>& args) { return runDrivesim(daemon_, args); }
  // The device path the simulator gives drive n.
  std::string devicePath(int n) { return simulatedDevicePath(daemon_, n); }
  // The medium image of the simulated drive n.
  std::string mediumImage(int n) const {
    return daemon_.drivesDir() + "/drive" + std::to_string(n) + "/medium.img";
  }

  std::string logText() const { return daemon_.output(); }

  DaemonFixture daemon_;
};

}  // namespace vz::test
