#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "config/Config.h"
#include "core/CapturedLog.h"
#include "core/Exception.h"
#include "writing/WriterQueues.h"

namespace vz {
namespace {

// Writer 0 writes only CD-R up to 8x, writer 1 CD-R and CD-RW up to 4x.
bool twoWriters(int index, const String& type, int speed) {
  if (index == 0) return type == "CD-R" && speed <= 8;
  return (type == "CD-R" || type == "CD-RW") && speed <= 4;
}

TEST(WriterQueuesTest, EnqueueGoesToEveryWriterThatCanServe) {
  struct Case {
    const char* type;
    int speed;
    int rankIn0;  // after a first key queued on both writers
    int rankIn1;
  };
  // An empty type counts as CD-R and speed 0 as 1.
  const Case cases[] = {
      {"", 0, 1, 1}, {"CD-R", 8, 1, Queue::kAbsent}, {"CD-RW", 2, Queue::kAbsent, 1}};
  for (const Case& c : cases) {
    WriterQueues queues(2, twoWriters);
    queues.enqueue(1, "CD-R", 1);
    queues.enqueue(2, c.type, c.speed);
    EXPECT_EQ(queues.getRank(2), std::min(c.rankIn0, c.rankIn1)) << c.type << " " << c.speed;
    // Once the first key leaves, the second heads exactly the queues it was put in.
    queues.remove(1);
    int claimed = queues.claim(2);
    EXPECT_EQ(claimed, c.rankIn0 != Queue::kAbsent ? 0 : 1) << c.type;
  }
}

// Every connection, including connection 0, has places of its own: the writers of a burn, the
// writer of a blank, copy or read, and a copy's source drive (always a negative key).
TEST(WriterQueuesTest, TheKeysOfConnectionsNeverMeet) {
  std::set<int> keys;
  int made = 0;
  for (int id : {0, 1, 2, 99, 100, 101, 1000}) {
    for (int k = 0; k < 10; k++, made++) keys.insert(writerKey(id, k));
    keys.insert(readerKey(id));
    made++;
    EXPECT_LT(readerKey(id), 0) << id;
  }
  EXPECT_EQ(static_cast<int>(keys.size()), made);
}

TEST(WriterQueuesTest, NoWriterForTheRequestIsNamedInTheError) {
  WriterQueues queues(2, twoWriters);
  try {
    queues.enqueue(7, "CD-RW", 0);
    queues.enqueue(8, "DVD-R", 0);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "No 1x DVD-R writer available!");
  }
  try {
    queues.enqueue(9, "CD-R", 16);
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "No 16x CD-R writer available!");
  }
  // The refused keys are in no queue.
  EXPECT_EQ(queues.getRank(8), Queue::kAbsent);
  EXPECT_EQ(queues.getRank(9), Queue::kAbsent);
}

TEST(WriterQueuesTest, ClaimKeepsTheFirstHeadedWriterAndLeavesTheOthers) {
  WriterQueues queues(2, twoWriters);
  queues.enqueue(1, "CD-R", 1);  // heads both
  queues.enqueue(2, "CD-R", 1);  // second in both
  EXPECT_EQ(queues.getRank(2), 1);
  EXPECT_EQ(queues.claim(2), -1);  // heads none yet, stays queued
  EXPECT_EQ(queues.getRank(2), 1);
  EXPECT_EQ(queues.claim(1), 0);
  // Key 1 left writer 1's queue, so key 2 heads it now and is served there.
  EXPECT_EQ(queues.getRank(2), 0);
  EXPECT_EQ(queues.claim(2), 1);
  queues.remove(1);
  queues.remove(2);
  EXPECT_EQ(queues.getRank(1), Queue::kAbsent);
  EXPECT_EQ(queues.getRank(2), Queue::kAbsent);
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// prepareDevice asks the root gate (our helper, behind a wrapper that notes its arguments) to make
// the writer's device usable only when the daemon can neither read nor write it, and not in
// simulation, where the drives are the simulator's files; a device that does not exist is only
// logged. Root may use any device, so the case of an unusable one needs an ordinary user.
TEST(PrepareDeviceTest, TheRootGateIsAskedOnlyForADeviceTheDaemonCannotUse) {
  namespace fs = std::filesystem;
  std::string pattern = (fs::temp_directory_path() / "vz-prepare-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  const std::string dir = pattern;
  const std::string device = dir + "/sr0", calls = dir + "/calls", gate = dir + "/gate";
  std::ofstream(gate) << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << calls << "'\nexec '"
                      << VZ_BIN_DIR << "/RuvozozAdir' \"$@\"\n";
  fs::permissions(gate, fs::perms::owner_all);

  const struct {
    const char* name;
    int mode;  // -1: no device file
    bool simulation;
    bool asked;
    std::string logged;
  } cases[] = {
      {"usable", 0600, false, false, ""},
      {"unusable", 0, false, true, "Owner of " + device + " changed"},
      {"missing", -1, false, false, "FIXME: " + device + " does not exist"},
      {"unusable, simulated", 0, true, false, ""},
  };
  Config& config = Config::instance();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.asked && geteuid() == 0) {
      std::cout << "[ SKIPPED  ] " << c.name << ": root may use any device\n";
      continue;
    }
    config.setFileValue("rootGatePath", gate);
    config.setFileValue("simulation", c.simulation ? "on" : "off");
    config.commit();
    WriterConfig writer;
    writer.devArg = "0,0,0";
    writer.rawDevice = device;
    config.setWriters({writer});
    fs::remove(device);
    fs::remove(calls);
    if (c.mode >= 0) {
      std::ofstream(device).close();
      ASSERT_EQ(chmod(device.c_str(), c.mode), 0);
    }
    test::CapturedLog log(1);
    prepareDevice(0, *config.settings());
    EXPECT_EQ(readText(calls), c.asked ? "-prepareDevice dev=" + device +
                                             " uid=" + std::to_string(config.uid()) + "\n"
                                       : "");
    if (!c.logged.empty()) {
      EXPECT_NE(log.text().find(c.logged), std::string::npos) << log.text();
    }
  }
  // The job's own settings decide, not a reload published while it runs: a job that started in
  // simulation looks at no device.
  config.setFileValue("simulation", "on");
  config.commit();
  std::shared_ptr<const Settings> held = config.settings();
  config.setFileValue("simulation", "off");
  config.commit();
  fs::remove(device);
  fs::remove(calls);
  {
    test::CapturedLog log(1);
    prepareDevice(0, *held);
    EXPECT_EQ(log.text().find("does not exist"), std::string::npos) << log.text();
    EXPECT_EQ(readText(calls), "");
  }
  config.setWriters({});
  config.commit();
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vz
