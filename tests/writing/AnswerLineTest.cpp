/*
 * Checks how AnswerLine::parse splits a line into an optional writer address, a command word and
 * its first argument, and how kind() classes that word. The protocol level given to parse decides
 * how the number in the address is counted.
 */
#include <gtest/gtest.h>

#include "writing/AnswerLine.h"

namespace vz {
namespace {

TEST(AnswerLineTest, WriterAddressByProtocolLevel) {
  struct Case {
    const char* line;
    int level;
    bool addressed;
    // Compared only for addressed rows, so the -1 of the others is a filler.
    int writer;
    const char* command;  // after the address is dropped (or as read when there is none)
    const char* first;
  };
  const Case cases[] = {
      // Level 6 counts writers from 1, level 5 from 0.
      {"W2 setAcceptWithoutUserID", 6, true, 1, "setAcceptWithoutUserID", ""},
      {"W1 setAcceptWithoutUserID", 5, true, 1, "setAcceptWithoutUserID", ""},
      {"W1\tsetAcceptKey2 secret", 5, true, 1, "setAcceptKey2", "secret"},
      // "W" with no number, or a lone "W", is no address.
      {"Wx setAcceptMedium", 6, false, -1, "Wx", "setAcceptMedium"},
      {"W setAcceptMedium", 6, false, -1, "W", "setAcceptMedium"},
      {"setAcceptKey2 k", 6, false, -1, "setAcceptKey2", "k"},
      {"", 6, false, -1, "", ""},
  };
  for (const Case& c : cases) {
    AnswerLine a = AnswerLine::parse(c.line, c.level);
    EXPECT_EQ(a.addressed, c.addressed) << c.line;
    if (a.addressed) {
      EXPECT_EQ(a.addressedWriter, c.writer) << c.line;
      // The table holds the command that follows the address, so the address has to go before the
      // comparison below.
      a.dropAddress();
    }
    EXPECT_EQ(a.command, c.command) << c.line;
    EXPECT_EQ(a.first, c.first) << c.line;
  }
}

// Apart from case the whole word has to match: setAcceptMediumX is kOther. setAcceptKey and
// setAcceptKey2 share one kind, and a missing key does not change it.
TEST(AnswerLineTest, AnswerWordsCompareWithoutCase) {
  struct Case {
    const char* line;
    AnswerLine::Kind kind;
  };
  const Case cases[] = {
      {"setburnoffline", AnswerLine::Kind::kBurnOffline},
      {"SETACCEPTEMPTYCD", AnswerLine::Kind::kAcceptEmpty},
      {"setAcceptKey k", AnswerLine::Kind::kAcceptKey},
      {"setAcceptKey2", AnswerLine::Kind::kAcceptKey},
      {"setAcceptMedium", AnswerLine::Kind::kAcceptMedium},
      {"setAcceptWithoutUserID", AnswerLine::Kind::kAcceptWithoutUserID},
      {"noop", AnswerLine::Kind::kOther},
      {"cancel", AnswerLine::Kind::kOther},
      {"setAcceptMediumX", AnswerLine::Kind::kOther},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnswerLine::parse(c.line, 4).kind(), c.kind) << c.line;
  }
}

}  // namespace
}  // namespace vz
