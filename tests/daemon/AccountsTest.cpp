#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string_view>
#include <thread>
#include <vector>

#include "daemon/Accounts.h"
#include "support/DaemonFixture.h"
#include "support/Thrown.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using test::readFile;
using test::thrownBy;

class AccountsFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "vz-accounts-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/accounts";
    write("");
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& text) { std::ofstream(path_, std::ios::trunc) << text; }
  std::string text() const { return readFile(path_); }

  // The DES form files of earlier installations hold: crypt with the fixed salt, salt dropped.
  static std::string legacyHash(const char* password) {
    return std::string(crypt(password, Accounts::kLegacySalt)).substr(2);
  }

  std::string dir_;
  std::string path_;
};

// The system crypt, keeping what every run returned.
class CountingCrypt : public password::Crypt {
 public:
  String run(const String& plain, const String& setting) override {
    String result = password::systemCrypt().run(plain, setting);
    results.push_back(result.str());
    return result;
  }
  std::vector<std::string> results;
};

TEST_F(AccountsFile, AddedAccountLogsInWithItsPasswordOnly) {
  Accounts accounts(path_);
  String hash = Accounts::hashPassword("s3cret pass");
  accounts.add("alice", hash, "alice@example.org");
  EXPECT_EQ(text(), "alice:" + hash.str() + ":alice@example.org\n");
  EXPECT_TRUE(hash.startsWith("$"));
  EXPECT_EQ(text().find("s3cret"), std::string::npos);
  EXPECT_EQ(accounts.checkPassword("alice", "s3cret pass"), hash);
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword("alice", "s3cret"); }), "Invalid password.");
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword("bob", "s3cret pass"); }), "Unknown user.");
  EXPECT_EQ(thrownBy([&] { accounts.add("alice", hash, ""); }), "ID already in use.");
  // Two hashes of one password differ: each has its own salt.
  EXPECT_NE(Accounts::hashPassword("s3cret pass"), hash);
}

TEST_F(AccountsFile, LegacyDesHashesStillVerify) {
  std::string old = legacyHash("oldpass");
  ASSERT_EQ(old.size(), 11u);
  write("carol:" + old + ":carol@example.org\n");
  Accounts accounts(path_);
  EXPECT_EQ(accounts.checkPassword("carol", "oldpass").str(), old);
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword("carol", "oldpasx"); }), "Invalid password.");
  // A password change writes the strong form and keeps the address.
  String fresh = Accounts::hashPassword("newpass");
  accounts.changePassword("carol", fresh);
  EXPECT_EQ(text(), "carol:" + fresh.str() + ":carol@example.org\n");
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword("carol", "oldpass"); }), "Invalid password.");
  EXPECT_EQ(accounts.checkPassword("carol", "newpass"), fresh);
}

// The time of a check is the crypt it runs. An unknown name costs what a wrong password of an
// account costs: exactly one run, of the library's preferred method at its default cost, which is
// what new accounts are hashed with. A check that answered an unknown name without a run, or with
// a cheaper one, would tell by its time which names have accounts.
TEST_F(AccountsFile, AnUnknownNameRunsTheSameHashAsAWrongPassword) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  ASSERT_NE(crypt_gensalt_rn(nullptr, 0, nullptr, 0, setting, sizeof setting), nullptr);
  // Method and cost: the setting without its salt.
  std::string preferred(setting, std::string_view(setting).rfind('$') + 1);
  String hash = Accounts::hashPassword("right");
  ASSERT_TRUE(hash.startsWith(preferred)) << hash.str();
  write("alice:" + hash.str() + ":\nbad line\nnohash::n@x\n:" + hash.str() + ":\n");
  CountingCrypt crypt;
  Accounts accounts(path_, crypt);
  struct Case {
    const char* user;
    const char* password;
    const char* answer;
  };
  const Case cases[] = {
      {"alice", "wrong", "Invalid password."}, {"alice", "", "Invalid password."},
      {"nobody", "wrong", "Unknown user."},    {"nobody", "right", "Unknown user."},
      {"alic", "right", "Unknown user."},      {"bad line", "wrong", "Unknown user."},
      {"nohash", "wrong", "Unknown user."},    {"", "right", "Unknown user."},
  };
  for (const Case& c : cases) {
    crypt.results.clear();
    EXPECT_EQ(thrownBy([&] { accounts.checkPassword(c.user, c.password); }), c.answer) << c.user;
    ASSERT_EQ(crypt.results.size(), 1u) << c.user;
    const std::string& result = crypt.results[0];
    EXPECT_TRUE(result.starts_with(preferred)) << c.user << ": " << result;
    EXPECT_EQ(result.size(), hash.str().size()) << c.user << ": " << result;
  }
  crypt.results.clear();
  EXPECT_EQ(accounts.checkPassword("alice", "right"), hash);
  EXPECT_EQ(crypt.results, std::vector<std::string>{hash.str()});
}

TEST_F(AccountsFile, ColonsAndLineFeedsInFieldsBecomeUnderscores) {
  Accounts accounts(path_);
  String hash = Accounts::hashPassword("pw");
  accounts.add("a:b", hash, "x:y\nz");
  EXPECT_EQ(text(), "a_b:" + hash.str() + ":x_y_z\n");
  // Look-ups replace in the same way, so the user finds the account under the name typed.
  EXPECT_EQ(accounts.checkPassword("a:b", "pw"), hash);
  EXPECT_EQ(accounts.checkPassword("a_b", "pw"), hash);
  EXPECT_EQ(thrownBy([&] { accounts.add("a_b", hash, ""); }), "ID already in use.");
}

// A line longer than the reader's buffer would come apart in two: the rest of a long name's line,
// the last character of its hash, a colon and the address, would be an account whose password
// hash is the address its maker chose. Such an account is never written, and such a line in a
// file never read as accounts.
TEST_F(AccountsFile, AnOverlongLineMakesNoAccount) {
  Accounts accounts(path_);
  String hash = Accounts::hashPassword("pw");
  std::string forged = legacyHash("guess");
  std::string longName(1023 - static_cast<size_t>(hash.length()), 'n');
  EXPECT_EQ(thrownBy([&] { accounts.add(String(longName), hash, String(forged)); }),
            "invalid user name");
  EXPECT_EQ(text(), "");
  std::string tail = hash.str().substr(static_cast<size_t>(hash.length()) - 1);
  write(longName + ":" + hash.str() + ":" + forged + "\nbob:" + legacyHash("bobs") + ":\n");
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword(String(tail), "guess"); }), "Unknown user.");
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword(String(longName), "pw"); }), "Unknown user.");
  // The line after it is read as before.
  EXPECT_EQ(accounts.checkPassword("bob", "bobs"), String(legacyHash("bobs")));
}

TEST_F(AccountsFile, EditsTouchOnlyTheLinesOfTheirUser) {
  std::string d1 = legacyHash("one"), d2 = legacyHash("two"), d3 = legacyHash("three");
  write("dave:" + d1 + ":d@x\n" + "daveX:" + d2 + ":dx@x\n" + "bad line\n" + ":" + d1 + ":\n" +
        "dave:" + d3 + ":second@x\n" + "erin:" + d2 + ":");
  Accounts accounts(path_);
  // The first line of a user wins; lines without user or hash are skipped.
  EXPECT_EQ(accounts.checkPassword("dave", "one").str(), d1);
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword("bad line", "x"); }), "Unknown user.");
  EXPECT_EQ(accounts.checkPassword("erin", "two").str(), d2);

  String fresh = Accounts::hashPassword("new");
  accounts.changePassword("dave", fresh);
  std::string both = "dave:" + fresh.str() + ":d@x\n";
  EXPECT_EQ(text(), both + "daveX:" + d2 + ":dx@x\n" + "bad line\n" + ":" + d1 + ":\n" + both +
                        "erin:" + d2 + ":");
  accounts.remove("dave");
  EXPECT_EQ(text(),
            "daveX:" + d2 + ":dx@x\n" + "bad line\n" + ":" + d1 + ":\n" + "erin:" + d2 + ":");
  // No line for the user: nothing changes.
  accounts.changePassword("nobody", fresh);
  EXPECT_EQ(readFile(path_).find("nobody"), std::string::npos);
  // The rewrite keeps the file's mode and leaves no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator{}), 1);
}

TEST_F(AccountsFile, RewriteKeepsTheFileMode) {
  chmod(path_.c_str(), 0640);
  Accounts accounts(path_);
  accounts.add("frank", Accounts::hashPassword("pw"), "");
  accounts.changePassword("frank", Accounts::hashPassword("pw2"));
  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
}

TEST_F(AccountsFile, MissingFileFailsEveryOperation) {
  Accounts accounts(dir_ + "/none");
  std::string open = "Cannot open " + dir_ + "/none.";
  EXPECT_EQ(thrownBy([&] { accounts.checkPassword("a", "b"); }), open);
  EXPECT_EQ(thrownBy([&] { accounts.add("a", "h", ""); }), open);
  EXPECT_EQ(thrownBy([&] { accounts.changePassword("a", "h"); }), open);
  EXPECT_EQ(thrownBy([&] { accounts.remove("a"); }), "Cannot open " + dir_ + "/none");
  EXPECT_FALSE(fs::exists(dir_ + "/none"));
}

TEST_F(AccountsFile, ConcurrentAddsAllArrive) {
  Accounts accounts(path_);
  String hash = Accounts::hashPassword("pw");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; i++) {
        accounts.add("u" + std::to_string(t) + "_" + std::to_string(i), hash, "");
        if (i % 3 == 0) accounts.changePassword("u" + std::to_string(t) + "_0", hash);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  std::string all = text();
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 40);
  for (int t = 0; t < 4; t++) {
    for (int i = 0; i < 10; i++) {
      EXPECT_NO_THROW(
          accounts.checkPassword("u" + std::to_string(t) + "_" + std::to_string(i), "pw"));
    }
  }
}

}  // namespace
}  // namespace vz
