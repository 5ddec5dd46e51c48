// A whole reload in simulation mode over the drive simulator's drives, with the real mkisofs and
// sox of the system: what a new user sees when starting the daemon without hardware.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "EnvironmentTree.h"
#include "config/Config.h"

namespace vz {
namespace {

using testing::EnvironmentTree;

// Runs whole reloads against the drive simulator and checks the writer table that comes out. SetUp
// points the simulator's environment variables at a directory inside the temporary tree,
// simulationConfig builds the configuration text with the dummy programs, and each test loads that
// text through tree_, calls reload and reads the results back from the configuration. The
// environment belongs to the whole process and is inherited by the programs a reload starts, so it
// has to be set before the reload and cleared afterwards.
class SimulationReload : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = VZ_BIN_DIR;
    // GTEST_SKIP returns from SetUp at once and the test body is not run; TearDown still runs,
    // where unsetting a variable that was never set does no harm.
    if (!std::filesystem::exists(bin_ + "/cdrecord-dummy")) {
      GTEST_SKIP() << "the drive simulator is not built";
    }
    drives_ = tree_.root() + "/drives";
    setenv("DRIVESIM_DIR", drives_.c_str(), 1);
    setenv("DRIVESIM_SPEED", "0", 1);
    // The system's own sox behind the configured path.
    tree_.script("bin/sox", "exec sox \"$@\"");
  }
  void TearDown() override {
    unsetenv("DRIVESIM_DIR");
    // The flavour is set by one test only. Left in place, it would carry over to the next test in
    // the same process.
    unsetenv("DRIVESIM_FLAVOUR");
  }

  std::string simulationConfig(const std::string& extra = "") const {
    auto system = [](const char* name) {
      for (const char* dir : {"/usr/bin/", "/bin/", "/usr/local/bin/"}) {
        std::string path = std::string(dir) + name;
        if (std::filesystem::exists(path)) return path;
      }
      // With no such program in the three directories the path is still a plausible one, so the
      // reload has a definite name to report.
      return std::string("/usr/bin/") + name;
    };
    return "simulation = on\ndevices = auto\n"
           "cdrecordSimulationPath = " +
           bin_ + "/cdrecord-dummy\n" + "growisofsSimulationPath = " + bin_ + "/growisofs-dummy\n" +
           "dvd+rw-formatSimulationPath = " + bin_ + "/dvd+rw-format-dummy\n" +
           "verifySimulationPath = " + bin_ + "/Ziruruzuv-dummy\n" +
           "mkisofsInternalPath = " + system("mkisofs") + "\n" + extra;
  }

  EnvironmentTree tree_;
  std::string bin_;
  std::string drives_;
};

TEST_F(SimulationReload, TheDefaultDrivesBecomeTheWriterTable) {
  struct Flavour {
    const char* name;
    const char* version;
  };
  for (const Flavour& flavour :
       {Flavour{"wodim", "Wodim 1.1.11"}, Flavour{"cdrecord", "Cdrecord-dummy 2.01.01a03"}}) {
    SCOPED_TRACE(flavour.name);
    // Set before the reload, because the simulator's programs take over the environment as it is
    // when they start.
    setenv("DRIVESIM_FLAVOUR", flavour.name, 1);
    auto config = tree_.loaded(simulationConfig());
    config->reload();
    ASSERT_EQ(config->errorText().str(), "") << config->errorHelp().str();
    ASSERT_EQ(config->writerCount(), 3);
    struct Expected {
      const char* prefix;
      const char* ident;
      const char* media;
    };
    // A prefix is the identity without its last word, the revision, and without blanks, plus a
    // count per model: "VIRTUAL CDRW-8432 1.0" gives "VIRTUALCDRW-8432" and then "-1". A drive
    // that writes nothing shows "-" as its media.
    const Expected expected[] = {
        {"device.VIRTUALCDRW-8432-1", "VIRTUAL CDRW-8432 1.0", "CD-R, CD-RW"},
        {"device.VIRTUALDVDRW-1680-1", "VIRTUAL DVDRW-1680 1.0",
         "CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW"},
        {"device.VIRTUALDVDROM-16-1", "VIRTUAL DVDROM-16 1.0", "-"},
    };
    for (int i = 0; i < 3; i++) {
      const WriterConfig w = config->writer(i);
      EXPECT_EQ(w.itemPrefix.str(), expected[i].prefix);
      EXPECT_EQ(w.ident.str(), expected[i].ident);
      EXPECT_EQ(w.media.str(), expected[i].media);
    }
    EXPECT_EQ(config->writers()[1].devArg.str(), "0,1,0");
    EXPECT_TRUE(config->haveReader());
    EXPECT_EQ(config->maxSpeed(), 8);
    EXPECT_EQ(config->getSupportedMedia().str(), "DVD-R, DVD-RW, DVD+R, DVD+RW");
    // Drive 2 writes nothing and so takes the reading jobs, which is why writer 0 is refused for
    // "CD".
    EXPECT_TRUE(config->canWrite(2, "CD", 1));
    EXPECT_FALSE(config->canWrite(0, "CD", 1));
    EXPECT_TRUE(config->canWrite(1, "DVD+RW", 2));
    // The simulator passes for an original cdrecord without tryPatchedCdrecord, in both of its
    // flavours, and the identities come from either spelling of the inquiry.
    EXPECT_EQ(config->cdrecordVersion().str(), flavour.version);
    EXPECT_EQ(config->toolVersions().growisofsVersion.str(), "7.1");
    EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  }
}

TEST_F(SimulationReload, ASecondDriveOfAModelAndASwitchedOffDrive) {
  auto config = tree_.loaded(simulationConfig());
  config->reload();  // makes the simulator's standard drives
  ASSERT_EQ(config->errorText().str(), "");
  // A fourth drive: a copy of the DVD writer at another address.
  std::string copy = drives_ + "/drive3";
  std::filesystem::create_directories(copy);
  std::ifstream in(drives_ + "/drive1/state");
  std::ofstream out(copy + "/state");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("number=", 0) == 0) line = "number=3";
    if (line.rfind("address=", 0) == 0) line = "address=1,1,0";
    // The copy gets an empty medium below, so the tracks recorded in the original's state are not
    // taken over.
    if (line.rfind("track=", 0) == 0) continue;
    out << line << "\n";
  }
  // The stream would otherwise stay open until the end of the test, and the simulator could read a
  // state file whose last lines are still in the buffer.
  out.close();
  // The relative target resolves inside drive3 itself, so the copy never touches the medium of
  // drive1.
  std::filesystem::create_symlink("medium.img", copy + "/device");
  std::ofstream(copy + "/medium.img").close();

  // The numbers as the configuration editor would have written them; one drive switched off.
  tree_.writeConfig(tree_.baseConfig(false) +
                    simulationConfig("device.VIRTUALCDRW-8432-1.no = 0\n"
                                     "device.VIRTUALDVDRW-1680-1.no = 2\n"
                                     "device.VIRTUALDVDROM-16-1.no = 3\n"));
  config->reload();
  ASSERT_EQ(config->errorText().str(), "");
  ASSERT_EQ(config->writerCount(), 4);
  // The order follows the numbers: 2, then 3, then the new drive, which has no number in the file
  // and comes after the highest one. The drive with number 0 goes last although the simulator
  // lists it first, and it loses its media.
  EXPECT_EQ(config->writers()[0].itemPrefix.str(), "device.VIRTUALDVDRW-1680-1");
  EXPECT_EQ(config->writers()[1].itemPrefix.str(), "device.VIRTUALDVDROM-16-1");
  EXPECT_EQ(config->writers()[2].itemPrefix.str(), "device.VIRTUALDVDRW-1680-2");
  EXPECT_EQ(config->writers()[2].devArg.str(), "1,1,0");
  EXPECT_EQ(config->writers()[3].itemPrefix.str(), "device.VIRTUALCDRW-8432-1");
  EXPECT_EQ(config->writers()[3].media.str(), "-");
  EXPECT_FALSE(config->canWrite(3, "CD-R", 1));
}

}  // namespace
}  // namespace vz
