// The image run's line rules over the recorded output of mkisofs and genisoimage: the progress
// the client would see and the image size it learns. In transcripts of a front end that ran
// several tools, only the lines from mkisofs's first line on are fed.
#include <gtest/gtest.h>

#include <string>

#include "support/RealOutput.h"
#include "writing/MkisofsOutput.h"

namespace vz {
namespace {

TEST(MkisofsReplay, ProgressAndImageSize) {
  struct Row {
    const char* fixture;
    const char* from;
    int percentLines;
    double firstPercent, lastPercent;
    int writtenKB;  // -1: no "extents written" line
  } rows[] = {
      // genisoimage 1.1.11 -gui after its -print-size number, which gives no hint.
      {"03", "61403", 12, 0.84, 9.78, -1},
      {"08", "2133900", 12, 0.02, 0.28, -1},
      // mkisofs 3.0 with its warnings.
      {"09", "Cannot add inode hints", 4, 0.02, 0.09, -1},
      // genisoimage 1.1.6 -gui from 0.53% to 99.84%, then its summary.
      {"13", "97168", 194, 0.53, 99.84, 2 * 97168},
      // mkisofs 2.01.01a18 -v: verbose lists, no percent lines.
      {"29", "mkisofs 2.01.01a18", 0, -1, -1, 2 * 2929},
      // genisoimage 1.1.8 failing on a missing boot image, then a later run's tail.
      {"30", "Uh oh", 2, 98.67, 99.33, 2 * 760133},
      {"35", "Total translation table size", 0, -1, -1, 2 * 315710},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.fixture);
    int lines = 0;
    double first = -1, last = -1;
    bool backwards = false;
    int writtenKB = -1;
    for (const std::string& line : test::realOutputLinesFrom(r.fixture, r.from)) {
      MkisofsLine m = examineMkisofsLine(line.c_str());
      if (m.percent) {
        if (first < 0) first = *m.percent;
        if (*m.percent < last) backwards = true;
        last = *m.percent;
        lines++;
      }
      if (m.writtenKB) writtenKB = *m.writtenKB;
    }
    EXPECT_EQ(lines, r.percentLines);
    EXPECT_DOUBLE_EQ(first, r.firstPercent);
    EXPECT_DOUBLE_EQ(last, r.lastPercent);
    EXPECT_FALSE(backwards);
    EXPECT_EQ(writtenKB, r.writtenKB);
  }
}

}  // namespace
}  // namespace vz
