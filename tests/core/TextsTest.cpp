#include <gtest/gtest.h>

#include <string>

#include "core/Texts.h"

namespace vz {
namespace {

TEST(Texts, SameBytes) {
  using namespace std::string_literals;
  const struct {
    std::string a, b;
    bool same;
  } cases[] = {
      {"", "", true},
      {"secret", "secret", true},
      {"secret", "secreT", false},
      {"Secret", "secret", false},
      {"secret", "secre", false},
      {"secre", "secret", false},
      {"a\0b"s, "a\0c"s, false},
      {"a\0b"s, "a\0b"s, true},
      {"\xff", "\x7f", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameBytes(c.a, c.b), c.same) << c.a << " / " << c.b;
}

}  // namespace
}  // namespace vz
