// The user ID mark in the preparer field: how it is written and how a disc's field is read.
#include <gtest/gtest.h>

#include <string>

#include "writing/WriteProtection.h"

namespace vz {
namespace {

TEST(PreparerText, TheKeyGoesInFrontOnlyWhenSet) {
  EXPECT_EQ(std::string(preparerText("alice", "Vedizodez 2").bytes()), "Key: alice, Vedizodez 2");
  EXPECT_EQ(std::string(preparerText("", "Vedizodez 2").bytes()), "Vedizodez 2");
}

TEST(PreparerMark, MarkAndUserIdOfAField) {
  const struct {
    std::string field;
    bool marked;
    std::string userId;
  } cases[] = {
      {"Key: alice, Vedizodez", true, "alice"},
      {"KEY: Alice, x", true, "Alice"},  // the mark in any case
      {"Key: , x", true, ""},            // ", " right after the mark: no ID
      {"Key: alice", true, ""},          // no ", " at all
      {"Key:", false, ""},               // shorter than the mark
      {"Key:alice, x", false, ""},
      {"Vedizodez 2", false, ""},
      {"", false, ""},
      {"Key: a, b, c", true, "a"},  // the first ", " ends it
  };
  for (const auto& c : cases) {
    PreparerMark mark = readPreparerMark(String(c.field.c_str()));
    EXPECT_EQ(mark.marked, c.marked) << c.field;
    EXPECT_EQ(std::string(mark.userId.bytes()), c.userId) << c.field;
  }
}

TEST(PreparerMark, ShownIdsHoldNoControlBytesAndStayShort) {
  EXPECT_EQ(std::string(shownUserId(String("a\x1b[2J\x7f\xff"
                                           "b"))
                            .bytes()),
            "a?[2J??b");
  std::string longId(40, 'k');
  EXPECT_EQ(std::string(shownUserId(String(longId.c_str())).bytes()), std::string(32, 'k') + "...");
  EXPECT_EQ(std::string(shownUserId(String(std::string(32, 'k').c_str())).bytes()),
            std::string(32, 'k'));
}

}  // namespace
}  // namespace vz
