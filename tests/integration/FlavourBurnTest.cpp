// The main burn paths on the drive simulator playing each of the two cdrecord programs a user may
// have: Debian's wodim (the default) and the original cdrtools. What differs between them (version
// lines, the inquiry's spelling, the start line's speed) must not change what the client gets.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/SimulatedBurnFixture.h"

namespace vz::test {
namespace {

struct Flavour {
  const char* name;
};

class FlavourBurn : public SimulatedBurnFixture, public ::testing::WithParamInterface<Flavour> {
 protected:
  // The quick writer polls only: the reservations wait and the writers eject as by default.
  void SetUp() override {
    daemon_.setEnv("DRIVESIM_FLAVOUR", GetParam().name);
    daemon_.quickWriterPolls();
    startDaemon();
  }
};

TEST_P(FlavourBurn, ADataSessionIsWrittenWithProgress) {
  LineClient c = client();
  ASSERT_EQ(c.command("setMedium CD-R"), Lines{"OK "});
  session(c);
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
