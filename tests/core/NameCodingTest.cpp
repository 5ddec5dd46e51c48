#include <gtest/gtest.h>

#include "core/NameCoding.h"

namespace vz {
namespace {

TEST(WireNames, EncodeNameTable) {
  const struct {
    std::string name;
    const char* encoded;
  } cases[] = {
      {"plain-Name_1.txt", "plain-Name_1.txt"},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9t\xC3\xA9", "%E9t%E9"},  // two-byte UTF-8 below 256
      {"\xC4\x80", "%u0100"},            // two-byte UTF-8 above 255
      {"\xE2\x82\xAC", "%E2%82%AC"},     // lead byte E2, second below A0: bytes
      {"\xE1\xA0\x80", "%u1800"},        // three-byte form the daemon decodes
      {"\xE9", "%E9"},                   // Latin-1 byte
      {"\xC3", "%C3"},                   // lead byte at the end
      {"\xC3(", "%C3("},                 // lead byte without continuation
      {std::string("a\tb\x7f", 4), "a%09b%7F"},
      {"~!", "~!"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeName(c.name).str(), c.encoded) << c.encoded;
}

TEST(WireNames, EncodedNamesDecodeBackAtLevelFour) {
  for (const char* name : {"a b%c", "\xE9t\xE9", "x\x01y"}) {
    EXPECT_EQ(decodeArgument(encodeName(name), 4, WideCodes::kBytes).str(), name);
  }
  // With UTF-8 names for the image tool, %E9 comes back as UTF-8.
  EXPECT_EQ(decodeArgument(encodeName("\xC3\xA9"), 4, WideCodes::kUtf8).str(), "\xC3\xA9");
}

}  // namespace
}  // namespace vz
