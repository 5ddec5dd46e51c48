#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <utime.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "SpoolFixture.h"
#include "core/Exception.h"
#include "support/Thrown.h"

namespace vz::testing {
namespace {

using vz::test::thrownBy;

class StoreTest : public SpoolFixture {};

// The dash separates user from name in an identifier, so a dash inside either part becomes an
// underscore, as slashes and control characters do; dots and colons stay. The whole is cut at 64
// characters: a user of 62 leaves room for the dash and one letter of the name, a user of one
// leaves 62 for it.
TEST(SessionIdTest, JoinsAndSanitizesItsParts) {
  struct Case {
    std::string user, name, id;
  } cases[] = {
      {"u", "a/b-c", "u-a_b_c"},
      {"user-x", "..", "user_x-.."},
      {":linux-1000-bob", "0007", ":linux_1000_bob-0007"},
      {"u", "a\nb\x01", "u-a_b_"},
      {std::string(62, 'k'), "name", std::string(62, 'k') + "-n"},
      {"u", std::string(100, 'n'), "u-" + std::string(62, 'n')},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Store::sessionId(c.user.c_str(), c.name.c_str()).str(), c.id) << c.user;
  }
}

// Keys too long for the identifier keep their start and get a digest of the whole key, so keys
// that differ only after the cut, or a short key made to look like a cut one, never meet.
TEST(SessionIdTest, LongUserKeysStayApart) {
  std::string stem(64, 'k');
  String a = Store::sessionId((stem + "a").c_str(), "disc");
  String b = Store::sessionId((stem + "b").c_str(), "disc");
  EXPECT_NE(a, b);
  for (const String& id : {a, b}) {
    std::string text = id.str();
    EXPECT_LE(text.size(), 64u);
    // A cut key consists of its first 20 characters, a tilde and 24 hex digits at positions 21 to
    // 44. The dash and the name follow from 45, which makes 50 characters here.
    EXPECT_EQ(text.substr(0, 21), std::string(20, 'k') + "~") << text;
    EXPECT_EQ(text.substr(45), "-disc") << text;
    EXPECT_EQ(text.find_first_not_of("0123456789abcdef", 21), 45u) << text;
  }
  // Stable: the same key names the same directory after a restart.
  EXPECT_EQ(Store::sessionId((stem + "a").c_str(), "disc"), a);
  // A key of exactly the cut form is cut as well instead of meeting a.
  std::string forged = a.str().substr(0, 45);
  EXPECT_NE(Store::sessionId(forged.c_str(), "disc"), a);
  // Sanitized alike, different keys: a long "a/b" and "a_b" stay apart too.
  EXPECT_NE(Store::sessionId((stem + "/x").c_str(), "d"),
            Store::sessionId((stem + "_x").c_str(), "d"));
}

TEST_F(StoreTest, NewSessionMakesAPrivateDirectoryWithAnInfoFile) {
  FakeOwner owner(1);
  auto session = open(owner, "u", "a/b-c");
  struct stat st;
  ASSERT_EQ(lstat(sessionDir("u-a_b_c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(readFile(sessionDir("u-a_b_c") + "/Vedizodez.info"),
            "sizeInKBytes=0\nfiles=0\ntracks=0\n");
  EXPECT_EQ(store().activeCount(), 1);
  EXPECT_EQ(store().sessionsTotal(), 1);
  // Closing gives up the active place but not the session: activeCount falls to 0, while
  // sessionsTotal stays at 1 and the info file remains for a later reopening.
  session.reset();
  EXPECT_EQ(store().activeCount(), 0);
  EXPECT_EQ(store().sessionsTotal(), 1);
  EXPECT_EQ(readFile(sessionDir("u-a_b_c") + "/Vedizodez.info"),
            "sizeInKBytes=0\nfiles=0\ntracks=0\n");
}

TEST_F(StoreTest, ASessionIsActiveOnlyOnce) {
  set("maxOpenSessions", "3");
  FakeOwner first(1), second(2), third(3);
  auto session = open(first, "u", "s");
  EXPECT_EQ(thrownBy([&] { open(second, "u", "s", false); }), "The session ID is already active.");
  EXPECT_EQ(thrownBy([&] { store().removeSession("u-s"); }), "Cannot remove an active session.");
  // The refused connection left the queue: two more sessions still fit.
  auto other = open(second, "u", "t");
  // With a limit of 3 this is the last free place. Had the refused attempt kept its place in the
  // queue, this call would poll without end, since FakeOwner gives up only when cancel is set.
  auto third3 = open(third, "v", "s");
  EXPECT_EQ(store().activeCount(), 3);
}

TEST_F(StoreTest, NewSessionReplacesAnIdleOneAndReopeningKeepsIt) {
  time_t now = 1700000000;
  // A fixed clock makes the directory time predictable. It must be set before the first open,
  // which creates the store from options_.
  options_.now = [&now] { return now; };
  FakeOwner owner(1);
  {
    auto s = open(owner, "u", "s");
    Upload up(work(), std::string(3000, 'x'));
    s->putFile("f", up.in(), 3000, 0644, 0);
  }
  // 3000 bytes are 2.93 KB and count as 3.
  EXPECT_EQ(store().sizeInKBytes(), 3);
  // A null time stamps the directory with the real current time, which is not the fixed one. The
  // match with now further down therefore has to come from reopening the session.
  ASSERT_EQ(utime(sessionDir("u-s").c_str(), nullptr), 0);
  {
    auto s = open(owner, "u", "s", false);
    EXPECT_EQ(s->getFiles(), 1);
    EXPECT_TRUE(fs::exists(sessionDir("u-s") + "/track001/f"));
    struct stat st;
    ASSERT_EQ(stat(sessionDir("u-s").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, now);
  }
  {
    // With isNew set, the idle session under the same identifier is emptied first. Its 3 KB leave
    // the total and it is replaced rather than added, so the count of sessions stays at 1.
    auto s = open(owner, "u", "s", true);
    EXPECT_EQ(s->getFiles(), 0);
    EXPECT_FALSE(fs::exists(sessionDir("u-s") + "/track001"));
    EXPECT_EQ(store().sessionsTotal(), 1);
    EXPECT_EQ(store().sizeInKBytes(), 0);
  }
}

// Each write is rounded up to whole kilobytes by itself, so 1025 bytes count as 2. The five writes
// add 0 + 1 + 1 + 2 + 4 = 8 KB to the total, although the file ends up with 6146 bytes, just over
// 6 KB.
TEST_F(StoreTest, EachWriteCountsWholeKilobytes) {
  struct Case {
    size_t bytes;
    int64_t kb;
  } cases[] = {{0, 0}, {1, 1}, {1024, 1}, {1025, 2}, {4096, 4}};
  FakeOwner owner(1);
  auto s = open(owner, "u", "s");
  std::string path = work() + "/target";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600));
  int64_t before = store().sizeInKBytes();
  for (const Case& c : cases) {
    std::string data(c.bytes, 'd');
    EXPECT_EQ(store().write(data.data(), data.size(), fd.get()), c.kb);
    EXPECT_EQ(store().sizeInKBytes() - before, c.kb) << c.bytes;
    // Moves the base on, so that each case is compared with its own increase and not with the sum
    // so far.
    before = store().sizeInKBytes();
  }
  EXPECT_EQ(fs::file_size(path), 0u + 1 + 1024 + 1025 + 4096);
  EXPECT_EQ(thrownBy([&] { store().write("x", 1, -1); }), "bad file descriptor");
}

// Leaves an idle session of the given size whose directory time is age seconds in the past.
void makeIdleSession(const std::string& dir, int sizeKB, time_t mtime) {
  fs::create_directories(dir + "/track001");
  writeFile(dir + "/track001/data", std::string(static_cast<size_t>(sizeKB) * 1024, 'i'));
  writeFile(dir + "/Vedizodez.info",
            "sizeInKBytes=" + std::to_string(sizeKB) + "\nfiles=1\ntracks=1\n");
  // mtime is an absolute time in seconds since the epoch, so a smaller value means an older
  // session. It is set last because creating entries in the directory changes the directory's
  // time.
  struct utimbuf times = {mtime, mtime};
  utime(dir.c_str(), &times);
}

TEST_F(StoreTest, QuotaDeletesIdleSessionsOldestFirst) {
  set("maxMBytesInSpoolDir", "1");
  set("reservedMBytes", "0");
  // These trees exist before store() is first called, so the new store finds and counts them: 400
  // + 400 + 100 = 900 KB.
  makeIdleSession(sessionDir("u-old"), 400, 1000);
  makeIdleSession(sessionDir("u-mid"), 400, 2000);
  makeIdleSession(sessionDir("u-new"), 100, 3000);
  EXPECT_EQ(store().sizeInKBytes(), 900);
  EXPECT_EQ(store().sessionsTotal(), 3);

  FakeOwner owner(1);
  auto s = open(owner, "u", "s");
  Upload up(work(), std::string(200 * 1024, 'y'));
  s->putFile("f", up.in(), 200 * 1024, 0644, 0);
  // 1100 KB would exceed the 1024 KB quota: only the oldest had to go.
  EXPECT_FALSE(fs::exists(sessionDir("u-old")));
  EXPECT_TRUE(fs::exists(sessionDir("u-mid")));
  EXPECT_TRUE(fs::exists(sessionDir("u-new")));
  // 900 KB less the 400 of u-old plus the 200 uploaded gives 700. The count is 3 again because u-s
  // has taken the place of u-old.
  EXPECT_EQ(store().sizeInKBytes(), 700);
  EXPECT_EQ(store().sessionsTotal(), 3);
  EXPECT_EQ(fs::file_size(sessionDir("u-s") + "/track001/f"), 200u * 1024);
}

TEST_F(StoreTest, AFullSpoolWithOnlyActiveSessionsRefusesTheWrite) {
  set("maxMBytesInSpoolDir", "1");
  set("reservedMBytes", "0");
  set("maxOpenSessions", "2");
  // The first upload needs 500 + 600 = 1100 KB against a quota of 1024, so this idle session has
  // to go. The second would need 600 + 600 = 1200 KB, and by then both remaining sessions are
  // active and must not be deleted.
  makeIdleSession(sessionDir("u-idle"), 500, 1000);
  FakeOwner a(1), b(2);
  auto first = open(a, "u", "a");
  auto second = open(b, "u", "b");
  Upload up(work(), std::string(600 * 1024, 'y') + "NEXT");
  first->putFile("big", up.in(), 600 * 1024, 0644, 0);
  EXPECT_FALSE(fs::exists(sessionDir("u-idle")));
  // NEXT plays the part of the command that follows the upload on the connection. It must still be
  // unread after the refusal, with the 600 KB before it consumed.
  Upload more(work(), std::string(600 * 1024, 'z') + "NEXT");
  EXPECT_EQ(thrownBy([&] { second->putFile("f", more.in(), 600 * 1024, 0644, 0); }),
            "out of disk space");
  // The refused upload was read to its end, so the next command is in step.
  EXPECT_EQ(more.rest(), "NEXT");
  EXPECT_TRUE(fs::exists(sessionDir("u-a")));
  EXPECT_TRUE(fs::exists(sessionDir("u-b")));
}

TEST_F(StoreTest, ADiscWithoutRoomRemovesEveryIdleSessionBeforeGivingUp) {
  // A reserve larger than any disc: the file system always looks full.
  set("reservedMBytes", "2000000000");
  makeIdleSession(sessionDir("u-one"), 1, 1000);
  makeIdleSession(sessionDir("u-two"), 1, 2000);
  FakeOwner owner(1);
  auto s = open(owner, "u", "s");
  Upload up(work(), "abc");
  EXPECT_EQ(thrownBy([&] { s->putFile("f", up.in(), 3, 0644, 0); }), "out of disk space");
  EXPECT_FALSE(fs::exists(sessionDir("u-one")));
  EXPECT_FALSE(fs::exists(sessionDir("u-two")));
  // The one session left is the active u-s, which is kept even though the upload failed.
  EXPECT_EQ(store().sessionsTotal(), 1);
  // Asked directly, freeSpace fails in the same way once there is no idle session left to delete.
  EXPECT_EQ(thrownBy([&] { store().freeSpace(); }), "out of disk space");
}

// Sets or clears the immutable attribute of a file; false where the file system or the process
// does not allow it.
bool setImmutable(const std::string& path, bool on) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  int flags = 0;
  if (!fd || ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  // FS_IOC_SETFLAGS replaces the whole set of attributes, so the current ones are read first and
  // just the immutable bit is changed.
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

TEST_F(StoreTest, ASessionThatCannotBeDeletedInFullIsRemovedOnce) {
  makeIdleSession(sessionDir("u-stuck"), 4, 1000);
  // Several entries that cannot be deleted, so that whatever the directory order, the deletion of
  // the tree stops before some of it.
  struct Unstick {
    std::vector<std::string> paths;
    // Immutable files would also defeat the fixture's TearDown. This destructor runs when the test
    // body ends, before TearDown and also after GTEST_SKIP, and makes the files deletable again.
    ~Unstick() {
      for (const std::string& p : paths) setImmutable(p, false);
    }
  } stuck;
  for (int i = 0; i < 8; ++i) {
    std::string path = sessionDir("u-stuck") + "/stuck" + std::to_string(i);
    writeFile(path, "s");
    if (!setImmutable(path, true)) GTEST_SKIP() << "no immutable files here";
    stuck.paths.push_back(path);
  }
  EXPECT_EQ(store().sessionsTotal(), 1);
  // The session counts as removed even though some of its files stay behind. A caller that repeats
  // this call until it returns false therefore comes to an end instead of meeting the same
  // directory again.
  EXPECT_TRUE(store().removeOldestSession());
  EXPECT_TRUE(fs::exists(stuck.paths[0]));
  // What is left is no session: not taken again, not counted again.
  EXPECT_FALSE(store().removeOldestSession());
  EXPECT_EQ(store().sessionsTotal(), 0);
  EXPECT_EQ(store().sizeInKBytes(), 0);
  // The leftover directory is still in the spool, and a new scan must not take it for a session
  // either.
  restartStore();
  EXPECT_EQ(store().sessionsTotal(), 0);
}

TEST_F(StoreTest, IdleSessionsAreCountedAfterARestart) {
  FakeOwner owner(1);
  {
    auto s = open(owner, "u", "one");
    Upload up(work(), std::string(5000, 'a'));
    s->putFile("f", up.in(), 5000, 0644, 0);
  }
  {
    auto s = open(owner, "u", "two");
    Upload up(work(), std::string(1024, 'b'));
    s->putFile("f", up.in(), 1024, 0644, 0);
  }
  // A session whose info file was never filled (the daemon stopped while it was open) counts with
  // what it holds; an entry without info file is no session.
  fs::create_directories(sessionDir("u-crashed") + "/track001");
  writeFile(sessionDir("u-crashed") + "/track001/f", std::string(3000, 'c'));
  writeFile(sessionDir("u-crashed") + "/Vedizodez.info", "");
  fs::create_directories(sessionDir("stray"));
  writeFile(spool_ + "/cdimage0.iso", "");
  restartStore();
  EXPECT_EQ(store().sessionsTotal(), 3);
  // 5000 bytes round up to 5 KB, 1024 are exactly 1 and the 3000 bytes in the unclosed session
  // count as 3. The stray directory and the image file add nothing.
  EXPECT_EQ(store().sizeInKBytes(), 5 + 1 + 3);
  EXPECT_EQ(store().activeCount(), 0);
  auto reopened = open(owner, "u", "crashed", false);
  // The info file was empty, so this track must have been found by looking into the session
  // directory.
  EXPECT_EQ(reopened->getTracks(), 1);
}

// While a session is open its writes are rounded up one by one, so ten files of 100 bytes can
// count as 10 KB although together they hold 1000 bytes, or 1 KB. Closing has to correct the
// running total to what a new scan finds, also after a refused upload. Otherwise the total would
// drift away from the real use.
TEST_F(StoreTest, AfterClosingTheTotalIsWhatARestartCounts) {
  set("maxMBytesInSpoolDir", "1");
  set("reservedMBytes", "0");
  FakeOwner owner(1);
  auto put = [&](Session& s, const std::string& name, size_t bytes) {
    Upload up(work(), std::string(bytes, 'x'));
    s.putFile(name.c_str(), up.in(), static_cast<int64_t>(bytes), 0644, 0);
  };
  struct Case {
    const char* what;
    std::function<void()> run;
    std::string info;  // the info file afterwards
  } cases[] = {
      {"small files, then an upload refused at the quota",
       [&] {
         auto s = open(owner, "u", "s");
         for (int i = 0; i < 10; ++i) put(*s, "f" + std::to_string(i), 100);
         EXPECT_EQ(thrownBy([&] { put(*s, "big", 1100 * 1024); }), "out of disk space");
       },
       ""},
      {"a session reopened after the daemon stopped while it was open",
       [&] {
         fs::create_directories(sessionDir("u-s") + "/track001");
         writeFile(sessionDir("u-s") + "/track001/f", std::string(3000, 'c'));
         writeFile(sessionDir("u-s") + "/Vedizodez.info", "");
         restartStore();
         auto s = open(owner, "u", "s", false);
         put(*s, "g", 2048);
       },
       "sizeInKBytes=5\nfiles=1\ntracks=2\n"},
  };
  for (const Case& c : cases) {
    c.run();
    // The session was local to run() and is closed by now, so this is the corrected total. An
    // empty info text in a case means that the info file is not compared.
    int64_t total = store().sizeInKBytes();
    if (!c.info.empty()) {
      EXPECT_EQ(readFile(sessionDir("u-s") + "/Vedizodez.info"), c.info) << c.what;
    }
    restartStore();
    EXPECT_EQ(store().sizeInKBytes(), total) << c.what;
    // Empties the spool for the next case and shows that removal takes off exactly what was
    // counted.
    store().removeSession("u-s");
    EXPECT_EQ(store().sizeInKBytes(), 0) << c.what;
  }
}

TEST_F(StoreTest, InfoAndListingOfAUsersSessions) {
  FakeOwner owner(1);
  {
    auto s = open(owner, "alice", "first");
    Upload up(work(), std::string(2048, 'a'));
    s->putFile("d/f", up.in(), 2048, 0644, 0);
    s->newTrack("iso");
  }
  { auto s = open(owner, "alice", "second"); }
  { auto s = open(owner, "alice_x", "third"); }
  SessionInfo info = store().getSessionInfo("alice", "first");
  EXPECT_EQ(info.files, 1);
  EXPECT_EQ(info.tracks, 2);
  EXPECT_EQ(info.sizeInKBytes, 2);
  SessionInfo none = store().getSessionInfo("alice", "missing");
  // An unknown session is no error: its info comes back with zeros.
  EXPECT_EQ(none.files + none.tracks + none.sizeInKBytes, 0);
  std::vector<String> names = store().listSessions("alice");
  std::vector<std::string> got;
  for (const String& n : names) got.push_back(n.str());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(store().listSessions("alice", 1).size(), 1u);
}

TEST_F(StoreTest, RemovingRefusesNamesOutsideTheSpool) {
  fs::create_directories(root_ + "/victim");
  // With an info file the victim looks like a real session, so the refusal has to rest on the name
  // alone. A single dot or an empty name would lead to the spool directory itself.
  writeFile(root_ + "/victim/Vedizodez.info", "");
  for (const char* id : {"../victim", "..", ".", ""}) {
    EXPECT_EQ(thrownBy([&] { store().removeSession(id); }), "Cannot get session directory.") << id;
  }
  EXPECT_TRUE(fs::exists(root_ + "/victim"));
}

// Only a directory with an info file is a session; whatever else is at the path (a link, a file,
// a directory left without its info file) is not taken over, neither as new nor on reopening.
TEST_F(StoreTest, WhatIsNoSessionDirectoryIsNotTakenOver) {
  fs::create_directories(root_ + "/elsewhere");
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
  } cases[] = {
      {"link", [&](const std::string& p) { fs::create_symlink(root_ + "/elsewhere", p); }},
      {"file", [](const std::string& p) { writeFile(p, "x"); }},
      {"directory without info file",
       [](const std::string& p) {
         fs::create_directories(p + "/track001");
         writeFile(p + "/track001/f", "x");
       }},
  };
  FakeOwner owner(1);
  for (const Case& c : cases) {
    std::string path = sessionDir("u-s");
    fs::remove_all(path);
    c.make(path);
    for (bool isNew : {true, false}) {
      EXPECT_EQ(thrownBy([&] { open(owner, "u", "s", isNew); }), "Cannot get session directory.")
          << c.what << (isNew ? " new" : " reopened");
    }
    EXPECT_EQ(store().activeCount(), 0) << c.what;
    EXPECT_EQ(store().sessionsTotal(), 0) << c.what;
    EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.what;
  }
  EXPECT_FALSE(fs::exists(root_ + "/elsewhere/Vedizodez.info"));
  EXPECT_FALSE(fs::exists(sessionDir("u-s") + "/Vedizodez.info"));
}

TEST_F(StoreTest, ConnectionsWaitForAFreeSessionSlot) {
  set("maxOpenSessions", "1");
  FakeOwner first(1), second(2), third(3);
  auto held = open(first, "u", "a");
  std::unique_ptr<Session> got;
  // open blocks while the slot is taken, so it needs its own thread. That thread cannot assign got
  // before held is released, which is why got can be compared with null before that without a
  // lock.
  std::thread waiter([&] { got = open(second, "u", "b"); });
  while (!second.waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(got, nullptr);
  held.reset();
  waiter.join();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->getId().str(), "u-b");

  // got still holds the only slot, so the third connection has to queue. With cancel already set,
  // waitForService returns true at its first look at the rank and open throws.
  third.cancel = true;
  EXPECT_EQ(thrownBy([&] { open(third, "u", "c"); }), "Waiting for session cancelled.");
  got.reset();
  // The cancelled connection left the queue: the next one gets the slot at once.
  FakeOwner fourth(4);
  auto next = open(fourth, "u", "d");
  EXPECT_FALSE(fourth.waited);
}

// Empty files, directories and links take no KB of the quota, but an inode each: while the spool's
// file system is short of inodes, idle sessions go first, oldest first, and with none left the
// entry is refused.
TEST_F(StoreTest, EntriesThatTakeNoRoomStillNeedFreeInodes) {
  set("reservedMBytes", "0");
  makeIdleSession(sessionDir("u-old"), 1, 1000);
  makeIdleSession(sessionDir("u-new"), 1, 2000);
  // Of 100000 inodes 500 are free (below the 1000 that stay free) until the old session is gone;
  // after that, as many as the test sets.
  uint64_t freeLater = 50000;
  options_.inodes = [&](const String&, uint64_t& free, uint64_t& total) {
    free = fs::exists(sessionDir("u-old")) ? 500 : freeLater;
    total = 100000;
    return true;
  };
  FakeOwner owner(1);
  auto s = open(owner, "u", "s");
  s->makeDirectory("d", 0755, 0);
  EXPECT_FALSE(fs::exists(sessionDir("u-old")));
  EXPECT_TRUE(fs::exists(sessionDir("u-new")));

  freeLater = 500;
  const struct {
    const char* what;
    std::function<void()> make;
  } entries[] = {
      {"directory", [&] { s->makeDirectory("d2", 0755, 0); }},
      {"empty file",
       [&] {
         Upload up(work(), "");
         s->putFile("e", up.in(), 0, 0644, 0);
       }},
      {"placeholder", [&] { s->putFileText("p", "x", 10, 0644, 0); }},
      {"link", [&] { s->linkFile("l", work() + "/target"); }},
  };
  for (const auto& e : entries) EXPECT_EQ(thrownBy(e.make), "out of disk space") << e.what;
  EXPECT_FALSE(fs::exists(sessionDir("u-new")));
  for (const char* name : {"d2", "e", "p", "l"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(sessionDir("u-s") + "/track001/" + name))) << name;
  }
  // With inodes to spare each goes again.
  freeLater = 50000;
  for (const auto& e : entries) EXPECT_NO_THROW(e.make()) << e.what;
  EXPECT_TRUE(fs::is_directory(sessionDir("u-s") + "/track001/d2"));
}

TEST_F(StoreTest, UploadsPauseWhileAWriterFifoIsLow) {
  std::atomic<int> checks{0};
  // The callback returns true for the first two checks and false at the third. One small upload
  // therefore pauses twice, for a millisecond each time, and leaves checks at 3.
  options_.writerFifoLow = [&checks] { return ++checks < 3; };
  options_.fifoPause = std::chrono::milliseconds(1);
  FakeOwner owner(1);
  auto s = open(owner, "u", "s");
  Upload up(work(), "abc");
  s->putFile("f", up.in(), 3, 0644, 0);
  EXPECT_EQ(checks, 3);
  EXPECT_EQ(readFile(sessionDir("u-s") + "/track001/f"), "abc");
}

TEST_F(StoreTest, ParallelUploadsAreAllCounted) {
  set("maxOpenSessions", "4");
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<FakeOwner>> owners;
  for (int i = 0; i < 4; ++i) owners.push_back(std::make_unique<FakeOwner>(i + 1));
  // The fixture creates the store on first use without a lock, so this has to happen before the
  // threads start; otherwise several of them could create one at once.
  store();
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([this, i, &owners] {
      auto s = open(*owners[i], "u", "p" + std::to_string(i));
      for (int n = 0; n < 20; ++n) {
        Upload up(work(), std::string(3000 + i, 'p'));
        s->putFile(("f" + std::to_string(n)).c_str(), up.in(), 3000 + i, 0644, 0);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // 20 files of 3 KB each per session, 60000 bytes recorded as 59 KB.
  EXPECT_EQ(store().sizeInKBytes(), 4 * 59);
  EXPECT_EQ(store().activeCount(), 0);
  EXPECT_EQ(store().sessionsTotal(), 4);
  restartStore();
  EXPECT_EQ(store().sizeInKBytes(), 4 * 59);
}

TEST_F(StoreTest, ImageFilesOnTheSpoolTakeTheirShareOfTheQuota) {
  set("imageOnTheFly", "off");
  set("maxMBytesInSpoolDir", "100");
  set("maxMBytesPerSession", "10");
  WriterConfig onSpool;
  onSpool.imageFile = (spool_ + "/cdimage0.iso").c_str();
  WriterConfig elsewhere;
  elsewhere.imageFile = "/dev/shm/vz-spool-test-cdimage1.iso";
  config_->setWriters({onSpool, elsewhere});
  struct stat shm, spool;
  bool otherDevice = stat("/dev/shm", &shm) == 0 && stat(spool_.c_str(), &spool) == 0 &&
                     shm.st_dev != spool.st_dev;
  // An image file on the spool's file system takes 10 MB, the size allowed for a session, off the
  // quota of 100. One such file leaves 90 MB. Where /dev/shm is on the same device both files
  // count, which leaves 80.
  EXPECT_EQ(store().maxSizeInKBytes(), (otherDevice ? 90 : 80) * 1024);
  EXPECT_TRUE(fs::exists(spool_ + "/cdimage0.iso"));
  // This file lies outside the fixture's tree, so TearDown would not remove it.
  unlink(elsewhere.imageFile.bytes());
  // The image files are no sessions.
  EXPECT_EQ(store().sessionsTotal(), 0);

  WriterConfig missing;
  missing.imageFile = (root_ + "/no/such/dir/cdimage0.iso").c_str();
  config_->setWriters({missing});
  EXPECT_EQ(thrownBy([&] { Store::create(*config_); }), "can't create imageFile");
}

TEST_F(StoreTest, MissingSpoolDirectory) {
  env_["SPOOLDIR"] = root_ + "/nothing";
  // Replaces the Config made in SetUp by one built after SPOOLDIR was changed. Creating a store on
  // it must fail rather than make the directory.
  config_ = std::make_unique<Config>([this](const char* name) -> const char* {
    auto it = env_.find(name);
    return it == env_.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(thrownBy([&] { Store::create(*config_); }), "spoolDir does not exist");
}

}  // namespace
}  // namespace vz::testing
