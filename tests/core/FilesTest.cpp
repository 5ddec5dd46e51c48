/*
 * Checks the path helpers against tables and real files, and openBelow against a directory tree
 * with symbolic links that lead out of its root. The OpenBelow fixture builds that tree afresh for
 * each test: root/ is the part that may be reached, and outside/target holds a known word that has
 * to survive. Two tests go through write(), which turns the outcome of an open into true or false,
 * then look at the disk for side effects outside root/.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "core/Files.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

// Only a leading dot is replaced, while slashes and control bytes are replaced anywhere. "../etc"
// thus gives "_._etc": first dot, kept second dot, slash. Bytes above 0x7f pass through, and an
// empty name still yields a usable one.
TEST(Files, SafePathComponentTable) {
  // The \x1f literal is split because a hex escape swallows every hex digit that follows, and b is
  // one.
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
  // The link's target is never created, so following the link finds nothing although the link
  // itself exists.
  fs::create_symlink(dir / "missing", dir / "dangling");
  EXPECT_TRUE(exists((dir / "file").string()));
  EXPECT_TRUE(existsNoFollow((dir / "file").string()));
  EXPECT_FALSE(exists((dir / "dangling").string()));
  EXPECT_TRUE(existsNoFollow((dir / "dangling").string()));
  EXPECT_FALSE(exists((dir / "missing").string()));
  EXPECT_FALSE(existsNoFollow((dir / "missing").string()));
  fs::remove_all(dir);
}

class OpenBelow : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vz-below-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "root/a/b");
    fs::create_directories(root_ / "outside");
    std::ofstream(root_ / "outside/target") << "keep";
    fs::create_symlink(root_ / "outside", root_ / "root/dirlink");
    fs::create_symlink(root_ / "outside", root_ / "root/a/dirlink");
    fs::create_symlink(root_ / "outside/target", root_ / "root/a/filelink");
  }
  void TearDown() override { fs::remove_all(root_); }
  // Writes to relative below root/ and tells whether the open worked.
  bool write(const std::string& relative, mode_t makeDirectories = 0) {
    BelowOptions options;
    options.makeDirectories = makeDirectories;
    // O_TRUNC makes a followed link visible: the open alone would already empty outside/target.
    UniqueFd fd =
        openBelow((root_ / "root").string(), relative, O_WRONLY | O_CREAT | O_TRUNC, 0600, options);
    if (!fd) return false;
    EXPECT_EQ(::write(fd.get(), "new", 3), 3);
    return true;
  }
  std::string target() const {
    std::ifstream in(root_ / "outside/target");
    std::string text;
    in >> text;
    return text;
  }

  fs::path root_;
};

// Repeated and leading slashes are skipped, but a "." component is refused: root/a exists, so
// "./a/file" could otherwise be created.
TEST_F(OpenBelow, NoLinkOnTheWayIsFollowed) {
  const struct {
    const char* relative;
    bool opened;
  } cases[] = {
      {"a/b/file", true},          {"//a//b/file2", true},  {"dirlink/target", false},
      {"a/dirlink/target", false}, {"a/filelink", false},   {"a/../outside/target", false},
      {"./a/file", false},         {"missing/file", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(write(c.relative), c.opened) << c.relative;
  EXPECT_EQ(target(), "keep");
  EXPECT_TRUE(fs::is_regular_file(root_ / "root/a/b/file"));
}

TEST_F(OpenBelow, MakesMissingDirectoriesButNeverThroughALink) {
  EXPECT_TRUE(write("new/deeper/file", 0700));
  // The mask drops bits such as set-group-ID, which a new directory may inherit from its parent.
  EXPECT_EQ(fs::status(root_ / "root/new/deeper").permissions() & fs::perms::all,
            fs::perms::owner_all);
  EXPECT_FALSE(write("dirlink/made/file", 0700));
  EXPECT_FALSE(fs::exists(root_ / "outside/made"));
}

TEST_F(OpenBelow, EveryDirectoryOnTheWayIsAskedFor) {
  std::vector<std::string> seen;
  BelowOptions options;
  // Accepts the first two directories and refuses the third, so the walk ends at b before the file
  // is opened.
  options.acceptDirectory = [&](const struct stat& st) {
    seen.push_back(std::to_string(st.st_ino));
    return seen.size() < 3;
  };
  UniqueFd fd = openBelow((root_ / "root").string(), "a/b/file", O_WRONLY | O_CREAT, 0600, options);
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(errno, EACCES);
  EXPECT_EQ(seen.size(), 3u) << "root, a and b";
}

}  // namespace
}  // namespace vz
