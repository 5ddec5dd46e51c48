/*
 * Drives upload sessions and checks the files, links and counts they leave on disc. Data files go
 * into numbered track directories, while images, audio and CD text become files with the same kind
 * of number. The counts are kept in Vedizodez.info, from which a reopened session continues. Many
 * tests put "NEXT" behind the upload: a call that fails must still take its announced bytes, or
 * the next command would be read from the wrong place.
 */
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "SpoolFixture.h"
#include "core/Exception.h"
#include "support/Thrown.h"

namespace vz::testing {
namespace {

using vz::test::thrownBy;

// Holds one session that is opened on first use, so a test can change the configuration before it.
class SessionTest : public SpoolFixture {
 protected:
  // With false as the last argument the session continues what is on disc. The tests that pass
  // true start with an empty one.
  Session& session() {
    if (!session_) session_ = open(owner_, "u", "s", false);
    return *session_;
  }
  void reopen() {
    // The old session must be gone before the new one opens, so that its final counts are on disc
    // to be read.
    session_.reset();
    session();
  }
  std::string dir() const { return sessionDir("u-s"); }
  void put(const std::string& path, const std::string& bytes) {
    Upload up(work(), bytes);
    session().putFile(path.c_str(), up.in(), static_cast<int64_t>(bytes.size()), 0644, 0);
  }

  // Declared before session_ and therefore destroyed after it, so the owner is still there when
  // the session closes.
  FakeOwner owner_{1};
  std::unique_ptr<Session> session_;
};

TEST_F(SessionTest, DataUploadsGoIntoTheFirstDataTrack) {
  put("a/b/c.txt", "hello");
  // The leading slash is dropped: the path is taken from the track directory, not from the root.
  put("/d.txt", "world");
  EXPECT_EQ(readFile(dir() + "/track001/a/b/c.txt"), "hello");
  EXPECT_EQ(readFile(dir() + "/track001/d.txt"), "world");
  struct stat st;
  ASSERT_EQ(lstat((dir() + "/track001/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(session().getFiles(), 2);
  EXPECT_EQ(session().getTracks(), 1);
  session_.reset();
  // Ten bytes round up to 1 KB.
  EXPECT_EQ(readFile(dir() + "/Vedizodez.info"), "sizeInKBytes=1\nfiles=2\ntracks=1\n");
}

// A data file that follows an image opens a new data track, so "g" goes to track 3 and not back to
// track 1. CD text adds no track: it takes number 4 from the audio track, and both the count and
// the enumeration leave it out.
TEST_F(SessionTest, TrackNumbersFollowTheTypes) {
  put("f", "data");
  EXPECT_EQ(session().newTrack("iso"), 2);
  Upload image(work(), "ISO");
  session().storeTrack(image.in(), 3);
  put("g", "more");
  // With true the audio is stored as it comes; the four bytes are no valid WAV and would fail in
  // the converter.
  EXPECT_EQ(session().newTrack("wav", true), 4);
  Upload wav(work(), "RIFF");
  session().storeTrack(wav.in(), 4);
  EXPECT_EQ(session().newTrack("inf"), 4);
  Upload text(work(), "TITLE");
  session().storeTrack(text.in(), 5);
  EXPECT_EQ(session().getTracks(), 4);
  EXPECT_EQ(readFile(dir() + "/track002.iso"), "ISO");
  EXPECT_EQ(readFile(dir() + "/track003/g"), "more");
  EXPECT_EQ(readFile(dir() + "/track004.wav"), "RIFF");
  EXPECT_EQ(readFile(dir() + "/track004.inf"), "TITLE");

  std::vector<std::string> tracks;
  for (auto t = session().firstTrack(); t; t = session().nextTrack()) tracks.push_back(t->str());
  EXPECT_EQ(tracks, (std::vector<std::string>{dir() + "/track001", dir() + "/track002.iso",
                                              dir() + "/track003", dir() + "/track004.wav"}));
}

TEST_F(SessionTest, CDTextTakesTheNumberOfTheTrackBeforeIt) {
  struct Case {
    const char* before;  // type of the track stored before, or null for none
    std::string track;   // the track enumeration finds
    std::string infFile;
  } cases[] = {
      {"wav", "track001.wav", "track001.inf"},
      {"iso", "track001.iso", "track001.inf"},
      {"dir", "track001", "track001.inf"},
      // Without a track before, "inf" is a track of unknown type.
      {nullptr, "track001", "track001"},
  };
  for (const Case& c : cases) {
    // Each case uses the same name and starts afresh, which is why the track number is 1 every
    // time.
    auto s = open(owner_, "u", "inf", true);
    if (c.before) {
      s->newTrack(c.before, true);
      Upload data(work(), "DATA");
      // A data track is a directory, so its content comes as a named file and not through
      // storeTrack().
      if (std::string(c.before) == "dir") {
        s->putFile("f", data.in(), 4, 0644, 0);
      } else {
        s->storeTrack(data.in(), 4);
      }
    }
    EXPECT_EQ(s->newTrack("inf"), 1);
    Upload text(work(), "TITLE");
    s->storeTrack(text.in(), 5);
    EXPECT_EQ(s->getTracks(), 1) << c.infFile;
    EXPECT_EQ(readFile(sessionDir("u-inf") + "/" + c.infFile), "TITLE") << c.track;
    std::vector<std::string> tracks;
    for (auto t = s->firstTrack(); t; t = s->nextTrack()) tracks.push_back(t->str());
    EXPECT_EQ(tracks, std::vector<std::string>{sessionDir("u-inf") + "/" + c.track});
  }
}

TEST_F(SessionTest, NumbersContinueAfterReopeningAndEnumerationStopsAtAGap) {
  put("f", "x");
  // newTrack() uses up a number even if nothing is stored, so three tracks are counted while only
  // track001 exists.
  session().newTrack("iso");
  session().newTrack("image");
  reopen();
  EXPECT_EQ(session().getTracks(), 3);
  // After reopening, data goes to a new track instead of the old track001; the file count
  // continues from 1.
  put("g", "y");
  EXPECT_TRUE(fs::exists(dir() + "/track004/g"));
  EXPECT_EQ(session().getFiles(), 2);
  // track002.iso and track003.iso were never written: enumeration ends after track001.
  auto first = session().firstTrack();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->str(), dir() + "/track001");
  EXPECT_FALSE(session().nextTrack());
}

TEST_F(SessionTest, TheInfoFileIsCurrentWhileTheSessionIsOpen) {
  // What a daemon killed at any of these points leaves for the next start to read.
  const std::string info = dir() + "/Vedizodez.info";
  // Opening the session already writes the file, with all counts at 0.
  session();
  EXPECT_EQ(readFile(info), "sizeInKBytes=0\nfiles=0\ntracks=0\n");
  put("a.txt", std::string(1500, 'a'));
  EXPECT_EQ(readFile(info), "sizeInKBytes=2\nfiles=1\ntracks=1\n");
  // The file is counted when it is opened, before any of its bytes arrive.
  session().putFileStart("b.txt");
  EXPECT_EQ(readFile(info), "sizeInKBytes=2\nfiles=2\ntracks=1\n");
  Upload piece(work(), std::string(2048, 'b'));
  session().putFileContinue(piece.in(), 2048);
  // The rounding applies to the sum, not to each file: 1500 + 2048 = 3548 bytes give 4 KB, and the
  // 1024 added below make 4572 bytes, or 5 KB.
  EXPECT_EQ(readFile(info), "sizeInKBytes=4\nfiles=2\ntracks=1\n");
  session().putFileEnd(0644, 0);
  session().newTrack("iso");
  EXPECT_EQ(readFile(info), "sizeInKBytes=4\nfiles=2\ntracks=2\n");
  Upload image(work(), std::string(1024, 'i'));
  session().storeTrack(image.in(), 1024);
  EXPECT_EQ(readFile(info), "sizeInKBytes=5\nfiles=2\ntracks=2\n");
  // No helper file may be left beside the current one.
  EXPECT_FALSE(fs::exists(info + ".new"));
}

TEST_F(SessionTest, TheInfoFileIsReadLikeConfigurationLines) {
  session();
  // The session must be closed before the file is changed by hand, since an open one would write
  // its own counts over it.
  session_.reset();
  writeFile(dir() + "/Vedizodez.info",
            "# written by hand\n\n  SIZEINKBYTES = 7 \nFiles=3\nunknown=9\ntracks=x\n");
  // Names match in any case, blanks around them are dropped, unknown names are ignored and a value
  // that is no number counts as 0. Closing writes the file back in its normal form.
  session();
  EXPECT_EQ(session().getFiles(), 3);
  EXPECT_EQ(session().getTracks(), 0);
  // The exact byte count is not recorded, so a reopened session starts from whole kilobytes.
  EXPECT_EQ(session().getSize(), 7 * 1024);
  session_.reset();
  EXPECT_EQ(readFile(dir() + "/Vedizodez.info"), "sizeInKBytes=7\nfiles=3\ntracks=0\n");
  SessionInfo info = store().getSessionInfo("u", "s");
  EXPECT_EQ(info.sizeInKBytes, 7);
}

TEST_F(SessionTest, TheSessionSizeLimitRefusesAPieceBeforeWritingIt) {
  set("maxMBytesPerSession", "1");
  // Leaves room for 10 bytes. A piece of 11 is refused whole, and one of 10 still fits: the limit
  // itself may be reached.
  put("a", std::string(1048576 - 10, 'a'));
  Upload up(work(), std::string(11, 'b') + "NEXT");
  EXPECT_EQ(thrownBy([&] { session().putFile("b", up.in(), 11, 0644, 0); }), "session to big");
  EXPECT_EQ(up.rest(), "NEXT");
  // The file was created before the size was checked, so it stays behind empty.
  EXPECT_EQ(fs::file_size(dir() + "/track001/b"), 0u);
  put("c", std::string(10, 'c'));
  EXPECT_EQ(session().getSize(), 1048576);
}

TEST_F(SessionTest, PiecesFromMemoryStopAtTheLastWholeUnitUnderTheLimit) {
  // A disc read into the session: whole 2048-byte blocks, the limit 1 MiB.
  constexpr size_t kMiB = 1048576;
  // With 1000 bytes stored before, 1047576 remain, which is 511.5 blocks; 511 are kept, or 1046528
  // bytes. It makes no difference whether they come in one piece or two. In the last case 2047
  // bytes remain, less than one block, so nothing is stored.
  struct Case {
    size_t before;               // bytes of a data file stored first (0: none)
    std::vector<size_t> pieces;  // appended in this order
    size_t stored;               // what the image track holds afterwards
    bool tooBig;                 // the last piece ends in "session to big"
  } cases[] = {
      {0, {kMiB / 2, kMiB / 2}, kMiB, false},
      {0, {kMiB / 2, kMiB / 2, 2048}, kMiB, true},
      {1000, {kMiB}, (kMiB - 1000) / 2048 * 2048, true},
      {1000, {2048, kMiB}, (kMiB - 1000) / 2048 * 2048, true},
      {kMiB - 2047, {2048}, 0, true},
  };
  std::string data(kMiB + 4096, '\0');
  // i * 7 alone repeats every 256 bytes and would make all blocks equal. Adding the block number
  // makes neighbours differ, so a block left out or written twice is noticed.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 7 + i / 2048);
  set("maxMBytesPerSession", "1");
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message()
                 << "before " << c.before << ", " << c.pieces.size() << " pieces");
    // The session before was closed at the end of the loop body, so this one never overlaps it.
    // put() and session() then work on it.
    session_ = open(owner_, "u", "s", true);
    if (c.before > 0) put("f", std::string(c.before, 'f'));
    session().newTrack("iso");
    std::string error;
    size_t at = 0;
    for (size_t piece : c.pieces) {
      // Keeps the result of the last piece only, the one that may fail.
      error = thrownBy([&] {
        session().appendToTrack(reinterpret_cast<const unsigned char*>(data.data()) + at, piece,
                                2048);
      });
      at += piece;
    }
    EXPECT_EQ(error, c.tooBig ? "session to big" : "(nothing thrown)");
    // A data file stored first takes track 1 and moves the image to track 2.
    std::string track = dir() + (c.before > 0 ? "/track002.iso" : "/track001.iso");
    // If no block fitted there may be no file, which counts as holding nothing.
    std::string held = fs::exists(track) ? readFile(track) : "";
    EXPECT_EQ(held.size(), c.stored);
    EXPECT_TRUE(held == data.substr(0, c.stored)) << "the track is not the first bytes sent";
    int64_t total = static_cast<int64_t>(c.before + c.stored);
    EXPECT_EQ(session().getSize(), total);
    int64_t kb = (total + 1023) / 1024;
    EXPECT_EQ(store().sizeInKBytes(), kb);
    std::string info = "sizeInKBytes=" + std::to_string(kb) +
                       "\nfiles=" + (c.before > 0 ? "1" : "0") +
                       "\ntracks=" + (c.before > 0 ? "2" : "1") + "\n";
    // What a failed piece leaves on disc is recorded at once.
    if (c.tooBig) {
      EXPECT_EQ(readFile(dir() + "/Vedizodez.info"), info);
    }
    session_.reset();
    EXPECT_EQ(readFile(dir() + "/Vedizodez.info"), info);
    EXPECT_EQ(store().sizeInKBytes(), kb);
  }
}

TEST_F(SessionTest, PiecesFromMemoryGoIntoTheCurrentTrack) {
  auto append = [&](const std::string& bytes) {
    session().appendToTrack(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 1);
  };
  // There is no current track yet, and unlike putFile() this call does not create one.
  EXPECT_EQ(thrownBy([&] { append("x"); }), "cannot store track");
  session().newTrack("iso");
  append("first ");
  append("image");
  session().newTrack("iso");
  // Goes to the second image only; the first keeps its 11 bytes, and with these 6 the session
  // holds 17.
  append("second");
  EXPECT_EQ(readFile(dir() + "/track001.iso"), "first image");
  EXPECT_EQ(readFile(dir() + "/track002.iso"), "second");
  EXPECT_EQ(session().getSize(), 17);
  // Audio goes through its converter, which takes a stream.
  session().newTrack("wav");
  EXPECT_EQ(thrownBy([&] { append("RIFF"); }), "cannot store track");
  EXPECT_EQ(readFile(dir() + "/track002.iso"), "second");
  // The refused piece is neither written to the track before nor counted.
  EXPECT_EQ(session().getSize(), 17);
}

TEST_F(SessionTest, ModeAndTimeOfAClosedFile) {
  Upload up(work(), "abc");
  session().putFile("f", up.in(), 3, 0640, 1000000000);
  struct stat st;
  ASSERT_EQ(stat((dir() + "/track001/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_mtime, 1000000000);
  session().makeDirectory("d/e", 0755, 1000000001);
  ASSERT_EQ(stat((dir() + "/track001/d/e").c_str(), &st), 0);
  // The time is taken over but the mode is not: a directory stays at 0700.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_mtime, 1000000001);
  // A negative mode leaves mode and time alone.
  session().putFileStart("g");
  Upload more(work(), "xyz");
  session().putFileContinue(more.in(), 3);
  session().putFileEnd(-1, 5);
  ASSERT_EQ(stat((dir() + "/track001/g").c_str(), &st), 0);
  EXPECT_NE(st.st_mtime, 5);
  EXPECT_EQ(readFile(dir() + "/track001/g"), "xyz");
}

// Adding 0400 changes only modes that lack it: 0200 becomes 0600 and 0044 becomes 0444.
TEST_F(SessionTest, AStoredFileKeepsItsModeButStaysReadableForTheDaemon) {
  // The client's bits are kept; only the owner's read bit is always added, so a file the
  // client sent as unreadable still reaches the image.
  const struct {
    const char* name;
    int mode;
    mode_t stored;
  } cases[] = {
      {"plain", 0644, 0644},    {"script", 0755, 0755},    {"private", 0600, 0600},
      {"locked", 0000, 0400},   {"writeOnly", 0200, 0600}, {"othersOnly", 0044, 0444},
      {"setUid", 04755, 04755},
  };
  for (const auto& c : cases) {
    Upload up(work(), "data");
    session().putFile(c.name, up.in(), 4, c.mode, 1000000000);
    struct stat st;
    ASSERT_EQ(stat((dir() + "/track001/" + c.name).c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 07777, c.stored) << c.name;
  }
  // A directory is the daemon's to write into, whatever mode was asked for.
  for (int mode : {0555, 0, 0777}) {
    // to_string() writes decimal, so the octal modes give the names d365, d0 and d511.
    std::string name = "d" + std::to_string(mode);
    session().makeDirectory(name.c_str(), mode, 1000000000);
    struct stat st;
    ASSERT_EQ(stat((dir() + "/track001/" + name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    // Fails if the directory had really been given mode 0555 or 0.
    put(name + "/inside", "x");
  }
  EXPECT_EQ(readFile(dir() + "/track001/d0/inside"), "x");
}

TEST_F(SessionTest, UploadsNeverWriteThroughLinks) {
  std::string outside = root_ + "/export";
  fs::create_directories(outside);
  writeFile(outside + "/secret", "keep");
  // Creates track001, so that the link made next lies in a real data track.
  put("real/file", "x");
  session().linkFile("x", outside.c_str());
  EXPECT_EQ(session().getLinks(), 1);
  EXPECT_EQ(fs::read_symlink(dir() + "/track001/x").string(), outside);
  // Each operation goes through the link "x" to something outside the session. All must fail
  // before they touch it, whether the target exists ("secret") or would be new ("y", "sub").
  struct Case {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"putFileStart", [&] { session().putFileStart("x/y"); }},
      {"makeDirectory", [&] { session().makeDirectory("x/sub", 0755, 0); }},
      {"removePath", [&] { session().removePath("x/secret"); }},
      {"linkFile", [&] { session().linkFile("x/l", "/etc/passwd"); }},
      {"putFile with slashes",
       [&] {
         Upload up(work(), "evil");
         // Doubled slashes must not hide that "x" is a part of the path.
         session().putFile("//x//secret", up.in(), 4, 0644, 0);
       }},
  };
  auto check = [&] {
    for (const Case& c : cases) {
      EXPECT_EQ(thrownBy(c.run), "file name contains link") << c.what;
    }
    EXPECT_EQ(readFile(outside + "/secret"), "keep");
    EXPECT_FALSE(fs::exists(outside + "/y"));
    EXPECT_FALSE(fs::exists(outside + "/sub"));
  };
  check();
  // A reopened session has made no links itself, but the one on disc is still a link.
  reopen();
  EXPECT_EQ(session().getLinks(), 0);
  // A reopened session would put data into a new track, where no "x" exists. Stepping to the first
  // track makes track001 current again, so the cases meet the link on disc.
  ASSERT_TRUE(session().firstTrack());
  check();
}

// The linked directory takes number 1 but does not serve as the data track. The upload opens
// track002, or it would change the exported files.
TEST_F(SessionTest, ATrackLinkedFromTheServerIsNeverWrittenInto) {
  std::string exported = root_ + "/exportdir";
  fs::create_directories(exported);
  session().addTrackFromFile(exported.c_str(), "dir");
  EXPECT_EQ(fs::read_symlink(dir() + "/track001").string(), exported);
  put("f", "x");
  EXPECT_FALSE(fs::exists(exported + "/f"));
  EXPECT_TRUE(fs::exists(dir() + "/track002/f"));
}

TEST_F(SessionTest, BadNamesGetTheirErrorAndKeepTheInputInStep) {
  // The names fail at different stages: the first four by their text, the one of 300 characters
  // because common file systems allow 255 bytes, and the last two because no file name is left.
  struct Case {
    std::string name, error;
  } cases[] = {
      {"..", "file name contains /../"},
      {"a/../../b", "file name contains /../"},
      {"a/\n/b", "file name contains control characters"},
      {std::string("x\x7f"), "file name contains control characters"},
      {std::string(300, 'n'), "cannot open file"},
      {"/", "cannot open file"},
      {"", "cannot open file"},
  };
  for (const Case& c : cases) {
    Upload up(work(), "0123456789NEXT");
    EXPECT_EQ(thrownBy([&] { session().putFile(c.name.c_str(), up.in(), 10, 0644, 0); }), c.error)
        << c.name;
    // The 10 announced bytes are skipped for a refused name too.
    EXPECT_EQ(up.rest(), "NEXT") << c.name;
  }
  EXPECT_EQ(thrownBy([&] { session().makeDirectory("a/../..", 0755, 0); }),
            "file name contains /../");
  EXPECT_EQ(thrownBy([&] { session().makeDirectory(std::string(300, 'd').c_str(), 0755, 0); }),
            "cannot create directory");
  // An iterator equal to the end iterator means an empty directory: none of the failed calls left
  // anything in the track.
  EXPECT_EQ(fs::directory_iterator(dir() + "/track001") == fs::directory_iterator(), true);
  // "a/../.." would have reached the session directory; its info file is still there.
  EXPECT_TRUE(fs::exists(dir() + "/Vedizodez.info"));
}

TEST_F(SessionTest, ContinuingWithoutAnOpenFileSkipsTheBytes) {
  Upload up(work(), "12345NEXT");
  EXPECT_EQ(thrownBy([&] { session().putFileContinue(up.in(), 5); }), "no open file");
  EXPECT_EQ(up.rest(), "NEXT");
  Upload track(work(), "123NEXT");
  EXPECT_EQ(thrownBy([&] { session().storeTrack(track.in(), 3); }), "cannot store track");
  EXPECT_EQ(track.rest(), "NEXT");
}

// 100 bytes are announced and 5 arrive. The file exists because it was opened first, but it stays
// empty and the session counts nothing.
TEST_F(SessionTest, AnUploadThatEndsEarly) {
  Upload up(work(), "short");
  EXPECT_EQ(thrownBy([&] { session().putFile("f", up.in(), 100, 0644, 0); }),
            "unexpected end of inStream");
  // A piece is written only once it is complete.
  EXPECT_EQ(readFile(dir() + "/track001/f"), "");
  EXPECT_EQ(session().getSize(), 0);
}

TEST_F(SessionTest, APlaceholderFileIsPaddedWithZeros) {
  session().putFileText("dummy", "///... 100000 x *", 100000, 0600, 0);
  std::string bytes = readFile(dir() + "/track001/dummy");
  ASSERT_EQ(bytes.size(), 100000u);
  // The text has 17 characters; everything from position 17 to the end must be zero.
  EXPECT_EQ(bytes.substr(0, 17), "///... 100000 x *");
  EXPECT_EQ(bytes.find_first_not_of('\0', 17), std::string::npos);
}

TEST_F(SessionTest, UploadingOverAnEntryReplacesIt) {
  session().makeDirectory("a/b", 0755, 0);
  put("a/b/c", "old");
  // "a" is a directory with content here, and it is removed with all of it to make room for the
  // file.
  put("a", "now a file");
  EXPECT_EQ(readFile(dir() + "/track001/a"), "now a file");
  session().removePath("a");
  EXPECT_FALSE(fs::exists(dir() + "/track001/a"));
}

TEST_F(SessionTest, ACDFormatWavFromTheServerIsLinked) {
  std::string wav = root_ + "/cd.wav";
  // The length is given because the header contains zero bytes, at the first of which the string
  // would otherwise end. It describes no samples: data size 0 and RIFF size 0x24, which is 36. The
  // rate is 0xAC44 or 44100, with 0x2B110 or 176400 bytes per second.
  std::string header(
      "RIFF\x24\0\0\0WAVEfmt "
      "\x10\0\0\0\x01\0\x02\0\x44\xac\0\0\x10\xb1\x02\0\x04\0\x10\0data\0\0\0\0",
      44);
  writeFile(wav, header);
  session().addTrackFromFile(wav.c_str(), "wav");
  EXPECT_EQ(fs::read_symlink(dir() + "/track001.wav").string(), wav);
  session().addTrackFromFile((root_ + "/image.iso").c_str(), "iso");
  EXPECT_EQ(fs::read_symlink(dir() + "/track002.iso").string(), root_ + "/image.iso");
  EXPECT_EQ(thrownBy([&] { session().addTrackFromFile((root_ + "/none.mp3").c_str(), "mp3"); }),
            "Cannot open track " + root_ + "/none.mp3 on the server");
}

TEST_F(SessionTest, RemoveSessionsDeletesTheDirectoryWhenClosed) {
  set("removeSessions", "on");
  put("f", "x");
  // Taken while the session is open, so it still includes this one.
  int total = store().sessionsTotal();
  session_.reset();
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_EQ(store().sessionsTotal(), total - 1);
  // The kilobyte counted for "f" is given back together with the directory.
  EXPECT_EQ(store().sizeInKBytes(), 0);
}

}  // namespace
}  // namespace vz::testing
