#include <gtest/gtest.h>

#include "core/Mail.h"

namespace vz {
namespace {

// Addresses as people and administrators write them go to the mail program; the forms it reads as
// an option, a command, a file, a folder or several addresses do not.
TEST(MailTest, OnlyPlainAddressesAreHandedToTheMailProgram) {
  const struct {
    const char* address;
    bool mailable;
  } cases[] = {
      {"bob@example.org", true},
      {"first.last+cd=1@sub-1.example.org", true},
      {"root", true},
      {"cd_admin", true},
      {"", false},
      {"-oQ/tmp/x", false},
      {"|/spool/session/track001/run", false},
      {"/var/mail/other@x", false},
      {"a/b@c", false},
      {"+inbox", false},
      {"~/mbox", false},
      {"a b@c", false},
      {"a,b@c", false},
      {"a\nb@c", false},
      {"_x@y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isMailableAddress(c.address), c.mailable) << c.address;
}

}  // namespace
}  // namespace vz
