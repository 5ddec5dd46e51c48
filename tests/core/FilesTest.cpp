#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "core/Files.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

TEST(Files, SafePathComponentTable) {
  const struct {
    std::string text;
    const char* safe;
  } cases[] = {
      {"Linux-1000-alice", "Linux-1000-alice"},
      {":linux-1000-bob", ":linux-1000-bob"},
      {"../etc", "_._etc"},
      {"../../etc", "_._.._etc"},
      {"a/b", "a_b"},
      {".hidden", "_hidden"},
      {"..", "_."},
      {"", "_"},
      {std::string("a\nb"), "a_b"},
      {std::string("a\x1f"
                   "b"),
       "a_b"},
      {std::string("del\x7f"), "del_"},
      {std::string("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(safePathComponent(c.text).str(), c.safe) << c.safe;
}

TEST(Files, WithoutTrailingSlashes) {
  const struct {
    const char* path;
    const char* trimmed;
  } cases[] = {
      {"a/b//", "a/b"}, {"///", "/"}, {"/", "/"}, {"", ""}, {"a", "a"}, {"/x/", "/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutTrailingSlashes(c.path).str(), c.trimmed) << c.path;
}

TEST(Files, ExistsFollowsLinksExistsNoFollowDoesNot) {
  std::string pattern = (fs::temp_directory_path() / "vz-files-XXXXXX").string();
  ASSERT_NE(mkdtemp(pattern.data()), nullptr);
  fs::path dir = pattern;
  std::ofstream(dir / "file") << "x";
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(exists((dir / "file").string()));
  EXPECT_TRUE(existsNoFollow((dir / "file").string()));
  EXPECT_FALSE(exists((dir / "dangling").string()));
  EXPECT_TRUE(existsNoFollow((dir / "dangling").string()));
  EXPECT_FALSE(exists((dir / "missing").string()));
  EXPECT_FALSE(existsNoFollow((dir / "missing").string()));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vz
