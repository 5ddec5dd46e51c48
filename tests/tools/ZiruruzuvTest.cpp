// The verifier against images made by the real mkisofs: a tree that matches, trees that differ in
// one byte, one file or one size, byte-wise image comparison, and the preparer field.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>

#include "Patterned.h"
#include "PrivilegedToolTest.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

constexpr char kMkisofs[] = "/usr/bin/mkisofs";
constexpr char kPreparer[] = "Key: alice, Vedizodez test (host)";

class ZiruruzuvTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kMkisofs)) GTEST_SKIP() << "mkisofs is not installed";
    tree_ = tmp_ / "tree";
    writeFile(tree_ + "/readme.txt", "hello, disc\n");
    writeFile(tree_ + "/data/big.bin", patterned(3 * 1024 * 1024 + 123, 1));
    writeFile(tree_ + "/data/A Long Mixed-Case Name.text", "names survive\n");
    writeFile(tree_ + "/data/deeper/empty", "");
  }

  // Builds an image of dir with the given extra mkisofs options; returns its path.
  std::string makeImage(const std::string& dir, const std::vector<std::string>& options,
                        const std::string& name = "disc.iso") {
    std::vector<std::string> argv{kMkisofs, "-quiet", "-preparer", kPreparer, "-o", tmp_ / name};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(dir);
    ToolResult r = runTool(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    return tmp_ / name;
  }

  ToolResult verify(const std::vector<std::string>& args) {
    std::vector<std::string> argv{toolPath("Ziruruzuv")};
    argv.insert(argv.end(), args.begin(), args.end());
    return runTool(argv);
  }

  static std::vector<std::string> errorLines(const ToolResult& r) {
    std::vector<std::string> errors;
    for (const std::string& line : r.outLines()) {
      if (line.rfind("error:", 0) == 0) errors.push_back(line);
    }
    return errors;
  }

  TempDir tmp_;
  std::string tree_;
};

TEST_F(ZiruruzuvTest, TreeMatchesImageWithEachNamingScheme) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
  };
  const std::vector<Case> cases{
      {"rock ridge and joliet", {"-R", "-J"}},
      {"rock ridge", {"-rational-rock"}},
      {"joliet", {"-J"}},
      {"plain iso, full names", {"-full-iso9660-filenames"}},
      {"plain iso, short names", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string image = makeImage(tree_, c.options);
    ToolResult r = verify({tree_, image});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(errorLines(r).empty()) << r.out;
    // 3 MB of data: at least three progress lines the daemon can read as "%d MB, %d".
    int progress = 0, last = 0;
    for (const std::string& line : r.outLines()) {
      int mb, second;
      if (std::sscanf(line.c_str(), "%d MB, %d", &mb, &second) == 2) {
        EXPECT_EQ(mb, last + 1) << line;
        last = mb;
        ++progress;
      }
    }
    EXPECT_EQ(progress, 3) << r.out;
  }
}

// Each kind of difference in the tree is one error line naming the file, and fails the run.
TEST_F(ZiruruzuvTest, TreeDifferencesAreReportedOneLineEach) {
  std::string image = makeImage(tree_, {"-R", "-J"});
  struct Case {
    const char* name;
    std::function<void(const std::string& tree)> change;
    std::string expected;  // the one error line
  };
  const std::vector<Case> cases{
      {"changed byte",
       [](const std::string& tree) {
         std::string data = readFile(tree + "/data/big.bin");
         data[2000001] ^= 0x40;
         writeFile(tree + "/data/big.bin", data);
       },
       "error: data/big.bin differs at byte 2000001"},
      {"file not on the disc",
       [](const std::string& tree) { writeFile(tree + "/data/deeper/late.txt", "too late\n"); },
       "error: data/deeper/late.txt is missing on the medium"},
      {"other size",
       [](const std::string& tree) { writeFile(tree + "/readme.txt", "hello, disc!\n"); },
       "error: readme.txt has 12 bytes on the medium, 13 in the source"},
      {"file where the disc has a directory",
       [](const std::string& tree) {
         fs::remove_all(tree + "/data/deeper");
         writeFile(tree + "/data/deeper", "x");
       },
       "error: data/deeper is not a file on the medium"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string copy = tmp_ / "copy";
    fs::remove_all(copy);
    fs::copy(tree_, copy, fs::copy_options::recursive);
    c.change(copy);
    ToolResult r = verify({copy, image});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(errorLines(r), std::vector<std::string>{c.expected}) << r.out;
  }
}

// Names that need Rock Ridge continuation areas, and directories deeper than ISO 9660 allows
// (relocated by the image maker), are found under the names the user gave.
TEST_F(ZiruruzuvTest, LongNamesAndDeepDirectoriesAreFound) {
  std::string longName = std::string(150, 'n') + "\xc3\xa9\xc3\xa9 and more.txt";
  writeFile(tree_ + "/data/" + longName, "long\n");
  writeFile(tree_ + "/1/2/3/4/5/6/7/8/9/10/deep.txt", "deep\n");
  std::string image = makeImage(tree_, {"-R", "-J"});
  ToolResult r = verify({tree_, image});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;

  writeFile(tree_ + "/1/2/3/4/5/6/7/8/9/10/deep.txt", "DEEP\n");
  r = verify({tree_, image});
  EXPECT_EQ(errorLines(r),
            std::vector<std::string>{"error: 1/2/3/4/5/6/7/8/9/10/deep.txt differs at byte 0"})
      << r.out;
}

// A disc with two sessions: the second, which the image maker builds on the first, holds the
// whole tree, and that is what is compared.
TEST_F(ZiruruzuvTest, TheLastSessionOfAMultiSessionDiscIsCompared) {
  std::string first = makeImage(tree_, {"-R", "-J"}, "first.iso");
  const int64_t firstSectors = fs::file_size(first) / 2048;
  const int64_t next = firstSectors + 11400;  // after the lead-out and lead-in of a CD
  writeFile(tree_ + "/data/second.txt", "written in the second session\n");
  writeFile(tree_ + "/readme.txt", "hello, second session\n");  // other size: written anew
  std::string second =
      makeImage(tree_, {"-R", "-J", "-C", "0," + std::to_string(next), "-M", first}, "second.part");
  std::string disc = readFile(first);
  disc.resize(next * 2048, '\0');
  disc += readFile(second);
  writeFile(tmp_ / "disc.img", disc);

  ToolResult r = verify({tree_, tmp_ / "disc.img"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;

  writeFile(tree_ + "/data/second.txt", "written in the second session?\n");
  r = verify({tree_, tmp_ / "disc.img"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(errorLines(r),
            std::vector<std::string>{
                "error: data/second.txt has 30 bytes on the medium, 31 in the source"})
      << r.out;

  r = verify({"-readISOHeader", std::to_string(next), tmp_ / "disc.img"});
  EXPECT_EQ(r.out, std::string("preparer ID = ") + kPreparer + "\n");

  // The image of the second session was made for the place it was written to, and is compared
  // there; sector numbers count from the image's start.
  r = verify({second, tmp_ / "disc.img"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;
  disc[(next + 20) * 2048 + 7] ^= 1;
  writeFile(tmp_ / "disc.img", disc);
  r = verify({second, tmp_ / "disc.img"});
  EXPECT_EQ(errorLines(r), std::vector<std::string>{"error: sector 20 differs"}) << r.out;
}

// A file of 4 GB or more is stored in sections, each with a record of its own. A small image
// with its file's record split in two stands for one here.
TEST_F(ZiruruzuvTest, AFileStoredInSectionsIsComparedWhole) {
  TempDir small;
  std::string tree = small / "tree";
  writeFile(tree + "/big.bin", patterned(3 * 2048, 5));
  std::string disc = readFile(makeImage(tree, {}, "sections.iso"));
  auto* bytes = reinterpret_cast<unsigned char*>(disc.data());
  auto le32 = [&](size_t at) {
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t(bytes[at + 3]) << 24;
  };
  auto put32 = [&](size_t at, uint32_t value) {  // both byte orders, as ISO 9660 keeps them
    for (int i = 0; i < 4; ++i) bytes[at + i] = bytes[at + 7 - i] = value >> (8 * i);
  };
  const size_t root = le32(16 * 2048 + 156 + 2) * 2048;
  size_t at = root;
  while (bytes[at] != 0 && disc.compare(at + 33, 9, "BIG.BIN;1") != 0) at += bytes[at];
  ASSERT_NE(bytes[at], 0) << "no record of the file";
  const size_t length = bytes[at];
  ASSERT_EQ(bytes[at + length], 0);
  memcpy(bytes + at + length, bytes + at, length);
  const uint32_t extent = le32(at + 2);
  put32(at + 10, 2 * 2048);
  bytes[at + 25] |= 0x80;
  put32(at + length + 2, extent + 2);
  put32(at + length + 10, 2048);
  writeFile(tmp_ / "sections.iso", disc);

  ToolResult r = verify({tree, tmp_ / "sections.iso"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;
  std::string changed = patterned(3 * 2048, 5);
  changed[2 * 2048 + 9] ^= 1;
  writeFile(tree + "/big.bin", changed);
  r = verify({tree, tmp_ / "sections.iso"});
  EXPECT_EQ(errorLines(r), std::vector<std::string>{"error: big.bin differs at byte 4105"})
      << r.out;
}

TEST_F(ZiruruzuvTest, ImagesAreComparedByteForByte) {
  std::string image = makeImage(tree_, {"-R", "-J"});
  std::string data = readFile(image);
  ASSERT_GT(data.size(), 400u * 2048);

  std::string same = tmp_ / "same.iso";
  writeFile(same, data + std::string(20 * 2048, '\0'));  // a drive reads past the end
  ToolResult r = verify({"maxSpeed=4", image, same});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;

  std::string damaged = data;
  damaged[300 * 2048 + 5] ^= 1;
  for (int s = 350; s <= 352; ++s) damaged[s * 2048 + 100] ^= 1;
  writeFile(tmp_ / "damaged.iso", damaged);
  r = verify({image, tmp_ / "damaged.iso"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(errorLines(r), (std::vector<std::string>{"error: sector 300 differs",
                                                     "error: sectors 350-352 differ"}))
      << r.out;

  writeFile(tmp_ / "short.iso", data.substr(0, 100 * 2048));
  r = verify({image, tmp_ / "short.iso"});
  EXPECT_EQ(r.status, 1);
  ASSERT_EQ(errorLines(r).size(), 1u) << r.out;
  EXPECT_EQ(errorLines(r)[0].rfind("error: the medium ends at sector 100", 0), 0u) << r.out;
}

// A ruined disc gives a bounded number of lines, and still fails.
TEST_F(ZiruruzuvTest, ErrorLinesAreCappedOnARuinedDisc) {
  std::string data = patterned(2400 * 2048, 3);
  writeFile(tmp_ / "source.img", data);
  for (size_t sector = 0; sector < 2400; sector += 2) data[sector * 2048] ^= 1;
  writeFile(tmp_ / "ruined.img", data);
  ToolResult r = verify({tmp_ / "source.img", tmp_ / "ruined.img"});
  EXPECT_EQ(r.status, 1);
  std::vector<std::string> errors = errorLines(r);
  ASSERT_EQ(errors.size(), 1001u);
  EXPECT_EQ(errors[999], "error: sector 1998 differs");
  EXPECT_EQ(errors[1000], "error: more differences, not listed");
}

TEST_F(ZiruruzuvTest, ReadISOHeaderPrintsThePreparerOfTheSession) {
  std::string data = readFile(makeImage(tree_, {"-R", "-J"}));
  // A later session: the volume starts further into the disc.
  writeFile(tmp_ / "session.img", std::string(500 * 2048, '\0') + data);
  struct Case {
    std::string device, sector;
    int status;
    std::string firstLine;
  };
  const std::vector<Case> cases{
      {tmp_ / "disc.iso", "0", 0, std::string("preparer ID = ") + kPreparer},
      {tmp_ / "session.img", "500", 0, std::string("preparer ID = ") + kPreparer},
      {tmp_ / "session.img", "0", 1, "error: no ISO 9660 volume at sector 0"},
      {tmp_ / "disc.iso", "x1", 3, "usage: Ziruruzuv [maxSpeed=N] <source> <device>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device + " " + c.sector);
    ToolResult r = verify({"-readISOHeader", c.sector, c.device});
    EXPECT_EQ(r.status, c.status) << r.out;
    ASSERT_FALSE(r.outLines().empty());
    EXPECT_EQ(r.outLines()[0], c.firstLine);
  }
}

TEST_F(ZiruruzuvTest, UnusableArgumentsAreRefused) {
  std::string image = makeImage(tree_, {"-R"});
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases{
      {{}, 3},
      {{tree_}, 3},
      {{"maxSpeed=fast", tree_, image}, 3},
      {{tree_, image, image}, 3},
      {{tmp_ / "nothing", image}, 1},
      {{tree_, tmp_ / "nothing"}, 1},
      {{tree_, tree_ + "/readme.txt"}, 1},  // not an ISO 9660 file system
  };
  for (const Case& c : cases) {
    ToolResult r = verify(c.args);
    EXPECT_EQ(r.status, c.status) << r.out;
    if (c.status == 1) {
      EXPECT_EQ(errorLines(r).size(), 1u) << r.out;
    }
  }
}

// A copy is verified against the source drive: here a loop device standing for it. Only the ISO
// 9660 volume of the source counts, however much more the device holds.
TEST_F(ZiruruzuvTest, ACopyIsComparedWithTheSourceDrive) {
  std::string image = makeImage(tree_, {"-R", "-J"});
  writeFile(tmp_ / "drive.img", readFile(image) + std::string(300 * 2048, 'x'));
  ToolResult attach =
      runTool({"/usr/sbin/losetup", "--find", "--show", "--read-only", tmp_ / "drive.img"});
  if (geteuid() != 0 || attach.status != 0) GTEST_SKIP() << "no loop device: " << attach.err;
  std::string loop = attach.outLines().at(0);
  struct Detach {
    std::string device;
    ~Detach() { runTool({"/usr/sbin/losetup", "--detach", device}); }
  } detach{loop};

  ToolResult r = verify({loop, image});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;

  std::string copy = readFile(image);
  copy[200 * 2048] ^= 1;
  writeFile(tmp_ / "copy.img", copy);
  r = verify({loop, tmp_ / "copy.img"});
  EXPECT_EQ(errorLines(r), std::vector<std::string>{"error: sector 200 differs"}) << r.out;

  // The drive also holds a file system that can be checked against the tree.
  r = verify({tree_, loop});
  EXPECT_EQ(r.status, 0) << r.out;
}

// Installed set-user-id root, the verifier still reads only what its caller may read.
TEST_F(ZiruruzuvTest, SetUserIdCopyReadsWithTheCallersRights) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  std::string image = makeImage(tree_, {"-R"});
  chmod(tmp_.path().c_str(), 0755);
  std::string open = tmp_ / "open.iso", secret = tmp_ / "secret.iso";
  fs::copy_file(image, open);
  fs::copy_file(image, secret);
  chmod(open.c_str(), 0644);
  chmod(secret.c_str(), 0600);
  TempDir bin;
  std::string verifier = installCopy(bin, "Ziruruzuv", 0, kNobody, 04750);

  ToolResult r = runAsNobody({verifier, "-readISOHeader", "0", open});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, std::string("preparer ID = ") + kPreparer + "\n");

  r = runAsNobody({verifier, "-readISOHeader", "0", secret});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "error: cannot open " + secret + ": Permission denied\n");

  std::string foreign = installCopy(bin, "Ziruruzuv", 0, 0, 04755);
  r = runAsNobody({foreign, open, open});
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("only root and the members of the group root"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

// mkisofs writes a table into bytes 8 to 63 of a boot image given with -boot-info-table, so the
// disc's copy differs from the tree's file there by design; any other byte still counts.
TEST_F(ZiruruzuvTest, BootInfoTableOfABootImageIsNoDifference) {
  writeFile(tree_ + "/boot.img", patterned(4 * 2048, 3));
  std::vector<std::string> boot{
      "-R", "-b", "boot.img", "-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"};
  std::string image = makeImage(tree_, boot);
  // mkisofs writes the table into the tree's file too; the tree keeps the file as uploaded.
  writeFile(tree_ + "/boot.img", patterned(4 * 2048, 3));
  ToolResult r = verify({tree_, image});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_TRUE(errorLines(r).empty()) << r.out;

  std::string changed = patterned(4 * 2048, 3);
  changed[100] ^= 1;
  writeFile(tree_ + "/boot.img", changed);
  ToolResult differs = verify({tree_, image});
  EXPECT_NE(differs.status, 0) << differs.out;
  EXPECT_EQ(errorLines(differs).size(), 1u) << differs.out;
}

}  // namespace
}  // namespace vz::test
