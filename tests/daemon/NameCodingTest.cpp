/*
 * Checks that checkFileName throws only where a whole path part is "..": "a//..//b" is refused,
 * "a..b" and "..." pass.
 */
#include <gtest/gtest.h>

#include "daemon/NameCoding.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;

TEST(NameCoding, CheckFileNameRefusesDotDotParts) {
  const struct {
    const char* name;
    bool refused;
  } cases[] = {
      {"a/../b", true}, {"..", true},   {"/..", true},      {"a//..//b", true}, {"../a", true},
      {"a/..", true},   {"/a", false},  {"a..b", false},    {"...", false},     {"a/.b", false},
      {"", false},      {"./a", false}, {"..a/b..", false},
  };
  for (const auto& c : cases) {
    // An accepted name yields "(nothing thrown)", so one comparison covers both outcomes.
    EXPECT_EQ(thrownBy([&] { checkFileName(c.name); }),
              c.refused ? "file name contains /../" : "(nothing thrown)")
        << c.name;
  }
}

}  // namespace
}  // namespace vz
