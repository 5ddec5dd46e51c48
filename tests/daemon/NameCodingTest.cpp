#include <gtest/gtest.h>

#include "daemon/CommandLine.h"
#include "daemon/NameCoding.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;

TEST(NameCoding, EncodeNameTable) {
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

TEST(NameCoding, EncodedNamesDecodeBackAtLevelFour) {
  for (const char* name : {"a b%c", "\xE9t\xE9", "x\x01y"}) {
    EXPECT_EQ(decodeArgument(encodeName(name), 4, WideCodes::kBytes).str(), name);
  }
  // With UTF-8 names for the image tool, %E9 comes back as UTF-8.
  EXPECT_EQ(decodeArgument(encodeName("\xC3\xA9"), 4, WideCodes::kUtf8).str(), "\xC3\xA9");
}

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
