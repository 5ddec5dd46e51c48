// "createImage": the image of an uploaded tree streamed to the client as 701 lines with their
// sectors, a placeholder file as one 702 line, and the owner's transfer limit.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <sstream>

#include "support/DaemonFixture.h"
#include "support/ImageByHand.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

constexpr size_t kSector = 2048;

std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The modification time the uploads give their files.
constexpr long long kFileTime = 1600000000;

// What the client got for "createImage": the sectors by number, the 702 texts and the other lines.
struct Streamed {
  std::map<long, std::string> sectors;
  Lines placeholders;
  Lines lines;
  std::string final;
};

Streamed readImage(LineClient& c) {
  Streamed s;
  c.send("createImage");
  while (std::optional<std::string> line = c.readLine()) {
    if (line->rfind("701 sector ", 0) == 0) {
      long number = std::stol(line->substr(11));
      std::optional<std::string> bytes = c.readBytes(kSector);
      if (!bytes) break;
      EXPECT_EQ(s.sectors.count(number), 0u) << "sector " << number << " twice";
      s.sectors[number] = *bytes;
    } else if (line->rfind("702 ", 0) == 0) {
      s.placeholders.push_back(line->substr(4));
    } else if (LineClient::isFinal(*line)) {
      s.final = *line;
      break;
    } else {
      s.lines.push_back(*line);
    }
  }
  return s;
}

class ImageCreation : public ::testing::Test {
 protected:
  void start() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }
  std::string sessionTree() const {
    for (const auto& e : fs::directory_iterator(daemon_.spoolDir())) {
      if (e.is_directory()) return e.path().string() + "/track001";
    }
    return "(no session)";
  }
  // The image of the session's tree made by hand with the mkisofs command line the daemon logged.
  std::string imageByHand() {
    std::vector<std::string> args = loggedMkisofsArguments(daemon_.output());
    EXPECT_GT(args.size(), 3u) << daemon_.output();
    if (args.size() <= 3) return "";
    std::string image = daemon_.root() + "/by-hand.iso";
    std::vector<std::string> byHand = args;
    byHand.insert(byHand.end() - 1, {"-o", image});
    EXPECT_EQ(runIn(sessionTree(), byHand), 0);
    std::ifstream in(image, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // Compares the streamed sectors with the image made by hand: every sector that came must equal
  // the one in its place. Returns the numbers of the sectors that did not come.
  static std::vector<long> missingSectors(const Streamed& s, const std::string& whole) {
    EXPECT_EQ(whole.size() % kSector, 0u);
    long total = static_cast<long>(whole.size() / kSector);
    std::vector<long> missing, different;
    for (long n = 1; n <= total; ++n) {
      std::string expected = whole.substr((n - 1) * kSector, kSector);
      auto it = s.sectors.find(n);
      if (it == s.sectors.end()) {
        missing.push_back(n);
      } else if (withoutDates(n, it->second) != withoutDates(n, expected)) {
        different.push_back(n);
      }
    }
    EXPECT_EQ(different, std::vector<long>{}) << "sectors that differ from the image made by hand";
    EXPECT_EQ(s.sectors.size() + missing.size(), static_cast<size_t>(total))
        << "sectors numbered beyond the image";
    return missing;
  }
  DaemonFixture daemon_;
};

TEST_F(ImageCreation, StreamedImageEqualsMkisofsRunByHand) {
  daemon_.addConfig("removeSessions = off");
  start();
  LineClient c = daemon_.connectClient();
  // Rock Ridge records the files' access times, which the first mkisofs run changes; an image
  // without it is the same from run to run. A client above protocol level 1 starts without it.
  ASSERT_EQ(c.command("setProtocol 4"), Lines{"OK "});
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(c.command("setJoliet"), Lines{"OK "});
  ASSERT_EQ(c.command("setVolumeID streamed"), Lines{"OK "});
  ASSERT_EQ(c.command("mkdir docs 755 1600000000"), Lines{"OK directory created"});
  ASSERT_EQ(lastLine(putFile(c, "readme.txt", "hello\n", 0644, kFileTime)), "OK file stored");
  ASSERT_EQ(lastLine(putFile(c, "docs/data.bin", randomBytes(70000, 1), 0600, kFileTime)),
            "OK file stored");
  ASSERT_EQ(c.command("putDummy movie.avi 5000 644 1600000000 film"), Lines{"OK dummy created"});
  ASSERT_EQ(lastLine(putFile(c, "zz-after.bin", randomBytes(5000, 2), 0644, kFileTime)),
            "OK file stored");

  Streamed s = readImage(c);
  EXPECT_EQ(s.final, "OK cdrecord success");
  ASSERT_GE(s.lines.size(), 3u);
  EXPECT_EQ(Lines(s.lines.begin(), s.lines.begin() + 3),
            (Lines{"HINT writer reserved", "HINT CD detected", "HINT making image"}));
  EXPECT_TRUE(std::any_of(s.lines.begin(), s.lines.end(), [](const std::string& l) {
    return l.rfind("MKISOFS ", 0) == 0;
  })) << "the mkisofs messages reach a client that asked for tool output";
  EXPECT_EQ(s.placeholders, Lines{"5000 film"});

  // The same tree through the same mkisofs command line, by hand, into a file.
  std::string whole = imageByHand();
  ASSERT_EQ(whole.size() % kSector, 0u);
  long total = static_cast<long>(whole.size() / kSector);

  // Every sector came, in its place, except the placeholder file's three.
  std::vector<long> missing = missingSectors(s, whole);
  EXPECT_EQ(s.sectors.size(), static_cast<size_t>(total) - 3);
  ASSERT_EQ(missing.size(), 3u);
  EXPECT_EQ(missing[1], missing[0] + 1);
  EXPECT_EQ(missing[2], missing[0] + 2);
  EXPECT_EQ(whole.substr((missing[0] - 1) * kSector, 17), "///... 5000 film ");
  EXPECT_EQ(s.sectors.rbegin()->first, total) << "sectors after the placeholder keep their numbers";

  // The session is closed afterwards.
  EXPECT_EQ(c.command("putFileStart x"), Lines{"ERR no open session"});
}

// The daemon reads mkisofs's output in blocks of up to 512 sectors and sends the sectors of each
// block together. Files of odd sizes put sector and block boundaries everywhere, and a placeholder
// whose file covers several blocks must be skipped across them with the count going on.
TEST_F(ImageCreation, SectorsAcrossReadBlocksAndALongPlaceholder) {
  daemon_.addConfig("removeSessions = off");
  start();
  LineClient c = daemon_.connectClient();
  ASSERT_EQ(c.command("setProtocol 4"), Lines{"OK "});
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(lastLine(putFile(c, "a.bin", randomBytes(1536 * 1024 + 1001, 4), 0644, kFileTime)),
            "OK file stored");
  // 3 MB and one byte: the placeholder sector and 1464 more, about three blocks.
  ASSERT_EQ(c.command("putDummy b.avi 3000001 644 1600000000 long"), Lines{"OK dummy created"});
  ASSERT_EQ(lastLine(putFile(c, "c.bin", randomBytes(1048576 + 2047, 5), 0644, kFileTime)),
            "OK file stored");

  Streamed s = readImage(c);
  EXPECT_EQ(s.final, "OK cdrecord success");
  EXPECT_EQ(s.placeholders, Lines{"3000001 long"});
  // Only mkisofs's percent lines are progress; its closing "N extents written" is none.
  for (const std::string& line : s.lines) {
    if (line.rfind("HINT percentDone ", 0) != 0) continue;
    double percent = std::stod(line.substr(17));
    EXPECT_TRUE(percent >= 0 && percent <= 100) << line;
  }
  std::string whole = imageByHand();
  std::vector<long> missing = missingSectors(s, whole);
  ASSERT_EQ(missing.size(), 1465u);
  EXPECT_EQ(missing.back() - missing.front(), 1464) << "one run of sectors left out";
  EXPECT_EQ(whole.substr((missing.front() - 1) * kSector, 20), "///... 3000001 long ");
  EXPECT_EQ(s.sectors.rbegin()->first, static_cast<long>(whole.size() / kSector));
}

TEST_F(ImageCreation, TransferLimitStopsTheStream) {
  daemon_.addConfig("transferLimitMB = 1");
  start();
  LineClient c = daemon_.connectClient();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  ASSERT_EQ(lastLine(putFile(c, "big.bin", randomBytes(3 * 1048576, 3), 0644, kFileTime)),
            "OK file stored");
  Streamed s = readImage(c);
  EXPECT_EQ(s.final,
            "ERR The transfer of image files is currently limited by the owner of the server to 1 "
            "MB!");
  ASSERT_EQ(s.sectors.size(), 512u);
  EXPECT_EQ(s.sectors.begin()->first, 1);
  EXPECT_EQ(s.sectors.rbegin()->first, 512);
  EXPECT_EQ(c.command("putFileStart x"), Lines{"ERR no open session"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "}) << "the connection goes on";
}

// The publisher field of the image names whose session it is: the user key, which for a client
// that did not log in is ":" and its identity, so that it cannot pass for an account's name.
TEST_F(ImageCreation, ThePublisherNamesTheUserKey) {
  daemon_.addConfig("organization = Example Org");
  start();
  struct Row {
    const char* identify;  // a command sent before the session, or none
    const char* user;
  } rows[] = {{nullptr, ":unknown"}, {"user 42 bob", ":unknown-42-bob"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.user);
    LineClient c = daemon_.connectClient();
    if (row.identify != nullptr) {
      ASSERT_EQ(c.command(row.identify), Lines{"OK "});
    }
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    ASSERT_EQ(lastLine(putFile(c, "a.txt", "a\n", 0644, kFileTime)), "OK file stored");
    Streamed s = readImage(c);
    ASSERT_EQ(s.final, "OK cdrecord success");
    // The primary volume descriptor is the image's 17th sector; the publisher is its 128 bytes
    // from offset 318, padded with blanks.
    ASSERT_EQ(s.sectors.count(17), 1u);
    std::string publisher = s.sectors[17].substr(318, 128);
    publisher.erase(publisher.find_last_not_of(' ') + 1);
    EXPECT_TRUE(std::regex_match(
        publisher, std::regex("\\d{8} \\d\\d:\\d\\d:\\d\\d, User: " + std::string(row.user) +
                                  ", Org: Example Org")))
        << publisher;
  }
}

TEST_F(ImageCreation, NeedsAnOpenSession) {
  start();
  LineClient c = daemon_.connectClient();
  EXPECT_EQ(c.command("createImage"), Lines{"ERR no open session"});
}

}  // namespace
}  // namespace vz::test
