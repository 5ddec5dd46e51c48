// Write protection over TCP on the drive simulator: the key a writer puts into the preparer field
// of its images, and the medium checks that refuse (with their numbered replies and an eject) a
// disc of another user, a blank disc and a disc without a user ID, and the answers that accept
// such a medium while the burn waits.

#include <gtest/gtest.h>

#include <fstream>

#include "support/SimulatedBurnFixture.h"

namespace vz::test {
namespace {

using std::chrono::milliseconds;

// Where the preparer field sits in an ISO 9660 image: the primary volume descriptor (sector 16),
// bytes 446 to 573.
constexpr size_t kPreparerField = 16 * 2048 + 446;
constexpr size_t kPreparerLength = 128;

class WriteProtection : public SimulatedBurnFixture {
 protected:
  // Puts into drive n a copy of the reader's data disc whose preparer field holds `preparer`
  // (blank-padded like the real field), and keeps the drive from swapping it for a blank one.
  void insertDiscPreparedBy(int n, const std::string& preparer) {
    drivesim({"status"});
    std::string disc = readBytes(mediumImage(2));
    ASSERT_GT(disc.size(), kPreparerField + kPreparerLength);
    std::string field = preparer.substr(0, kPreparerLength);
    field.resize(kPreparerLength, ' ');
    disc.replace(kPreparerField, kPreparerLength, field);
    std::string path = daemon_.root() + "/marked.img";
    std::ofstream(path, std::ios::binary) << disc;
    drivesim({"autoload", std::to_string(n), "off"});
    drivesim({"insert", std::to_string(n), "CD-R", "--image", path});
  }
};

TEST_F(WriteProtection, TheKeyGoesInFrontOfThePreparer) {
  oneWriter();
  startDaemon();
  // The written disc stays in the drive after its eject.
  drivesim({"autoload", "0", "off"});
  LineClient c = client();
  session(c);
  ASSERT_EQ(c.command("setWriteProtection alice"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  std::string disc = readBytes(mediumImage(0));
  ASSERT_GT(disc.size(), kPreparerField + kPreparerLength);
  EXPECT_EQ(disc.substr(kPreparerField, 12), "Key: alice, ");
}

// Another user's disc is refused with 905 until the client accepts that user's ID while its burn
// waits, addressing its writer as its protocol level counts them.
TEST_F(WriteProtection, AnotherUsersDiscIsAcceptedAfterTheAnswer) {
  oneWriter();
  startDaemon();
  for (const WriterAddressing& t : writerAddressings()) {
    insertDiscPreparedBy(0, "Key: alice, made elsewhere");
    LineClient c = client(t.level);
    session(c);
    ASSERT_EQ(c.command("setAcceptKey bob"), Lines{"OK "});
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(c, "905 " + t.replyWriter + "invalid user ID \"alice\" -> eject", seen))
        << t.level << joined(seen);
    EXPECT_TRUE(has(seen, "903 " + t.replyWriter + "alice")) << joined(seen);
    EXPECT_TRUE(has(seen, "HINT Medium not empty. Reading user ID...")) << joined(seen);
    c.send(t.answerWriter + " setAcceptKey2 alice");
    Lines rest = c.readReply();
    EXPECT_TRUE(has(rest, "HINT CD detected")) << t.level << joined(rest);
    EXPECT_FALSE(has(rest, "905 " + t.replyWriter + "invalid user ID \"alice\" -> eject"))
        << t.level << joined(rest);
    EXPECT_TRUE(c.readFor(milliseconds(300)).empty()) << t.level;
  }
  EXPECT_NE(logText().find("Server::filterCancel: setAcceptKey2 <alice>"), std::string::npos);
}

TEST_F(WriteProtection, RefusedMediaGetTheirRepliesAndAnEject) {
  oneWriter(1);
  startDaemon();
  const struct {
    const char* setup;  // "blank" or "written"
    const char* option;
    const char* refusal;
  } cases[] = {
      {"blank", "setRejectEmptyCD", "902 medium is blank -> eject"},
      {"written", "setRejectWithoutUserID", "904 no user ID -> eject"},
  };
  for (const auto& t : cases) {
    std::string setup = t.setup;
    if (setup == "written") {
      insertDiscPreparedBy(1, "someone without a key");
    } else {
      drivesim({"autoload", "1", "off"});
      drivesim({"insert", "1", "CD-R"});
    }
    LineClient c = client();
    session(c);
    ASSERT_EQ(c.command(t.option), Lines{"OK "}) << t.option;
    Lines reply = c.command("burnSession");
    EXPECT_TRUE(has(reply, t.refusal)) << t.refusal << "\n" << joined(reply);
    EXPECT_EQ(lastLine(reply), "ERR reservation timeout") << joined(reply);
    std::string status = drivesim({"status"}).out;
    size_t line = status.find("\n1 ");
    ASSERT_NE(line, std::string::npos) << status;
    EXPECT_NE(status.find("tray=open", line), std::string::npos) << status;
  }
}

// A preparer field that is overlong or binary is nobody's key: it is refused, and the reply shows
// it without control bytes.
TEST_F(WriteProtection, OverlongOrBinaryKeysAreRefusedAndShownSafely) {
  oneWriter();
  startDaemon();
  const struct {
    std::string preparer;
    std::string refusal;
  } cases[] = {
      {"Key: " + std::string(40, 'b') + ", x",
       "905 invalid user ID \"" + std::string(32, 'b') + "...\" -> eject"},
      {std::string("Key: b\x01\x1b[2Jb\xff, x", 16), "905 invalid user ID \"b??[2Jb?\" -> eject"},
  };
  for (const auto& t : cases) {
    insertDiscPreparedBy(0, t.preparer);
    LineClient c = client();
    session(c);
    // The accept key is the first 32 characters of the overlong ID: still not the same ID.
    ASSERT_EQ(c.command("setAcceptKey " + std::string(32, 'b')), Lines{"OK "});
    Lines reply = c.command("burnSession");
    EXPECT_TRUE(has(reply, t.refusal)) << joined(reply);
    EXPECT_EQ(lastLine(reply), "ERR reservation timeout") << joined(reply);
  }
}

}  // namespace
}  // namespace vz::test
