// The settings snapshot: what a reader holds never changes, whatever a reload publishes meanwhile.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/ConfigTestSupport.h"
#include "config/Settings.h"
#include "support/Thrown.h"

namespace vz::testing {
namespace {

// A configuration in which every number that the reload changes is n, so one look at a snapshot
// tells whether its values all come from one file.
std::string fileFor(int n) {
  std::string v = std::to_string(n);
  return "maxCopies = " + v + "\nwaitForCD = " + v + "\nmaxMBytesPerSession = " + v +
         "\norganization = org" + v + "\nlogoURL = http://host/" + v + ".png\n";
}

bool consistent(const Settings& s, int* n) {
  *n = s.maxCopies();
  std::string v = std::to_string(*n);
  return s.waitForCD() == *n && s.maxMBytesPerSession() == *n &&
         s.organization().str() == "org" + v &&
         s.getActiveValue(item::kLogoURL).str() == "http://host/" + v + ".png";
}

TEST(Settings, AHeldSnapshotKeepsItsValuesAcrossAReload) {
  ConfigTree tree;
  tree.writeConfig(fileFor(3));
  auto config = tree.make();
  config->load("");
  std::shared_ptr<const Settings> held = config->settings();

  tree.writeConfig(fileFor(7));
  tree.writeRoot("user = root\ngroup = root\n");
  config->readConfigFiles();
  config->setCdrecordVersion("cdrecord 9.9");
  WriterConfig w;
  w.itemPrefix = "device.new-1";
  config->addWriter(w);

  int n = 0;
  EXPECT_TRUE(consistent(*held, &n));
  EXPECT_EQ(n, 3);
  EXPECT_EQ(held->uid(), 1234);
  EXPECT_EQ(held->cdrecordVersion().str(), "");
  EXPECT_EQ(held->writerCount(), 0);

  std::shared_ptr<const Settings> now = config->settings();
  EXPECT_TRUE(consistent(*now, &n));
  EXPECT_EQ(n, 7);
  EXPECT_EQ(now->uid(), 0);
  EXPECT_EQ(now->cdrecordVersion().str(), "cdrecord 9.9");
  EXPECT_EQ(now->writerCount(), 1);
  // The facade's getters answer from the current snapshot.
  EXPECT_EQ(config->maxCopies(), 7);
  EXPECT_EQ(config->organization().str(), "org7");
}

TEST(Settings, ReadersDuringReloadsSeeOneFileAtATime) {
  ConfigTree tree;
  tree.writeConfig(fileFor(1));
  auto config = tree.make();
  config->load("");

  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; r++) {
    readers.emplace_back([&] {
      while (!done.load()) {
        std::shared_ptr<const Settings> s = config->settings();
        int first = 0;
        if (!consistent(*s, &first)) torn++;
        // The same snapshot, read again later in the operation, still answers the same.
        std::this_thread::yield();
        int again = 0;
        if (!consistent(*s, &again) || again != first) torn++;
        reads++;
      }
    });
  }
  for (int n = 2; n < 60; n++) {
    tree.writeConfig(fileFor(n));
    config->readConfigFiles();
  }
  while (reads.load() < 100) std::this_thread::yield();
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(torn.load(), 0);
  int last = 0;
  EXPECT_TRUE(consistent(*config->settings(), &last));
  EXPECT_EQ(last, 59);
}

TEST(Settings, LookUpsKeepTheTableTexts) {
  ConfigTree tree;
  tree.writeConfig(
      "device.drive-1.no = 2\ndevice.drive-1.DVD-R = 8\ndevice.off-1.no = 0\n"
      "device.off-1.CD-R = 16\n");
  auto config = tree.make();
  config->load("");
  auto s = config->settings();
  EXPECT_EQ(test::thrownBy([&] { s->getActiveInt("noSuchItem"); }), "noSuchItem does not exist");
  EXPECT_EQ(test::thrownBy([&] { s->getActiveInt(item::kSpoolDir); }),
            "invalid item in getActiveInt");
  EXPECT_EQ(test::thrownBy([&] { s->getActiveValue(item::kSimulation); }),
            "invalid item in getActiveValue");
  // Names are compared without regard to case.
  EXPECT_EQ(s->getActiveInt("MAXOPENSESSIONS"), 3);
  struct Case {
    const char* prefix;
    const char* property;
    int value;
  };
  const Case cases[] = {
      {"device.drive-1", "DVD-R", 8},   // set
      {"device.drive-1", "DVD+RW", 0},  // no item: 0
      {"device.off-1", "CD-R", 0},      // a writer numbered below 1 has nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(s->getDeviceInt(c.prefix, c.property), c.value) << c.prefix << " " << c.property;
  }
  EXPECT_EQ(test::thrownBy([&] { s->getDeviceInt("device.none-1", "CD-R"); }),
            "device.none-1.no does not exist");
}

}  // namespace
}  // namespace vz::testing
