/*
 * Builds mkisofs command lines from a request and compares them word by word with expected lists.
 * The fixture gives each test a new directory under /tmp as data directory and a request with
 * fixed texts and a fixed time; a test changes some fields, may put files into the directory, and
 * reads the result through argumentsOf. Order counts, since several tests compare whole runs of
 * words. The isolinux tests look at the disk too, because building the arguments can copy a boot
 * loader into the data tree.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "core/Process.h"
#include "writing/MkisofsCommand.h"

namespace vz {
namespace {

std::vector<std::string> argumentsOf(const MkisofsRequest& request) {
  Process p("mkisofs");
  addMkisofsArguments(p, request);
  std::vector<std::string> args;
  // Starting at 1 leaves out the program name, so the expected lists begin with the first word
  // that addMkisofsArguments adds.
  for (int i = 1; i < p.getArgCount(); ++i) args.push_back(p.getArg(i));
  return args;
}

// The words right after the first occurrence of word, count of them.
std::vector<std::string> after(const std::vector<std::string>& args, const std::string& word,
                               size_t count = 1) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == word) {
      // The end is clamped to the list, so a word that stands last gives an empty result, just as
      // a missing word does. Use has() where that difference matters.
      return std::vector<std::string>(args.begin() + i + 1,
                                      args.begin() + std::min(args.size(), i + 1 + count));
    }
  }
  return {};
}

bool has(const std::vector<std::string>& args, const std::string& word) {
  return std::find(args.begin(), args.end(), word) != args.end();
}

class MkisofsCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // This has to be a writable array, as mkdtemp puts the real name in place of the X's.
    char pattern[] = "/tmp/mkisofs-command-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    request_.dataDir = dir_.c_str();
    request_.now = 1700000000;
    request_.preparer = "P";
    request_.publisherTime = "T";
    request_.userKey = "alice";
    request_.organization = "Org";
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  // Writes one byte and then sets the length with truncate, so that even the 20 MB boot image is
  // made without writing its content. An existing file is emptied first and takes the new size. A
  // failed assertion here leaves only this helper; the calling test goes on.
  void makeFile(const std::string& relative, off_t size) {
    std::string path = dir_ + "/" + relative;
    std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
    std::ofstream(path).put('x');
    ASSERT_EQ(truncate(path.c_str(), size), 0);
  }

  std::string dir_;
  MkisofsRequest request_;
};

TEST_F(MkisofsCommandTest, BootImageEmulationBySize) {
  struct Case {
    off_t size;
    std::vector<std::string> emulation;
  };
  // The first three sizes are those of 1200, 1440 and 2880 KB floppies and get no emulation word.
  // For other sizes the border is 10 MB: 10485759 bytes still gives -no-emul-boot, one byte more
  // gives -hard-disk-boot.
  const Case cases[] = {
      {1228800, {}},
      {1474560, {}},
      {2949120, {}},
      {2 * 1024 * 1024, {"-no-emul-boot"}},
      {10485759, {"-no-emul-boot"}},
      {10485760, {"-hard-disk-boot"}},
      {20 * 1024 * 1024, {"-hard-disk-boot"}},
  };
  for (const Case& c : cases) {
    makeFile("boot/img/floppy.img", c.size);
    request_.bootImage = "boot/img/floppy.img";
    std::vector<std::string> args = argumentsOf(request_);
    std::vector<std::string> expected = {"-eltorito-boot", "boot/img/floppy.img",
                                         "-eltorito-catalog", "boot/img/boot.cat"};
    expected.insert(expected.end(), c.emulation.begin(), c.emulation.end());
    // This word follows the boot options directly, so including it in the comparison also catches
    // an emulation word too many, which would push it back by one.
    expected.push_back("-follow-links");
    std::vector<std::string> head(args.begin(), args.begin() + expected.size());
    EXPECT_EQ(head, expected) << "size " << c.size;
  }
}

TEST_F(MkisofsCommandTest, FullOrderWithEveryOption) {
  // The leading blank, the tab and the trailing blanks must yield no empty words: exactly two
  // arguments come out, ahead of the other options.
  request_.mkisofsArgs = " -disable-deep-relocation\t -x  ";
  request_.hfs = request_.joliet = request_.rockRidge = true;
  request_.volumeId = "a:b";
  request_.imageFile = "/spool/cdimage0.iso";
  request_.mediumType = "CD-RW";
  // A session start of 0 is a real offset and must not be taken for "not set"; the result is
  // "0,11400".
  request_.sessionStart = 0;
  request_.nextWritable = 11400;
  request_.device = "0,0,0";
  request_.defaultFilesDir = dir_.c_str();  // exists
  std::vector<std::string> expected = {"-disable-deep-relocation",
                                       "-x",
                                       "-hfs",
                                       "-joliet",
                                       "-follow-links",
                                       "-full-iso9660-filenames",
                                       "-rational-rock",
                                       "-verbose",
                                       "-gui",
                                       "-o",
                                       "/spool/cdimage0.iso",
                                       "-volid",
                                       "a_b",
                                       "-preparer",
                                       "P",
                                       "-publisher",
                                       "T, User: alice, Org: Org",
                                       "-C",
                                       "0,11400",
                                       "-M",
                                       "0,0,0",
                                       dir_,
                                       "."};
  EXPECT_EQ(argumentsOf(request_), expected);
}

TEST_F(MkisofsCommandTest, OptionsOffLeaveOnlyTheFixedWords) {
  request_.defaultFilesDir = (dir_ + "/missing").c_str();
  std::vector<std::string> args = argumentsOf(request_);
  for (const char* word : {"-hfs", "-joliet", "-rational-rock", "-o", "-C", "-M", "-b"}) {
    EXPECT_FALSE(has(args, word)) << word;
  }
  // The directory for default files does not exist, so it is left out: the closing "." comes right
  // after the publisher text.
  EXPECT_EQ(args.back(), ".");
  EXPECT_EQ(args[args.size() - 2], "T, User: alice, Org: Org");
}

TEST_F(MkisofsCommandTest, VolumeIdCutAndDefaultDate) {
  // The limit is 32 characters: 40 digits lose their last 8. With the flag set, colons turn into
  // underscores one for one, so the 35 characters of the next text keep "x_y_" and 28 digits.
  EXPECT_EQ(volumeIdText("0123456789012345678901234567890123456789", false, 0).str(),
            "01234567890123456789012345678901");
  EXPECT_EQ(volumeIdText("x:y:0123456789012345678901234567890", true, 0).str(),
            "x_y_0123456789012345678901234567");
  EXPECT_EQ(volumeIdText("x:y", false, 0).str(), "x:y");
  setenv("TZ", "UTC", 1);
  // The default volume ID is a local time, so the new zone must be in force before the calls
  // below. 946688520 lies 3720 seconds after the start of 2000, which gives 01:02 and shows the
  // zero padding.
  tzset();
  EXPECT_EQ(volumeIdText("", false, 1700000000).str(), "2023-11-14 22:13");
  EXPECT_EQ(volumeIdText("", false, 946688520).str(), "2000-01-01 01:02");
}

TEST_F(MkisofsCommandTest, PreparerAndPublisherCutTo128) {
  request_.preparer = std::string(200, 'p').c_str();
  request_.organization = std::string(200, 'o').c_str();
  std::vector<std::string> args = argumentsOf(request_);
  EXPECT_EQ(after(args, "-preparer"), std::vector<std::string>{std::string(128, 'p')});
  // The limit covers the whole publisher text, not the organization alone: "T, User: alice, Org: "
  // takes 21 characters, which leaves 107 of the 200 o's. The 24 characters compared below are
  // that prefix and three o's.
  std::string publisher = after(args, "-publisher").at(0);
  EXPECT_EQ(publisher.size(), 128u);
  EXPECT_EQ(publisher.substr(0, 24), "T, User: alice, Org: ooo");
}

TEST_F(MkisofsCommandTest, MultiSessionContinuation) {
  struct Case {
    const char* type;
    int next;
    bool blankTOC;
    bool hide;
    std::vector<std::string> expected;  // from "-C" on, up to "."
  };
  // -C needs a CD type and a next writable address above 0; neither 0 nor -1 will do. -M, which
  // names the device holding the earlier session, is added to it only if the disc's TOC is not
  // blank and the old contents are not to be hidden.
  const Case cases[] = {
      {"CD-R", 24000, false, false, {"-C", "12,24000", "-M", "dev"}},
      {"CD-RW", 24000, false, true, {"-C", "12,24000"}},
      {"CD-R", 24000, true, false, {"-C", "12,24000"}},
      {"CD-R", 0, false, false, {}},
      {"CD-R", -1, false, false, {}},
      {"DVD+RW", 24000, false, false, {}},
      {"", 24000, false, false, {}},
  };
  for (const Case& c : cases) {
    request_.mediumType = c.type;
    request_.sessionStart = 12;
    request_.nextWritable = c.next;
    request_.blankTOC = c.blankTOC;
    request_.hideContents = c.hide;
    request_.device = "dev";
    std::vector<std::string> args = argumentsOf(request_);
    std::vector<std::string> tail;
    auto it = std::find(args.begin(), args.end(), "-C");
    // Drops the closing "." and takes all words from -C up to it. Without -C the tail stays empty,
    // which is what the cases with an empty list expect.
    if (it != args.end()) tail.assign(it, args.end() - 1);
    EXPECT_EQ(tail, c.expected) << c.type << " " << c.next;
  }
}

TEST_F(MkisofsCommandTest, IsolinuxFoundAndBootLoaderCopied) {
  // The loader lies beside the fixture's directory, not in it, so TearDown does not remove it and
  // the test has to unlink it at the end.
  std::string loader = dir_ + "-isolinux.bin";
  std::ofstream(loader) << "LOADER";
  request_.isolinuxSource = loader.c_str();
  makeFile("data/boot/isolinux/isolinux.cfg", 10);
  request_.dataDir = (dir_ + "/data").c_str();
  std::vector<std::string> args = argumentsOf(request_);
  // The boot paths are relative to the data directory, here the "data" subdirectory, and the
  // catalog goes next to the loader.
  std::vector<std::string> expected = {"-b",
                                       "boot/isolinux/isolinux.bin",
                                       "-c",
                                       "boot/isolinux/boot.cat",
                                       "-no-emul-boot",
                                       "-boot-load-size",
                                       "4",
                                       "-boot-info-table",
                                       "-follow-links"};
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 9), expected);
  std::string copied = dir_ + "/data/boot/isolinux/isolinux.bin";
  struct stat st {};
  // lstat does not follow links, so a link left in place of a real copy would fail the S_ISREG
  // check. The 6 bytes expected below are the word LOADER.
  ASSERT_EQ(lstat(copied.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_size, 6);
  unlink(loader.c_str());
}

TEST_F(MkisofsCommandTest, IsolinuxLinksAreNeverWrittenThrough) {
  std::string loader = dir_ + "-isolinux.bin";
  std::ofstream(loader) << "LOADER";
  request_.isolinuxSource = loader.c_str();
  // A linked boot loader is replaced by a real copy, not written through.
  std::string outside = dir_ + "-outside";
  std::ofstream(outside) << "KEEP";
  makeFile("isolinux/isolinux.cfg", 10);
  ASSERT_EQ(symlink(outside.c_str(), (dir_ + "/isolinux/isolinux.bin").c_str()), 0);
  std::vector<std::string> args = argumentsOf(request_);
  EXPECT_EQ(after(args, "-b"), std::vector<std::string>{"isolinux/isolinux.bin"});
  std::ifstream kept(outside);
  std::string text;
  kept >> text;
  EXPECT_EQ(text, "KEEP");
  struct stat st {};
  ASSERT_EQ(lstat((dir_ + "/isolinux/isolinux.bin").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A linked isolinux directory is not one of the session's own: nothing is copied into it.
  std::string outsideDir = dir_ + "-dir";
  // The linked directory does hold an isolinux.cfg, so the link itself is the only reason left for
  // adding no boot options.
  std::system(("mkdir -p '" + outsideDir + "' && touch '" + outsideDir + "/isolinux.cfg'").c_str());
  std::system(("rm -rf '" + dir_ + "/isolinux'").c_str());
  ASSERT_EQ(symlink(outsideDir.c_str(), (dir_ + "/isolinux").c_str()), 0);
  args = argumentsOf(request_);
  EXPECT_FALSE(has(args, "-b"));
  EXPECT_NE(access((outsideDir + "/isolinux.bin").c_str(), F_OK), 0);
  std::system(("rm -rf '" + outsideDir + "' '" + outside + "' '" + loader + "'").c_str());
}

TEST_F(MkisofsCommandTest, IsolinuxWithoutConfigOrLoaderAddsNothing) {
  request_.isolinuxSource = (dir_ + "/no-such-loader").c_str();
  // The loader is missing as well, but here the directory has no isolinux.cfg either; the second
  // half adds one, so that only the failing copy stands in the way.
  makeFile("isolinux/readme", 10);
  EXPECT_FALSE(has(argumentsOf(request_), "-b"));
  makeFile("isolinux/isolinux.cfg", 10);  // the copy fails: only logged, no boot options
  EXPECT_FALSE(has(argumentsOf(request_), "-b"));
}

// A tree with an isolinux directory at its top boots from there or not at all: a boot/isolinux
// beside it is looked at only when there is none.
TEST_F(MkisofsCommandTest, AnIsolinuxDirectoryAtTheTopIsTheOneThatCounts) {
  std::string loader = dir_ + "-isolinux.bin";
  std::ofstream(loader) << "LOADER";
  request_.isolinuxSource = loader.c_str();
  makeFile("boot/isolinux/isolinux.cfg", 10);
  // The directory at the top has no isolinux.cfg and so cannot boot, yet it still keeps the
  // complete boot/isolinux from being used or receiving a loader.
  makeFile("isolinux/readme", 10);
  EXPECT_FALSE(has(argumentsOf(request_), "-b"));
  EXPECT_NE(access((dir_ + "/boot/isolinux/isolinux.bin").c_str(), F_OK), 0);
  // With the top directory gone, the same request finds boot/isolinux, which shows that nothing
  // else had blocked it.
  std::system(("rm -rf '" + dir_ + "/isolinux'").c_str());
  EXPECT_EQ(after(argumentsOf(request_), "-b"),
            std::vector<std::string>{"boot/isolinux/isolinux.bin"});
  unlink(loader.c_str());
}

}  // namespace
}  // namespace vz
