/*
 * Checks form decoding by table: pairs end up on separate lines, an escaped line break becomes a
 * zero byte, and an escape cut short by the end of the body stays as it is.
 */
#include <gtest/gtest.h>

#include "daemon/HTTPServer.h"

namespace vz {
namespace {

TEST(HTTPServerForm, Decoding) {
  struct {
    // A C string would end at the zero bytes some rows contain.
    std::string body;
    std::string text;
  } cases[] = {
      {"a=1&b=x+y%41%e9", "a=1\nb=x yA_"},
      {"a=%4", "a=%4"},
      {"a=%", "a=%"},
      {"a=%41", "a=A"},
      {"%7e%7E%zz%09", "~~_\t"},
      // An escaped line break stays inside its value.
      {"a=x%0Ab=1&c=%0d%0a", std::string("a=x\0b=1\nc=\0\0", 12)},
      {"x\r\ny\rz\n", "x\ny\nz\n"},
      {"\r\r\n", "\n\n"},
      {"%80%ff+", "__ "},
      {"", ""},
      {std::string("n\0v", 3), std::string("n\0v", 3)},
  };
  for (auto& c : cases) EXPECT_EQ(HTTPServer::decodeForm(c.body).str(), c.text) << c.body;
}

}  // namespace
}  // namespace vz
