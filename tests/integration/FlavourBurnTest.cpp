// The main burn paths on the drive simulator playing each of the two cdrecord programs a user may
// have: Debian's wodim (the default) and the original cdrtools. What differs between them (version
// lines, the inquiry's spelling, the start line's speed) must not change what the client gets.

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/DaemonFixture.h"
#include "support/SimulatorControl.h"

namespace vz::test {
namespace {

using Lines = std::vector<std::string>;

std::string joined(const Lines& lines) {
  std::string all;
  for (const std::string& l : lines) all += l + "\n";
  return all;
}

int countStarting(const Lines& lines, const std::string& prefix) {
  return static_cast<int>(std::count_if(
      lines.begin(), lines.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; }));
}

struct Flavour {
  const char* name;
};

class FlavourBurn : public ::testing::TestWithParam<Flavour> {
 protected:
  void SetUp() override {
    daemon_.setEnv("DRIVESIM_FLAVOUR", GetParam().name);
    daemon_.quickWriterPolls();
    ASSERT_TRUE(daemon_.start()) << daemon_.failure();
  }

  LineClient client() {
    LineClient c = daemon_.connectClient();
    EXPECT_EQ(c.command("setProtocol 4"), Lines{"OK "});
    return c;
  }

  ProgramRun drivesim(const std::vector<std::string>& args) { return runDrivesim(daemon_, args); }

  DaemonFixture daemon_;
};

TEST_P(FlavourBurn, ADataSessionIsWrittenWithProgress) {
  LineClient c = client();
  ASSERT_EQ(c.command("setMedium CD-R"), Lines{"OK "});
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  c.sendRaw("putFile hello.txt 6 644 0\nhello\n");
  ASSERT_EQ(lastLine(c.readReply()).rfind("OK", 0), 0u);
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  EXPECT_GT(countStarting(reply, "HINT percentDone"), 0) << joined(reply);
  std::string status = drivesim({"status"}).out;
  EXPECT_NE(status.find("CD-R closed, 1 session"), std::string::npos) << status;
}

TEST_P(FlavourBurn, ARewritableCdIsBlanked) {
  drivesim({"insert", "0", "CD-RW", "--written"});
  LineClient c = client();
  ASSERT_EQ(c.command("setMedium CD-RW"), Lines{"OK "});
  Lines reply = c.command("blank fast");
  EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
}

TEST_P(FlavourBurn, TheReadersDiscIsCopied) {
  LineClient c = client();
  ASSERT_EQ(c.command("setMedium CD-R"), Lines{"OK "});
  // The flow opens the reader's tray first; the simulated reader closes it on its disc when the
  // copy reads it.
  Lines reply = c.command("burnCopy");
  EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  EXPECT_EQ(countStarting(reply, "HINT fixating"), 1) << joined(reply);
}

INSTANTIATE_TEST_SUITE_P(BothPrograms, FlavourBurn,
                         ::testing::Values(Flavour{"wodim"}, Flavour{"cdrecord"}),
                         [](const ::testing::TestParamInfo<Flavour>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace vz::test
