/*
 * Builds small directory trees and checks what is reported about them: total size, listing lines,
 * MD5 digests and the length of audio files. Each test works in its own temporary directory, which
 * SetUp() creates and TearDown() removes with all its content. The digest test needs md5sum, and
 * the audio test needs sox, oggenc and lame.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "spool/ExportTree.h"
#include "support/Thrown.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using test::thrownBy;

class ExportTree : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() replaces the six X in the string itself, so pattern holds the real name
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "vz-export-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Creates missing parent directories too. The stream is a temporary, so the file is complete and
  // closed when the statement ends.
  void file(const std::string& name, size_t size, char fill = 'x') {
    fs::create_directories(fs::path(dir_ + "/" + name).parent_path());
    std::ofstream(dir_ + "/" + name, std::ios::binary) << std::string(size, fill);
  }
  std::string dir_;
};

TEST_F(ExportTree, TreeSizeCountsFilesInWholeKilobytesUpToNineLevels) {
  // Each file is rounded up by itself: 1 byte gives 1 KB, 1025 give 2 and 0 give 0, together 3.
  file("t/a", 1);
  file("t/b", 1025);
  file("t/c", 0);
  TreeSize three = treeSize(String(dir_ + "/t"));
  EXPECT_EQ(three.files, 3);
  EXPECT_EQ(three.kilobytes, 3);
  std::string deep = "d";
  // Ten files of 2 KB, one per level. The tenth lies too deep to be counted, which leaves 9 files
  // and 18 KB.
  for (int level = 1; level <= 10; level++) {
    file(deep + "/f", 2048);  // the file is level entries below d
    deep += "/s";
  }
  TreeSize nine = treeSize(String(dir_ + "/d"));
  EXPECT_EQ(nine.files, 9);
  EXPECT_EQ(nine.kilobytes, 18);
}

TEST_F(ExportTree, ListLineShowsKindSizeAndEncodedName) {
  file("x/a b%", 5);
  fs::create_directory(dir_ + "/x/sub");
  // The percent sign is encoded as well, or a name that contains "%20" could not be told from one
  // with a space.
  EXPECT_EQ(listLine(String(dir_ + "/x"), "a b%").str(), "f 5 a%20b%25");
  // Only the start is compared, since the size of a directory depends on the file system.
  EXPECT_EQ(listLine(String(dir_ + "/x"), "sub").str().substr(0, 2), "d ");
  // A missing entry gives a line with size 0 instead of an error.
  EXPECT_EQ(listLine(String(dir_ + "/x"), "gone").str(), "f 0 gone");
}

TEST_F(ExportTree, Md5ListingOfATree) {
  file("m/empty", 0);
  file("m/sub/abc", 0);
  // Opening the file again empties it, so it holds just these three bytes.
  std::ofstream(dir_ + "/m/sub/abc") << "abc";
  file("m/big", 3 * 1024 * 1024 + 5, 'q');
  std::map<std::string, std::string> digests;
  std::vector<int> progress;
  md5Listing(
      String(dir_ + "/m"), "/top", [&](int kb) { progress.push_back(kb); },
      [&](const String& digest, const String& name) { digests[name.str()] = digest.str(); });
  // The given name takes the place of the tree's own path and loses its leading slash.
  EXPECT_EQ(digests["top/empty"], "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(digests["top/sub/abc"], "900150983cd24fb0d6963f7d28e17f72");
  // The big file's digest as md5sum gives it.
  std::string command = "md5sum '" + dir_ + "/m/big'";
  FILE* pipe = popen(command.c_str(), "r");
  char line[64] = {};
  ASSERT_TRUE(pipe && fgets(line, sizeof line, pipe));
  pclose(pipe);
  EXPECT_EQ(digests["top/big"], std::string(line, 32));
  EXPECT_EQ(digests.size(), 3u);
  // A report comes once more than 1023 KB were read since the last one (every 17 blocks of 64 KB)
  // and once at the end of each file; blocks count in whole KB, so the 5 bytes count as 1.
  int total = 0;
  for (int kb : progress) total += kb;
  // 3072 and 1 for the big file, 0 for the empty one and 1 for the three bytes of "abc"; the order
  // of the files does not matter for the sum.
  EXPECT_EQ(total, 3072 + 1 + 0 + 1);
  for (int kb : progress) EXPECT_LE(kb, 1088);
}

TEST_F(ExportTree, Md5ListingErrors) {
  auto none = [](int) {};
  auto ignore = [](const String&, const String&) {};
  EXPECT_EQ(thrownBy([&] { md5Listing(String(dir_ + "/missing"), "n", none, ignore); }),
            "Cannot read " + dir_ + "/missing on the server");
  // A directory linked into itself ends with an error instead of running on.
  fs::create_directory(dir_ + "/loop");
  fs::create_directory_symlink(dir_ + "/loop", dir_ + "/loop/again");
  // The path in the message grows with each turn of the loop, so only its start is compared;
  // rfind() with position 0 tests for a prefix.
  EXPECT_EQ(thrownBy([&] {
              md5Listing(String(dir_ + "/loop"), "n", none, ignore);
            }).rfind("Cannot read ", 0),
            0u);
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

// Gives 0 only if the command succeeded; its output is dropped.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// The ending is matched in either case, and only the last one counts, so "three.wav.txt" gives
// nothing. A file that cannot be read as audio gives an empty text and no error.
TEST_F(ExportTree, AudioInformationByEnding) {
  std::string wav = dir_ + "/three.wav";
  ASSERT_EQ(run("sox -n -r 44100 -c 2 -b 16 '" + wav + "' synth 3 sine 440"), 0);
  ASSERT_EQ(run("oggenc -Q -o '" + dir_ + "/three.ogg' '" + wav + "'"), 0);
  ASSERT_EQ(run("lame --quiet -b 128 '" + wav + "' '" + dir_ + "/three.mp3'"), 0);
  fs::copy_file(wav, dir_ + "/LOUD.WAV");
  file("broken.mp3", 5000, 'z');
  file("notes.txt", 10);
  const struct {
    const char* name;
    const char* info;
  } cases[] = {
      {"three.wav", " WAV 3"}, {"LOUD.WAV", " WAV 3"}, {"three.ogg", " OGG 3"},
      {"three.mp3", " MP3 3"}, {"broken.mp3", ""},     {"notes.txt", ""},
      {"three.wav.txt", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(audioInformation(String(dir_ + "/" + c.name), c.name).str(), c.info) << c.name;
  }
  // The information brings its own leading space, so a listing line can append it unchanged, even
  // when it is empty.
  EXPECT_EQ(listLine(String(dir_), "three.wav").str(),
            "f " + std::to_string(fs::file_size(wav)) + " three.wav WAV 3");
}

}  // namespace
}  // namespace vz
