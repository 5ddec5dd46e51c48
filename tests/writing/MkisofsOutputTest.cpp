/*
 * Checks how single lines of mkisofs output are turned into numbers, and how a placeholder at the
 * start of a 2048-byte sector is recognized. examineMkisofsLine returns a set of optional values,
 * so a line that says nothing leaves them empty; a caller keeps the last value seen, as the
 * recorded run does. The placeholder tests build sectors in memory and need no image.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "writing/MkisofsOutput.h"

namespace vz {
namespace {

TEST(MkisofsOutput, LineRules) {
  struct Case {
    const char* line;
    std::optional<int> scheduled;
    std::optional<int> writtenKB;
    std::optional<long> kbyte;
    std::optional<double> percent;
  };
  // An extent is 2 KB, so 1648 extents written make 3296 KB, and "100 blocks" hints at 200 KB. The
  // scheduled count stays in extents. A bare number such as "97168" gives nothing, since no word
  // tells its unit.
  const Case cases[] = {
      {"Total extents scheduled to be written = 1647", 1647, {}, {}, {}},
      {"1648 extents written (3 MB)", {}, 3296, 3296, {}},
      {" 31.13% done, estimate finish Mon Dec 21 04:18:12 2026", {}, {}, {}, 31.13},
      {"  0.53% done, estimate finish Thu Aug 21 16:32:11 2008", {}, {}, {}, 0.53},
      {"100 blocks", {}, {}, 200, {}},
      {"97168", {}, {}, {}, {}},
      {"Writing:   The File(s)                             Start Block 33", {}, {}, {}, {}},
      {"Max brk space used 0", {}, {}, {}, {}},
      {"", {}, {}, {}, {}},
  };
  for (const Case& c : cases) {
    MkisofsLine got = examineMkisofsLine(c.line);
    EXPECT_EQ(got.extentsScheduled, c.scheduled) << c.line;
    EXPECT_EQ(got.writtenKB, c.writtenKB) << c.line;
    EXPECT_EQ(got.kbyteHint, c.kbyte) << c.line;
    // Must be fatal: the comparison below dereferences both optionals.
    ASSERT_EQ(got.percent.has_value(), c.percent.has_value()) << c.line;
    if (c.percent) {
      EXPECT_DOUBLE_EQ(*got.percent, *c.percent) << c.line;
    }
  }
}

// The end of a recorded image run of the image maker, as it reaches us.
TEST(MkisofsOutput, RecordedRunEndsWithItsSize) {
  const char* const lines[] = {
      "I: -input-charset not specified, using utf-8 (detected in locale settings)",
      "Using KENDO_FUNDAMENTALS_VOLUM000.PDF;1 for  /Kendo Fundamentals Volume I.pdf",
      "  0.53% done, estimate finish Thu Aug 21 16:32:11 2008",
      "  9.78% done, estimate finish Thu Aug 21 16:27:17 2008",
      " 10.31% done, estimate finish Thu Aug 21 16:27:02 2008",
      " 99.84% done, estimate finish Thu Aug 21 16:25:04 2008",
      "Total translation table size: 0",
      "Total rockridge attributes bytes: 376",
      "Total directory bytes: 578",
      "Path table size(bytes): 10",
      "Max brk space used 0",
      "97168 extents written (189 MB)",
  };
  std::vector<double> percents;
  std::optional<int> kb;
  for (const char* line : lines) {
    MkisofsLine got = examineMkisofsLine(line);
    if (got.percent) percents.push_back(*got.percent);
    if (got.writtenKB) kb = got.writtenKB;
    EXPECT_FALSE(got.extentsScheduled) << line;
  }
  EXPECT_EQ(percents, (std::vector<double>{0.53, 9.78, 10.31, 99.84}));
  EXPECT_EQ(kb, 2 * 97168);
}

TEST(MkisofsOutput, PercentOfStreamedImage) {
  // Only a percent line gives a value; a number alone, even "100 ", is not taken for progress.
  EXPECT_EQ(mkisofsPercent(" 12.50% done"), 12.5);
  EXPECT_EQ(mkisofsPercent("Scanning ."), std::nullopt);
  EXPECT_EQ(mkisofsPercent("2921 extents written (5 MB)"), std::nullopt);
  EXPECT_EQ(mkisofsPercent("100 "), std::nullopt);
}

// Pads the text with zero bytes to a full sector and cuts longer text at 2048.
std::vector<unsigned char> sector(const std::string& start) {
  std::vector<unsigned char> s(2048, 0);
  std::memcpy(s.data(), start.data(), std::min<size_t>(start.size(), 2048));
  return s;
}

TEST(MkisofsOutput, Placeholders) {
  struct Case {
    std::string start;
    bool found;
    std::string text;
    long following;
  };
  // The sector holding the placeholder counts as the file's first, so following is the size
  // rounded up to sectors, less one: 5000 bytes need 3 sectors and leave 2, 2048 leave 0, 2049
  // leave 1. A missing end mark, a size that is not a number or a shorter prefix means no
  // placeholder.
  const Case cases[] = {
      {"///... 5000 movie.avi *", true, "5000 movie.avi", 2},
      {"///... 2048 a *", true, "2048 a", 0},
      {"///... 2049 a *", true, "2049 a", 1},
      {"///... 4096 a*b%20c *", true, "4096 a*b%20c", 1},
      {"///... 100 no end", false, "", 0},
      {"///... x 100 a *", false, "", 0},
      {"//... 100 a *", false, "", 0},
      {"plain data", false, "", 0},
  };
  for (const Case& c : cases) {
    std::vector<unsigned char> s = sector(c.start);
    std::optional<Placeholder> p = findPlaceholder(s.data(), s.size());
    ASSERT_EQ(p.has_value(), c.found) << c.start;
    if (!p) continue;
    EXPECT_EQ(p->text.str(), c.text);
    EXPECT_EQ(p->followingSectors(), c.following) << c.start;
  }
  // A " *" that is followed by more text is part of the name, not its end.
  std::vector<unsigned char> s = sector("///... 9000 x *y *");
  EXPECT_EQ(findPlaceholder(s.data(), s.size())->text.str(), "9000 x *y");
}

}  // namespace
}  // namespace vz
