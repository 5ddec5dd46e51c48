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
    EXPECT_EQ(thrownBy([&] { checkFileName(c.name); }),
              c.refused ? "file name contains /../" : "(nothing thrown)")
        << c.name;
  }
}

TEST(NameCoding, SafePathComponentTable) {
  const struct {
    std::string text;
    const char* safe;
  } cases[] = {
      {"Linux-1000-alice", "Linux-1000-alice"},
      {"../etc", "_._etc"},
      {"a/b", "a_b"},
      {".hidden", "_hidden"},
      {"..", "_."},
      {"", "_"},
      {std::string("a\nb"), "a_b"},
  };
  for (const auto& c : cases) EXPECT_EQ(safePathComponent(c.text).str(), c.safe) << c.safe;
  EXPECT_EQ(withoutTrailingSlashes("a/b//").str(), "a/b");
  EXPECT_EQ(withoutTrailingSlashes("///").str(), "/");
}

}  // namespace
}  // namespace vz
