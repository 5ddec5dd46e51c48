/*
 * These tests send option command lines through applyOption and check the Options record, the
 * answer and the effect reported back. One record lives through a whole test, so later commands
 * build on what earlier ones set. Each line is parsed at the level the record holds at that
 * moment, and the settings are fetched anew for each command, so a change made by set() counts
 * from the next run() on.
 */
#include <gtest/gtest.h>

#include "config/Config.h"
#include "daemon/CommandLine.h"
#include "daemon/Options.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;

class OptionCommands : public ::testing::Test {
 protected:
  // The lookup finds nothing for any name, which leaves set() as the way for a test to supply a
  // value.
  OptionCommands() : config_([](const char*) -> const char* { return nullptr; }) {}

  // Runs one option command line at the record's protocol level; returns the ERR text, "" for OK,
  // or the thrown message in brackets.
  std::string run(const std::string& line) {
    // The level decides how arguments are decoded, so a setProtocol run earlier changes how this
    // line is read.
    CommandLine command(String(line), options_.protocolLevel, WideCodes::kBytes);
    try {
      OptionResult result =
          applyOption(options_, command, *config_.settings(), [this](const String& type) {
            checked_.push_back(type.str());
            if (type == "DVD-RAM") throw Exception("No DVD-RAM writer available!");
          });
      // A command that throws never gets here, so lastEffect_ then still holds the effect of an
      // earlier one.
      lastEffect_ = result.effect;
      return result.error ? result.text.str() : "";
    } catch (const Exception& e) {
      // The brackets tell a thrown message from an error that applyOption returned as its result.
      return "[" + e.getMessage().str() + "]";
    }
  }

  void set(const char* name, const char* value) {
    // The value is set first and then committed, before the next run() asks for the settings.
    config_.setFileValue(name, value);
    config_.commit();
  }

  Config config_;
  Options options_;
  // The medium types handed to the writer check, in the order of the calls.
  std::vector<std::string> checked_;
  OptionEffect lastEffect_ = OptionEffect::kNone;
};

TEST_F(OptionCommands, UsageErrorsAndRefusalsLeaveTheRecordAsItWas) {
  const struct {
    const char* line;
    const char* answer;
  } cases[] = {
      {"setAcceptKey", "[setAcceptKey <key>]"},
      {"setAcceptKey a b", "[setAcceptKey <key>]"},
      {"setBootImage", "[setBootImage <filename>]"},
      {"setBootImage a/../b", "[file name contains /../]"},
      {"setCopies", "missing or invalid argument"},
      {"setCopies 0", "missing or invalid argument"},
      {"setCopies 11", "missing or invalid argument"},
      {"setCopies x", "missing or invalid argument"},
      {"setMedium", "[setMedium [CD-R | CD-RW | DVD-RW | DVD-R | DVD+RW | DVD+R | DVD+R%20DL]]"},
      {"setMedium DVD-RAM", "[No DVD-RAM writer available!]"},
      {"setProjectInfo a b c", "[setProjectInfo <from> <to> <label> <contents>]"},
      {"setProtocol", "[invalid]"},
      {"setProtocol four", "[invalid]"},
      {"setSpeed", "missing or invalid argument"},
      {"setSpeed fast", "missing or invalid argument"},
      {"setVolumeID", "[setVolumeID <ID>]"},
      {"setWriteProtection", "[setWriteProtection <key>]"},
  };
  // The rows share one record, so a change let through by one row would also fail the rows after
  // it.
  Options before = options_;
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.line), c.answer) << c.line;
    EXPECT_EQ(options_.copies, before.copies) << c.line;
    EXPECT_EQ(options_.mediumType, before.mediumType) << c.line;
    EXPECT_EQ(options_.protocolLevel, before.protocolLevel) << c.line;
    EXPECT_EQ(options_.speed, before.speed) << c.line;
    EXPECT_TRUE(options_.bootImage.isEmpty()) << c.line;
  }
}

TEST_F(OptionCommands, EachCommandSetsItsField) {
  // 10 is the highest number of copies accepted; 0 and 11 are refused above.
  EXPECT_EQ(run("setCopies 10"), "");
  EXPECT_EQ(options_.copies, 10);
  EXPECT_EQ(run("setSpeed 99"), "");
  EXPECT_EQ(options_.speed, 8);  // the writers reach 8
  // The number is read up to the first other character, so "4x" gives 4.
  EXPECT_EQ(run("setSpeed 4x"), "");
  EXPECT_EQ(options_.speed, 4);
  // Both leading slashes are removed, which makes the path relative.
  EXPECT_EQ(run("setBootImage //boot/img.bin"), "");
  EXPECT_EQ(options_.bootImage.str(), "boot/img.bin");
  // Eight characters more than the 32 that volume ID and keys keep; the rest is cut off without an
  // error.
  std::string forty(40, 'v');
  EXPECT_EQ(run("setVolumeID " + forty), "");
  EXPECT_EQ(options_.volumeId.str(), forty.substr(0, 32));
  EXPECT_EQ(run("setAcceptKey " + forty), "");
  EXPECT_EQ(options_.acceptKey.str(), forty.substr(0, 32));
  // setAcceptKey fills the write protection key as well. The reverse does not hold:
  // setWriteProtection below leaves the accept key alone.
  EXPECT_EQ(options_.writeProtectionKey.str(), forty.substr(0, 32));
  EXPECT_EQ(run("setWriteProtection mine"), "");
  EXPECT_EQ(options_.writeProtectionKey.str(), "mine");
  EXPECT_EQ(options_.acceptKey.str(), forty.substr(0, 32));
  // Waiting for an empty disc drops the accept key and turns the medium check on.
  EXPECT_EQ(run("setWaitForEmptyCD"), "");
  EXPECT_TRUE(options_.acceptKey.isEmpty());
  EXPECT_TRUE(options_.mediumCheck);
  EXPECT_EQ(run("setProjectInfo me you label stuff"), "");
  EXPECT_EQ(options_.projectContents.str(), "stuff");
  // The name is optional here: without one the command succeeds and clears the writer.
  EXPECT_EQ(run("setWriter"), "");
  EXPECT_TRUE(options_.writer.isEmpty());
  EXPECT_EQ(run("setWriter drive1 extra"), "");
  EXPECT_EQ(options_.writer.str(), "drive1");

  const struct {
    const char* line;
    // A pointer to the member lets one loop test flags that differ only in their field.
    bool Options::*field;
  } flags[] = {
      {"setBlankTOC", &Options::blankTOC},
      {"setBurnOffline", &Options::offline},
      {"setDAO", &Options::discAtOnce},
      {"setDVDVideo", &Options::dvdVideo},
      {"setFormat", &Options::format},
      {"setHFS", &Options::hfs},
      {"SETHIDECONTENTS x", &Options::hideContents},
      {"setLaserOff", &Options::laserOff},
      {"setRejectEmptyCD", &Options::rejectEmpty},
      {"setRejectWithoutUserID", &Options::mediumCheck},
  };
  for (const auto& f : flags) {
    // A flag may already be on, as mediumCheck is after setWaitForEmptyCD, and the check would
    // then prove nothing.
    options_.*f.field = false;
    EXPECT_EQ(run(f.line), "") << f.line;
    EXPECT_TRUE(options_.*f.field) << f.line;
  }
}

TEST_F(OptionCommands, MediumTypes) {
  // "%20" is decoded only from level 4 on.
  options_.protocolLevel = 4;
  EXPECT_EQ(run("setMedium CD-RW"), "");
  EXPECT_EQ(options_.mediumType.str(), "CD-RW");
  EXPECT_EQ(run("setMedium DVD+R%20DL"), "");
  // The decoded blank is stored as an underscore, and the writer check is given the name in that
  // form too.
  EXPECT_EQ(options_.mediumType.str(), "DVD+R_DL");
  EXPECT_EQ(run("setMedium DVD-R"), "");
  // CD types are never checked against the writers; DVD types always.
  EXPECT_EQ(checked_, (std::vector<std::string>{"DVD+R_DL", "DVD-R"}));
}

TEST_F(OptionCommands, SettingsDecideOverburnAndVerify) {
  EXPECT_EQ(run("setOverburn"), "");
  // Without the setting the command still answers OK but leaves the flag off, unlike setVerify,
  // which reports an error when it is switched off.
  EXPECT_FALSE(options_.overburn);
  set("overburnSupport", "on");
  EXPECT_EQ(run("setOverburn"), "");
  EXPECT_TRUE(options_.overburn);
  EXPECT_EQ(run("setVerify"), "");
  EXPECT_TRUE(options_.verify);
  // Verify is on from the command before, so it must be cleared for a refusal to show.
  options_.verify = false;
  set("verify", "0");
  EXPECT_EQ(run("setVerify"), "not supported");
  EXPECT_FALSE(options_.verify);
}

TEST_F(OptionCommands, ProtocolLevelAndReset) {
  EXPECT_TRUE(options_.closeDisc && options_.joliet && options_.rockRidge);
  EXPECT_EQ(run("setProtocol 1"), "");
  EXPECT_EQ(lastEffect_, OptionEffect::kNone);
  EXPECT_EQ(run("setProtocol 2"), "");
  // applyOption only reports the effect; acting on it is left to the caller. Level 1 reports none,
  // level 2 asks for the tool output.
  EXPECT_EQ(lastEffect_, OptionEffect::kShowToolOutput);
  EXPECT_EQ(run("setShowCdrecord"), "");
  EXPECT_EQ(lastEffect_, OptionEffect::kShowCdrecord);
  EXPECT_EQ(run("setShowMkisofs"), "");
  EXPECT_EQ(lastEffect_, OptionEffect::kShowMkisofs);

  EXPECT_EQ(run("setProtocol 4"), "");
  options_.copies = 3;
  options_.cdText = true;
  options_.mediumType = "DVD-R";
  options_.projectFrom = "x";
  EXPECT_EQ(run("resetOptions"), "");
  // The level survives a reset, since it belongs to the session's protocol and not to one disc's
  // options.
  EXPECT_EQ(options_.protocolLevel, 4);
  EXPECT_TRUE(options_.cdText);  // not reset
  EXPECT_EQ(options_.copies, 1);
  EXPECT_TRUE(options_.mediumType.isEmpty());
  EXPECT_EQ(options_.projectFrom.str(), "-");
  // The defaults of these three depend on the level: off after a reset at level 4, on after the
  // one at level 1 below.
  EXPECT_FALSE(options_.closeDisc || options_.joliet || options_.rockRidge);

  options_.protocolLevel = 1;
  options_.reset();
  EXPECT_TRUE(options_.closeDisc && options_.joliet && options_.rockRidge);
  // Names are matched without regard to case, and starting with "set" is not enough to count as an
  // option command.
  EXPECT_TRUE(isOptionCommand("SETCOPIES"));
  EXPECT_FALSE(isOptionCommand("setAcceptMedium"));
}

}  // namespace
}  // namespace vz
