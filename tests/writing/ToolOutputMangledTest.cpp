// Output of any shape never breaks a parser: every recorded transcript of the real tools cut off
// after each of its lines, with every line doubled, with binary bytes in its lines, and with
// lines far longer than any tool prints.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/RealOutput.h"
#include "support/ToolOutputParsers.h"

namespace vz {
namespace {

std::vector<std::string> allFixtures() {
  std::vector<std::string> numbers;
  std::filesystem::path dir = std::filesystem::path(VZ_SOURCE_DIR) / "tests/fixtures/real-output";
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    // Takes the two characters before the underscore, so "13_name" gives "13". The length is
    // tested first, which keeps name[2] within the string.
    if (name.size() > 3 && name[2] == '_') numbers.push_back(name.substr(0, 2));
  }
  return numbers;
}

std::string feed(const std::vector<std::string>& lines) {
  // Each call starts with new parsers, so nothing carries over from one variant to the next, while
  // the lines within a variant reach the same parsers in order. An empty result means that no line
  // drew a complaint.
  test::AllToolOutputParsers parsers;
  std::string broken;
  for (const std::string& line : lines) broken += parsers.examine(line.c_str());
  return broken;
}

TEST(ToolOutputMangled, EveryFixtureCutDoubledSoiledAndStretched) {
  std::vector<std::string> fixtures = allFixtures();
  // Without this, a directory with no fixtures would pass with nothing tested.
  ASSERT_FALSE(fixtures.empty());
  for (const std::string& f : fixtures) {
    SCOPED_TRACE(f);
    std::vector<std::string> lines = test::realOutputLines(f);
    // Runs from no line at all up to the full transcript, and each round feeds its lines again
    // from the start, so the work grows with the square of the line count.
    for (size_t cut = 0; cut <= lines.size(); cut++) {
      EXPECT_EQ(feed(std::vector<std::string>(lines.begin(), lines.begin() + cut)), "")
          << "cut after " << cut;
    }
    std::vector<std::string> doubled, soiled, stretched;
    for (size_t i = 0; i < lines.size(); i++) {
      doubled.push_back(lines[i]);
      doubled.push_back(lines[i]);
      std::string s = lines[i];
      // Every seventh byte gets a value from 0x80 to 0xFE, such as 0x88 for i = 1 and k = 7. It is
      // never zero, which would end the line early for a parser that takes a C string.
      for (size_t k = 0; k < s.size(); k += 7) s[k] = static_cast<char>(0x80 + (i + k) % 0x7F);
      soiled.push_back(s);
      // Odd lines get 70000 nines, a number no integer type holds; even lines get as many blanks.
      stretched.push_back(lines[i] + std::string(70000, i % 2 ? '9' : ' ') + lines[i]);
    }
    EXPECT_EQ(feed(doubled), "");
    EXPECT_EQ(feed(soiled), "");
    EXPECT_EQ(feed(stretched), "");
  }
}

TEST(ToolOutputMangled, NumbersBeyondAnyRange) {
  // 4611686018427387904 is 2^62: it fits a signed 64-bit integer, but doubling it to get KB does
  // not. The other long numbers are already too large when read, and 1.7e999 is beyond a double.
  EXPECT_EQ(feed({"99999999999999999999999 extents written (1 MB)",
                  "4611686018427387904 extents written", "-99999999999999999999.5% done",
                  "1.7e999% done", "99999999999999999999/99999999999999999999 ( 1.0%)",
                  "Track 01: 99999999999 of 99999999999 MB written (fifo 99999999999%)",
                  "Capacity: 99999999999 Blocks", "end: -5", "addr: 99999999999 cnt: 1",
                  "Wrote 99999999999 of 1 MB (Buffers 999999999999%  1%)."}),
            "");
}

}  // namespace
}  // namespace vz
