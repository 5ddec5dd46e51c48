/*
 * Checks which error a Config keeps on record and what reload() does with file values, editor
 * values, registered checks and failures. Tests build a Config on a temporary ConfigTree. Those
 * that reload first write the main file and call load(), then put checks, notices or changed files
 * in place and call reload(). Outcomes are read back through errorText(), errorSeverity() and
 * getItem(), because a failed reload is recorded in the Config rather than thrown to the caller.
 * The last test uses a blocking check to hold one reload open while two more are requested.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/Config.h"

namespace vz {
namespace {

using testing::ConfigTree;
using Stage = Config::ReloadStage;

TEST(ConfigErrorState, OnlyAHigherSeverityReplacesTheRecordedError) {
  // The tree must be declared before the Config, since the environment lookup that make() hands
  // over points back into it.
  ConfigTree tree;
  auto config = tree.make();
  struct Step {
    int severity;
    const char* text;
    const char* expectedText;
    int expectedSeverity;
  };
  // The rows run in order on one Config, so each depends on the error left by those before it. An
  // equal severity does not replace: the second 95 and the second 100 both leave the earlier text
  // standing.
  const Step steps[] = {
      {95, "Reload config pending", "Reload config pending", 95},
      {95, "another notice", "Reload config pending", 95},
      {50, "lower", "Reload config pending", 95},
      {100, "spoolDir /x does not exist", "spoolDir /x does not exist", 100},
      {100, "second error", "spoolDir /x does not exist", 100},
  };
  for (const Step& s : steps) {
    config->setError(s.severity, s.text, "help");
    EXPECT_EQ(config->errorText().str(), s.expectedText);
    EXPECT_EQ(config->errorSeverity(), s.expectedSeverity);
  }
  EXPECT_TRUE(config->inError());
}

TEST(ConfigReload, RunsTheChecksInOrderAndCommits) {
  ConfigTree tree;
  tree.writeConfig("portNo=5000\n");
  auto config = tree.make();
  config->load("");
  std::vector<std::string> order;
  // Registered first but expected last: the stage decides when a check runs, not the order of
  // registration.
  config->addReloadCheck(Stage::AfterCommit, [&](Config& c) {
    order.push_back("after:" + std::to_string(c.getActiveInt("portNo")));
    // A tool test may change a file value; the last commit makes it active.
    c.setFileValue("cdrecordWantsTAO", "on");
  });
  config->addReloadCheck(Stage::Environment, [&](Config& c) {
    order.push_back("environment:" + std::to_string(c.getActiveInt("portNo")));
  });
  config->addReloadCheck(Stage::BeforeCommit, [&](Config& c) {
    order.push_back("before:" + std::to_string(c.getActiveInt("portNo")));
  });
  // Three values now compete for portNo: 5000 is active, 6000 is in the file and 7000 is in the
  // editor. The file has to win, and the editor value and its message have to be gone afterwards.
  tree.writeConfig("portNo=6000\n");
  config->setEditorValue("portNo", "7000");
  config->setEditorMessage("portNo", "<b>note</b>");
  config->reload();
  // readConfigFiles commits the values it read before the checks that follow it.
  EXPECT_EQ(order, (std::vector<std::string>{"environment:5000", "before:6000", "after:6000"}));
  EXPECT_EQ(config->getActiveInt("portNo"), 6000);
  EXPECT_TRUE(config->getActiveBoolean("cdrecordWantsTAO"));
  ConfigItem port = config->getItem("portNo");
  EXPECT_EQ(std::get<int>(port.editorValue()), 6000);
  EXPECT_TRUE(port.editorMessage().isEmpty());
  EXPECT_EQ(config->errorSeverity(), 0);
}

TEST(ConfigReload, AFailingCheckStopsTheReloadAndBecomesTheError) {
  ConfigTree tree;
  tree.writeConfig("portNo=5000\n");
  auto config = tree.make();
  config->load("");
  bool laterRan = false;
  config->addReloadCheck(Stage::BeforeCommit, [](Config&) {
    // The two arguments come back as errorText() and errorHelp(), recorded with severity 100.
    throw Exception("spoolDir /srv/spool does not exist", "/config/directories.html");
  });
  config->addReloadCheck(Stage::AfterCommit, [&](Config& c) {
    laterRan = true;
    c.setFileValue("portNo", "1");
  });
  // With a notice of 95 already recorded, the test also shows that the failure at 100 takes its
  // place.
  config->setError(95, "Reload config pending", "Close all connections to Vedizodez!");
  config->setEditorValue("portNo", "7000");
  config->reload();
  EXPECT_FALSE(laterRan);
  EXPECT_EQ(config->errorText().str(), "spoolDir /srv/spool does not exist");
  EXPECT_EQ(config->errorHelp().str(), "/config/directories.html");
  EXPECT_EQ(config->errorSeverity(), 100);
  // Editor values are only reset by a reload that runs to its end.
  EXPECT_EQ(std::get<int>(config->getItem("portNo").editorValue()), 5000);
}

TEST(ConfigReload, AParseErrorStaysWhenALaterStepFails) {
  ConfigTree tree;
  tree.writeConfig("bogus=1\n");
  auto config = tree.make();
  config->load("");
  // This failure would also rank 100, so the parse error recorded earlier keeps its place.
  config->addReloadCheck(Stage::AfterCommit, [](Config&) { throw Exception("later failure"); });
  config->reload();
  EXPECT_EQ(config->errorText().str(),
            "Error in " + tree.etc() + "/config: line 1: \"bogus=1\": unknown symbol");
  EXPECT_EQ(config->errorSeverity(), 100);
}

TEST(ConfigReload, ClearsErrorsAndPendingNoticesButKeepsOtherNotices) {
  struct Case {
    int severity;
    const char* text;
    int after;
  };
  // Severity decides, not wording: 95 and 100 are cleared whatever they say, while 90 survives
  // even when its text speaks of something pending.
  const Case cases[] = {
      {95, "Reload config pending", 0},
      {95, "the editor's notice in other words", 0},
      {100, "old error", 0},
      {90, "a notice", 90},
      {90, "a notice that speaks of something pending", 90},
  };
  for (const Case& c : cases) {
    // A fresh tree and Config for each row keep one row's notice from outranking the next.
    ConfigTree tree;
    tree.writeConfig("# nothing\n");
    auto config = tree.make();
    config->load("");
    config->setError(c.severity, c.text, "help");
    config->reload();
    EXPECT_EQ(config->errorSeverity(), c.after) << c.text;
    EXPECT_EQ(config->errorText().str(), c.after ? c.text : "") << c.text;
  }
}

TEST(ConfigReload, AMissingMainFileIsAFailureNotAThrow) {
  ConfigTree tree;
  tree.writeConfig("# nothing\n");
  auto config = tree.make();
  config->load("");
  // A link to nowhere: the file counts as missing, and a new one is not written through the link.
  std::filesystem::remove(tree.etc() + "/config");
  std::filesystem::create_symlink(tree.root() + "/elsewhere", tree.etc() + "/config");
  EXPECT_NO_THROW(config->reload());
  EXPECT_EQ(config->errorSeverity(), 100);
  EXPECT_EQ(config->errorText().str(), "Cannot create configFile");
  EXPECT_FALSE(tree.exists("elsewhere"));

  // A directory in place of the file opens but cannot be read.
  std::filesystem::remove(tree.etc() + "/config");
  std::filesystem::create_directories(tree.etc() + "/config/sub");
  // The new text can only appear if this reload first clears the earlier error, as both rank 100
  // and an equal severity does not replace.
  config->reload();
  EXPECT_EQ(config->errorText().str(), "Cannot open the config file " + tree.etc() + "/config");
}

// A status page, the editor and the last client to leave may each ask for a reload at the same
// moment. Reloads never run at once, and those asked for while one ran are served by the single
// reload that starts after it.
TEST(ConfigReload, ReloadsAskedForAtOnceRunOneAfterTheOther) {
  ConfigTree tree;
  tree.writeConfig("# nothing\n");
  auto config = tree.make();
  config->load("");
  std::mutex mutex;
  std::condition_variable changed;
  bool released = false;
  int inside = 0, mostInside = 0, runs = 0;
  config->addReloadCheck(Stage::Environment, [&](Config&) {
    std::unique_lock<std::mutex> lock(mutex);
    runs++;
    // Waiting below gives up the mutex, so an overlapping reload could enter here and raise the
    // maximum to 2.
    mostInside = std::max(mostInside, ++inside);
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
    inside--;
  });
  std::vector<std::thread> threads;
  threads.emplace_back([&] { config->reload(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    // The first reload must be inside its check before the others are requested, or the number of
    // runs would depend on thread timing.
    changed.wait(lock, [&] { return runs == 1; });
  }
  threads.emplace_back([&] { config->reload(); });
  threads.emplace_back([&] { config->reload(); });
  while (config->reloadsAskedFor() < 3) std::this_thread::yield();
  {
    std::lock_guard<std::mutex> lock(mutex);
    // All three requests are counted by now, the running one included. The flag stays true, so the
    // next run passes the check without blocking.
    released = true;
    changed.notify_all();
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(mostInside, 1);
  // Three requests give two runs: the first serves its own caller, the second serves both that
  // were waiting.
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(config->reloadsAskedFor(), 0);
}

}  // namespace
}  // namespace vz
