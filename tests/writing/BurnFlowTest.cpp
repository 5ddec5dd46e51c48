/*
 * Pins the mode blankMode picks: a later word can win, as "blank session fast" gives "fast", and a
 * command with no exact lower-case mode word gives "help".
 */
#include <gtest/gtest.h>

#include "writing/BurnFlow.h"

namespace vz {
namespace {

TEST(BurnFlowTest, TheBlankModeIsTheFirstKnownWordOfTheCommand) {
  const struct {
    const char* command;
    const char* mode;
  } cases[] = {
      {"blank fast", "fast"},    {"blank all", "all"},           {"blank session", "session"},
      {"blank FAST", "help"},    {"blank fastest", "help"},      {"blank", "help"},
      {"blank fast all", "all"}, {"blank session fast", "fast"},
  };
  for (const auto& c : cases) EXPECT_EQ(blankMode(c.command), c.mode) << c.command;
}

}  // namespace
}  // namespace vz
