/*
 * Tables of command lines drive these checks of how CommandLine splits a line, decodes its
 * arguments and reads them as numbers. The protocol level given to the constructor selects the
 * coding of the arguments: backslashes up to level 3, percent escapes from level 4. The log tests
 * then take a parsed command and check the text and level under which it would be logged.
 */
#include <gtest/gtest.h>

#include "daemon/CommandLine.h"
#include "support/Thrown.h"

namespace vz {
namespace {

struct SplitCase {
  const char* line;
  int argCount;
  // Entry 0 is read for every row, so even an empty line needs one empty word here.
  std::vector<std::string> words;  // command word and arguments as decoded
};

TEST(CommandLine, SplitsAtBlanksIntoAtMostSixWords) {
  const SplitCase cases[] = {
      {"noop", 0, {"noop"}},
      {"", 0, {""}},
      {"   ", 0, {""}},
      {"  list   a  b ", 2, {"list", "a", "b"}},
      {"mkdir x 755 0", 3, {"mkdir", "x", "755", "0"}},
      {"w 1 2 3 4 5 6 7", 5, {"w", "1", "2", "3", "4", "5"}},
  };
  for (const auto& c : cases) {
    CommandLine command(c.line, 1, WideCodes::kBytes);
    EXPECT_EQ(command.argCount(), c.argCount) << c.line;
    EXPECT_EQ(command.word().str(), c.words[0]) << c.line;
    for (size_t i = 1; i < c.words.size(); i++) {
      EXPECT_EQ(command.arg(i).str(), c.words[i]) << c.line << " argument " << i;
    }
    // An argument that was not sent reads as empty, up to index 5: for "noop" that is arg(1) to
    // arg(5).
    for (size_t i = c.words.size(); i < 6; i++) EXPECT_TRUE(command.arg(i).isEmpty()) << c.line;
  }
}

TEST(CommandLine, CommandWordIsNotDecodedButArgumentsAre) {
  CommandLine low("my\\_cmd my\\_file", 1, WideCodes::kBytes);
  EXPECT_EQ(low.word().str(), "my\\_cmd");
  EXPECT_EQ(low.arg(1).str(), "my file");
  CommandLine high("a%20b a%20b", 4, WideCodes::kBytes);
  EXPECT_EQ(high.word().str(), "a%20b");
  EXPECT_EQ(high.arg(1).str(), "a b");
  // The name is compared with the undecoded word, ignoring case.
  EXPECT_TRUE(high.isCommand("A%20B"));
}

struct DecodeCase {
  const char* in;
  int level;
  WideCodes wide;
  const char* out;
};

// A malformed percent escape uses up the percent sign and one character after it and gives one
// underscore; reading goes on right behind. So "%4gX" becomes "_gX" and "%u12x4y" becomes
// "_12x4y". A lone percent sign at the end is dropped. With kBytes a code above 0xFF has no single
// byte and also becomes an underscore.
TEST(CommandLine, DecodesArgumentsByProtocolLevel) {
  const auto B = WideCodes::kBytes;
  const auto U = WideCodes::kUtf8;
  const DecodeCase cases[] = {
      // Backslash coding, levels 1 to 3.
      {"my\\_file", 1, B, "my file"},
      {"a\\\\b\\c", 3, B, "a\\bc"},
      {"a\\%20", 2, B, "a%20"},
      {"end\\", 1, B, "end"},
      {"%41", 3, B, "%41"},
      // Percent coding, level 4 and up.
      {"my%20file", 4, B, "my file"},
      {"my\\_file", 4, B, "my\\_file"},
      {"%41%6a%6A", 5, B, "Ajj"},
      {"%u00E9", 4, B, "\xE9"},
      {"%u00e9", 4, U, "\xC3\xA9"},
      {"%E9", 4, U, "\xC3\xA9"},
      {"%E9", 4, B, "\xE9"},
      {"%u20AC", 4, U, "\xE2\x82\xAC"},
      {"%u20AC", 4, B, "_"},
      {"%u07FF", 4, U, "\xDF\xBF"},
      {"%u0800", 4, U, "\xE0\xA0\x80"},
      {"%00x", 4, B, "_x"},
      {"%u0000", 4, B, "_"},
      {"ab%", 4, B, "ab"},
      {"%zzA", 4, B, "_zA"},
      {"%4", 4, B, "_"},
      {"%4gX", 4, B, "_gX"},
      {"%u12x4y", 6, B, "_12x4y"},
      {"100%25", 4, B, "100%"},
      {"%2f%2e%2e", 4, B, "/.."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decodeArgument(c.in, c.level, c.wide).str(), std::string(c.out))
        << c.in << " at level " << c.level;
  }
}

using test::thrownBy;

TEST(CommandLine, NumbersReadLikeScanf) {
  CommandLine command("putFile x 10abc 644 -5 z", 1, WideCodes::kBytes);
  // Reading stops at the first character that is no digit, so "10abc" gives 10.
  EXPECT_EQ(command.intArg(2), 10);
  EXPECT_EQ(command.octalArg(3), 0644);
  EXPECT_EQ(command.intArg(4), -5);
  // An argument that does not start with a number throws instead of counting as 0.
  EXPECT_EQ(thrownBy([&] { command.intArg(5); }), "error in command");
  EXPECT_EQ(thrownBy([&] { command.intArg(1); }), "error in command");
}

struct LogCase {
  const char* line;
  const char* text;
  int level;
};

TEST(CommandLine, LogTextNeverHoldsThePassword) {
  const LogCase cases[] = {
      {"login alice s3cret", "login alice xxxx", 2},
      {"Login alice s3cret", "Login alice xxxx", 2},
      {"LOGIN al%20ice s3cret", "LOGIN al ice xxxx", 2},
      {"changePassword s3cret", "changePassword xxxx", 2},
      {"CHANGEPASSWORD s3cret more", "CHANGEPASSWORD xxxx", 2},
      {"login", "login  xxxx", 2},
      {"putFile a 1 644 0", "command: <putFile a 1 644 0>", 4},
      {"PUTFILECONTINUE 5", "command: <PUTFILECONTINUE 5>", 4},
      {"mkdir a 755 0", "command: <mkdir a 755 0>", 4},
      {"list /", "command: <list />", 3},
      {"loginx a b", "command: <loginx a b>", 3},
  };
  for (const auto& c : cases) {
    CommandLine command(c.line, 4, WideCodes::kBytes);
    // The mask is written even where no password was sent: "login" alone gives an empty user name
    // between two blanks, then xxxx.
    EXPECT_EQ(commandLogText(command).str(), c.text) << c.line;
    // Level 2 is for commands with a password, 4 for mkdir and the putFile commands, 3 for the
    // others here. The whole word decides, so "loginx" counts as an ordinary command.
    EXPECT_EQ(commandLogLevel(command), c.level) << c.line;
    if (command.isCommand("login") || command.isCommand("changePassword")) {
      EXPECT_EQ(commandLogText(command).indexOf("s3cret"), -1) << c.line;
    }
  }
}

}  // namespace
}  // namespace vz
