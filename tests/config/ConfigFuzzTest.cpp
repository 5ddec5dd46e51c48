// Configuration files of any content load without a crash and with their first error recorded.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "ConfigTestSupport.h"
#include "config/Config.h"

namespace vz {
namespace {

using testing::ConfigTree;

// The configuration still answers its look-ups after a bad file.
void expectUsable(Config& config) {
  // A lower bound, because device lines in the input and property look-ups can add items to the
  // built-in ones.
  EXPECT_GE(config.itemCount(), 82);
  EXPECT_NO_THROW(config.getActiveInt("portNo"));
  EXPECT_NO_THROW(config.getToolPath("cdrecord"));
  EXPECT_NO_THROW(config.writeConfigText(false));
}

// The file is written before load, and the empty argument makes load read the config file in the
// tree's etc directory. The tree stays with the caller, who needs it for the expected paths.
std::unique_ptr<Config> loadText(ConfigTree& tree, const std::string& text) {
  tree.writeConfig(text);
  auto config = tree.make();
  config->load("");
  return config;
}

// The fixed seed gives the same 200 inputs on every run, so a failing round can be repeated.
TEST(ConfigBadInput, RandomBytesNeverCrash) {
  std::mt19937 random(20261220);
  for (int round = 0; round < 200; ++round) {
    std::string text;
    int length = 1 + static_cast<int>(random() % 3000);
    for (int i = 0; i < length; ++i) text += static_cast<char>(random() % 256);
    ConfigTree tree;
    auto config = loadText(tree, text);
    // Random text can happen to hold no faulty line, for instance when it starts with # and has no
    // line break. The message is therefore checked only when an error was recorded, and only up to
    // the line number, which varies.
    if (config->errorSeverity() != 0) {
      EXPECT_EQ(config->errorSeverity(), 100);
      EXPECT_TRUE(config->errorText().startsWith("Error in " + tree.etc() + "/config: line "))
          << config->errorText().bytes();
    }
    expectUsable(*config);
  }
}

TEST(ConfigBadInput, RandomLinesRecordTheFirstError) {
  std::mt19937 random(7);
  const char* keys[] = {"portNo",      "simulation",   "verify",      "maxCopies",
                        "device.x.no", "user",         "logRequests", "debug",
                        "waitForCD",   "statusPortNo", "qqq"};
  const char* values[] = {"1", "on",       "off", "-5",   "abc", "99999999999999",
                          "",  "\x01\xff", "=",   "auto", "1 2"};
  for (int round = 0; round < 100; ++round) {
    // A first line that is always wrong, then noise.
    std::string text = "zz" + std::to_string(round) + "=1\n";
    for (int line = 0; line < 40; ++line) {
      text += keys[random() % std::size(keys)];
      // Both forms must split alike: blanks and tabs around the equals sign belong to neither name
      // nor value.
      text += (random() % 2) ? "=" : " \t = ";
      text += values[random() % std::size(values)];
      text += "\n";
    }
    ConfigTree tree;
    auto config = loadText(tree, text);
    EXPECT_EQ(config->errorSeverity(), 100);
    EXPECT_EQ(config->errorText().str(), "Error in " + tree.etc() + "/config: line 1: \"zz" +
                                             std::to_string(round) + "=1\": unknown symbol");
    expectUsable(*config);
  }
}

TEST(ConfigBadInput, LongLinesAreReadInPieces) {
  ConfigTree tree;
  // 1023 characters make one piece; the rest of the line is a line of its own.
  std::string name(1500, 'a');
  auto config = loadText(tree, "portNo=7\n" + name + "=1\nsimulation=on\n");
  EXPECT_EQ(config->errorText().str(), "Error in " + tree.etc() + "/config: line 2: \"" +
                                           std::string(1023, 'a') + "=\": unknown symbol");
  EXPECT_EQ(config->getActiveInt("portNo"), 7);
  EXPECT_TRUE(config->getActiveBoolean("simulation"));

  // A value longer than a piece: the item takes the first piece, the rest is an error.
  ConfigTree other;
  std::string longValue(4000, 'x');
  config = loadText(other, "cdrecordArgs=" + longValue + "\n");
  // "cdrecordArgs=" takes 13 of the 1023 characters, which leaves 1010 for the value.
  EXPECT_EQ(config->getActiveValue("cdrecordArgs").length(), 1023 - 13);
  EXPECT_TRUE(config->errorText().startsWith("Error in " + other.etc() + "/config: line 2: \"x"));
}

TEST(ConfigBadInput, NulBytesEndTheirPiece) {
  ConfigTree tree;
  std::string text = "portNo=12";
  // Appended as a single char, since a string literal would end at the NUL and add nothing.
  text += '\0';
  text += "34\nsimulation=on\n";
  auto config = loadText(tree, text);
  // The "34" behind the NUL is dropped, so the value is 12 and not 1234, and the next line is read
  // normally.
  EXPECT_EQ(config->getActiveInt("portNo"), 12);
  EXPECT_TRUE(config->getActiveBoolean("simulation"));
  EXPECT_EQ(config->errorSeverity(), 0) << config->errorText().bytes();
}

TEST(ConfigBadInput, ThousandsOfDeviceLinesAreBounded) {
  ConfigTree tree;
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "device.d" + std::to_string(i) + ".no=1\n";
  auto config = loadText(tree, text);
  EXPECT_EQ(config->itemCount(), Config::kMaxItems);
  EXPECT_EQ(config->errorSeverity(), 100);
  EXPECT_NE(config->errorText().indexOf("too many configuration items"), -1);
  // A writer's missing property is then read as 0 without growing the table.
  EXPECT_EQ(config->getDeviceInt("device.d0", "CD-R"), 0);
  EXPECT_EQ(config->itemCount(), Config::kMaxItems);
  expectUsable(*config);
}

TEST(ConfigBadInput, DuplicateKeysAndUnknownKeysEverywhere) {
  ConfigTree tree;
  tree.writeRoot("portNo=3\nnothing here\n");
  auto config = loadText(tree, "portNo=1\nportNo=2\nportNo=3\nunknown=1\n");
  EXPECT_EQ(
      config->errorText().str(),
      "Error in " + tree.etc() + "/config: line 2: \"portNo=2\": portNo already set in line 1");
  EXPECT_EQ(config->getActiveInt("portNo"), 1);
  expectUsable(*config);
}

}  // namespace
}  // namespace vz
