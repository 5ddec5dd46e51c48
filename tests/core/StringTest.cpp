#include <gtest/gtest.h>

#include "core/Exception.h"
#include "core/String.h"
#include "core/format.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;

TEST(String, SeedStaysEmptyWhenAddedTo) {
  String five = String::seed + 5;
  EXPECT_EQ(five.str(), "5");
  EXPECT_EQ(String::seed.length(), 0);
  EXPECT_EQ((String::seed + "port " + -12 + ' ' + 7LL).str(), "port -12 7");
}

TEST(String, NullByteStringReadsAsNull) {
  const char* none = nullptr;
  EXPECT_EQ((String("a") + none).str(), "a<null>");
  EXPECT_EQ(String(none).str(), "<null>");
}

TEST(String, BoundsMessages) {
  String abc("abc");
  EXPECT_EQ(thrownBy([&] { abc.charAt(3); }), "StringBuffer::charAt: index = 3, len = 3");
  EXPECT_EQ(thrownBy([&] { abc.charAt(-1); }), "StringBuffer::charAt: index = -1, len = 3");
  EXPECT_EQ(thrownBy([&] { abc.substring(2, 1); }),
            "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 3");
  EXPECT_EQ(thrownBy([&] { String("").substring(2, 1); }),
            "StringBuffer::substring: beginIndex = 2, endIndex = 1, len = 0");
  EXPECT_EQ(abc.substring(1).str(), "bc");
  EXPECT_EQ(abc.substring(3, 3).str(), "");
}

TEST(String, HighBytesAreOrdinaryCharacters) {
  String s("caf\xe9");
  EXPECT_EQ(s.charAt(3), static_cast<signed char>(0xE9));
  EXPECT_TRUE(s.equals("caf\xe9"));
  EXPECT_TRUE(s.endsWith("\xe9"));
  EXPECT_EQ(static_cast<unsigned char>(s.bytes()[3]), 0xE9);
}

TEST(String, CompareToIgnoresCase) {
  EXPECT_EQ(String("Login").compareTo("lOGIN"), 0);
  EXPECT_LT(String("b").compareTo("a"), 0);
  EXPECT_GT(String("a").compareTo("b"), 0);
  EXPECT_NE(String("log").compareTo("login"), 0);
}

TEST(String, ReplaceFirstAndCase) {
  String s("a-b-c");
  s.replaceFirst("-", "+");
  EXPECT_EQ(s.str(), "a+b-c");
  s.replaceFirst("x", "y");
  EXPECT_EQ(s.str(), "a+b-c");
  EXPECT_EQ(s.replace('-', '_').str(), "a+b_c");
  EXPECT_EQ(String("MiXeD").toUpperCase().str(), "MIXED");
  EXPECT_TRUE(String("MiXeD").equalsIgnoreCase("mixed"));
}

TEST(String, ParseBoolean) {
  struct Row {
    const char* text;
    bool value;
  } rows[] = {{" \ton\t ", true}, {"On", true},     {"TRUE", true}, {"1", true},
              {"off", false},     {"False", false}, {" 0", false}};
  for (const Row& r : rows) EXPECT_EQ(String::parseBoolean(r.text), r.value) << r.text;
  for (const char* bad : {"yes", "", "o n", "2"}) {
    EXPECT_EQ(thrownBy([&] { String::parseBoolean(bad); }), "invalid boolean") << bad;
  }
}

TEST(String, ParseInt) {
  struct Row {
    const char* text;
    int value;
  } rows[] = {{"  -12", -12},
              {"", 0},
              {"on", 1},
              {"off", 0},
              {"42", 42},
              {"3on", 1},
              {"-", 0},
              {"99999999999", INT32_MAX},
              {"-99999999999", INT32_MIN}};
  for (const Row& r : rows) EXPECT_EQ(String::parseInt(r.text), r.value) << r.text;
  EXPECT_EQ(thrownBy([] { String::parseInt("12 "); }), "invalid integer <12 >");
  EXPECT_EQ(thrownBy([] { String::parseInt("0x10"); }), "invalid integer <0x10>");
  EXPECT_EQ(thrownBy([] { String::parseInt("ox"); }), "invalid integer <ox>");
}

TEST(String, BufferCountersFollowLifetimes) {
  int64_t before = StringBuffer::existing();
  int64_t created = StringBuffer::created();
  {
    String a("x"), b = a;
    EXPECT_EQ(StringBuffer::existing(), before + 2);
  }
  EXPECT_EQ(StringBuffer::existing(), before);
  EXPECT_GE(StringBuffer::created(), created + 2);
}

TEST(Format, PrintsAsC) {
  EXPECT_EQ(format("%02d:%02d", 7, 5).str(), "07:05");
  EXPECT_EQ(format("%f", 1.5).str(), "1.500000");
  std::string longText(1000, 'x');
  EXPECT_EQ(format("<%s>", longText.c_str()).length(), 1002);
}

}  // namespace
}  // namespace vz
