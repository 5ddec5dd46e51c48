// The client command set over TCP: error texts, sessions and uploads that keep the protocol in
// step whatever goes wrong, saved projects, listings of the export directory, the MD5 listing and
// the coding of names on the wire.

#include <crypt.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using Lines = std::vector<std::string>;

// Runs a daemon and talks to it over TCP, comparing its replies, and the files it leaves in the
// spool, project and export directories, with the expected ones. A test first adds configuration
// and files, then calls startDaemon, then connects through client or alice; each step relies on
// the one before. Replies are read in step with the commands, so after a refused command the next
// reply shows whether both sides still agree on where a command begins. Paths in the spool come
// from sessionDir, which finds a session only while it is the single one there.
class CommandSet : public ::testing::Test {
 protected:
  void SetUp() override {
    // The account line holds the password hash without its salt: crypt puts the two salt
    // characters "Vz" in front of its result, and substr(2) cuts them off. The file is complete
    // before a test can call startDaemon, because the temporary stream closes at the end of this
    // statement.
    std::ofstream(daemon_.configDir() + "/accounts")
        << "alice:" << std::string(crypt("wonder", "Vz")).substr(2) << ":alice@example.org\n";
  }
  // Kept out of SetUp so that a test can add configuration and files first. It returns void
  // because ASSERT_TRUE needs that; a failed start leaves this helper, not the calling test.
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }
  // The level decides how names in later commands are decoded, so it is set before anything else
  // is sent. EXPECT is used because a function that returns a value cannot contain ASSERT.
  LineClient client(int level = 3) {
    LineClient c = daemon_.connectClient();
    EXPECT_EQ(c.command("setProtocol " + std::to_string(level)), Lines{"OK "});
    return c;
  }
  // Logging in changes where things are stored: a named session becomes "alice-<name>" in the
  // spool, and projects go to the directory "alice".
  LineClient alice(int level = 3) {
    LineClient c = client(level);
    EXPECT_EQ(c.command("login alice wonder"), Lines{"OK LOGIN completed"});
    return c;
  }
  // Waits until dir, the session of a connection the test closed, is removed; false when it is
  // still there after a minute.
  static bool removedInTime(const std::string& dir) {
    // Polls every 20 ms, since the daemon notices a closed connection in its own time. The steady
    // clock keeps the one-minute limit independent of changes to the system time.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         fs::exists(dir) && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(milliseconds(20));
    }
    // Looks once more instead of reporting the timeout, so a directory that goes away during the
    // last pause still counts as removed.
    return !fs::exists(dir);
  }
  // The only session directory in the spool (the test opens one at a time).
  std::string sessionDir() const {
    std::vector<std::string> dirs;
    for (const auto& e : fs::directory_iterator(daemon_.spoolDir())) {
      if (e.is_directory()) dirs.push_back(e.path().string());
    }
    // With none or several directories the result is a text such as "(2 sessions)". It matches no
    // real path, so the check that uses it fails and its message shows the count.
    return dirs.size() == 1 ? dirs[0] : "(" + std::to_string(dirs.size()) + " sessions)";
  }
  void exportFile(const std::string& name, const std::string& content) {
    // The name may contain subdirectories, as in "tree/sub/two", so the parents are made first;
    // ones that already exist are no error.
    fs::create_directories(fs::path(daemon_.exportDir() + "/" + name).parent_path());
    std::ofstream(daemon_.exportDir() + "/" + name, std::ios::binary) << content;
  }
  // Sends a command line followed at once by its bytes, and reads the reply.
  static Lines upload(LineClient& c, const std::string& line, const std::string& bytes) {
    // The bytes go out without waiting for an answer to the line. A daemon that refuses the
    // command therefore still has them in its input and must read past them.
    c.sendRaw(line + "\n" + bytes);
    return c.readReply();
  }

  // googletest builds a new CommandSet for each test, so configuration added in one test does not
  // reach the next. Clients are locals of the test body and are gone before this member is
  // destroyed.
  DaemonFixture daemon_;
};

TEST_F(CommandSet, ErrorTextsOfTheCommands) {
  daemon_.addConfig("DVDSupport = off");
  startDaemon();
  LineClient c = client();
  // The rows share one connection that is neither logged in nor has a session, and they must leave
  // it so. They also fix the order of the checks: "mkdir a 755" lacks an argument and gets "error
  // in command", while the complete "mkdir a 755 0" gets as far as "no open session".
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"list", "ERR error in command"},
      {"list a/../b", "ERR file name contains /../"},
      {"list nothere", "ERR not a directory"},
      {"stat nothere", "ERR does not exist"},
      {"stat ..", "ERR file name contains /../"},
      {"getSessionInfo", "ERR in command getSessionInfo"},
      {"getSessionInfo a b", "ERR in command getSessionInfo"},
      {"saveProject p", "ERR Not logged in."},
      {"loadProject p", "ERR Not logged in."},
      {"mkdir a 755 0", "ERR no open session"},
      {"mkdir a 755", "ERR error in command"},
      {"remove a", "ERR no open session"},
      {"putFileStart a", "ERR no open session"},
      {"putFileEnd 644 0", "ERR no open session"},
      {"putFileEnd 644", "ERR error in command"},
      {"linkFile a b", "ERR no open session"},
      {"linkTrack a wav", "ERR no open session"},
      {"putDummy a 100 644 0 text", "ERR no open session"},
      {"newSession a b", "ERR error in command"},
      {"listProjects x", "ERR error in command"},
      {"linkFile a b md5 x", "ERR error in command"},
      {"putFileStart a b c", "ERR error in command"},
      {"putDummy a 100 644 0", "ERR error in command"},
      {"system Linux 6.1 x86_64", "ERR error in command"},
      {"user 1000 alice x", "ERR error in command"},
      {"add x y", "ERR unknown command"},
      {"setAcceptKey", "ERR setAcceptKey <key>"},
      {"setCopies 0", "ERR missing or invalid argument"},
      {"setMedium DVD-R", "ERR DVD-R support disabled!"},
      {"setVerify", "OK "},
      {"setProtocol x", "ERR invalid"},
  };
  for (const auto& t : cases) EXPECT_EQ(c.command(t.line), Lines{t.reply}) << t.line;

  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  // The same commands with a session open, so the refusal now comes from the name or the missing
  // file. The two putDummy rows sit on either side of the limit: the text "t" needs 1 + 20 = 21
  // bytes, so a length of 20 is refused and 21 is accepted.
  const struct {
    const char* line;
    const char* reply;
  } inSession[] = {
      {"mkdir a/../b 755 0", "ERR file name contains /../"},
      {"mkdir /a 755 0", "OK directory created"},
      {"remove ../a", "ERR file name contains /../"},
      {"putFileStart ../a", "ERR file name contains /../"},
      {"linkFile missing x", "ERR The file missing does not exist on the server"},
      {"linkFile ../etc/passwd x", "ERR file name contains /../"},
      {"linkTrack missing wav", "ERR Track missing does not exist on the server"},
      {"putDummy a 20 644 0 t", "ERR error in command"},  // text + 20 above the length
      {"putDummy a 21 644 0 t", "OK dummy created"},
      {"putFileContinue 0", "ERR no open file"},
  };
  for (const auto& t : inSession) EXPECT_EQ(c.command(t.line), Lines{t.reply}) << t.line;
}

TEST_F(CommandSet, UploadsKeepTheProtocolInStepOnEveryError) {
  // Gives putTrack a reason to refuse that remains once a session is open; before that it answers
  // "no open session" like the others.
  daemon_.addConfig("audioCDSupport = off");
  startDaemon();
  LineClient c = client();
  // The bytes look like commands; a daemon that did not consume them would run them.
  std::string ten = "quit\nquit\n";
  // The text is 5 + 5 = 10 bytes, exactly the announced count. If a refusal left them unread, the
  // first "quit" would be taken as a command and the replies expected below would not come.
  EXPECT_EQ(upload(c, "putFile x 10 644 0", ten), Lines{"ERR no open session"});
  EXPECT_EQ(upload(c, "putFileContinue 10", ten), Lines{"ERR no open session"});
  EXPECT_EQ(upload(c, "putTrack wav 10", ten), Lines{"ERR no open session"});
  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  EXPECT_EQ(upload(c, "putFile a/../x 10 644 0", ten), Lines{"ERR file name contains /../"});
  EXPECT_EQ(upload(c, "putTrack wav 10", ten), Lines{"ERR no audio CD support"});
  EXPECT_EQ(upload(c, "putTrack mp3 10", ten), Lines{"ERR no audio CD support"});
  EXPECT_EQ(upload(c, "putFileContinue 10", ten), Lines{"ERR no open file"});
  // A count that cannot be read reads nothing: the next line is a command.
  EXPECT_EQ(c.command("putFile x ten 644 0"), Lines{"ERR error in command"});
  // No bytes follow this line. A daemon that took the count for a length and waited for data would
  // swallow the next command instead of answering it.
  EXPECT_EQ(c.command("putFile x -10 644 0"), Lines{"ERR error in command"});
  EXPECT_EQ(c.command("putFileContinue"), Lines{"ERR error in command"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  // What was stored meanwhile is only what the successful commands sent.
  EXPECT_EQ(upload(c, "putFile ok 10 600 1000000000", ten), Lines{"OK file stored"});
  std::string stored = sessionDir() + "/track001/ok";
  EXPECT_EQ(readFile(stored), ten);
  struct stat info {};
  ASSERT_EQ(stat(stored.c_str(), &info), 0);
  // st_mode also carries the file type; the mask leaves the permission bits to compare.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_mtime, 1000000000);
  // "x" was named in several refused uploads, before and after the session was opened, and none of
  // them may leave a file behind.
  EXPECT_FALSE(fs::exists(sessionDir() + "/track001/x"));
}

TEST_F(CommandSet, PiecewiseUploadsAndTheDataTree) {
  startDaemon();
  LineClient c = alice();
  EXPECT_EQ(c.command("newSession disc1"), Lines{"OK "});
  std::string dir = daemon_.spoolDir() + "/alice-disc1";
  ASSERT_TRUE(fs::is_directory(dir)) << sessionDir();
  EXPECT_EQ(c.command("mkdir docs 755 0"), Lines{"OK directory created"});
  EXPECT_EQ(c.command("putFileStart docs/big.bin"), Lines{"OK file created"});
  std::string content;
  // The pieces are 70000, 70001 and 70002 bytes of 'a', 'b' and 'c', together 210003. Different
  // letters and lengths make a lost, repeated or swapped piece visible when the whole file is
  // compared.
  for (int i = 0; i < 3; i++) {
    std::string piece(70000 + i, static_cast<char>('a' + i));
    content += piece;
    EXPECT_EQ(upload(c, "putFileContinue " + std::to_string(piece.size()), piece),
              Lines{"OK file continued"});
  }
  // In a piecewise upload mode and time arrive with the end command, not at the start as with
  // putFile, so they can be checked only after this line.
  EXPECT_EQ(c.command("putFileEnd 640 1200000000"), Lines{"OK file closed"});
  EXPECT_EQ(readFile(dir + "/track001/docs/big.bin"), content);
  struct stat info {};
  ASSERT_EQ(stat((dir + "/track001/docs/big.bin").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0640u);
  EXPECT_EQ(info.st_mtime, 1200000000);

  EXPECT_EQ(c.command("putDummy docs/hole 4096 644 0 my%20text"), Lines{"OK dummy created"});
  std::string hole = readFile(dir + "/track001/docs/hole");
  ASSERT_EQ(hole.size(), 4096u);
  // At level 3 a "%" in a command is an ordinary character, so the text is taken as "my%20text".
  // It is encoded when it is written, which turns "%" into "%25" and gives "my%2520text".
  std::string mark = "///... 4096 my%2520text *";
  EXPECT_EQ(hole.substr(0, mark.size()), mark);
  // The mark takes the first 25 bytes; the other 4071 of the 4096 must be zero bytes.
  EXPECT_EQ(hole.find_first_not_of('\0', mark.size()), std::string::npos);

  EXPECT_EQ(upload(c, "putFile gone 3 644 0", "xyz"), Lines{"OK file stored"});
  EXPECT_EQ(c.command("remove gone"), Lines{"OK file removed"});
  EXPECT_FALSE(fs::exists(dir + "/track001/gone"));
  EXPECT_EQ(c.command("closeSession"), Lines{"OK "});

  // Reopened, it tells what it holds; a named session of a user outlives the connection.
  EXPECT_EQ(c.command("openSession disc1"), (Lines{"HINT files 3", "HINT tracks 1", "OK "}));
  EXPECT_EQ(c.command("getSessionInfo disc1"), (Lines{"HINT files 3", "HINT tracks 1", "OK "}));
  EXPECT_EQ(c.command("listSessions"), (Lines{"HINT disc1", "OK "}));
  EXPECT_EQ(c.command("quit"), Lines{"OK "});
  EXPECT_TRUE(c.waitForClose());
  // Once the connection is wound up, whatever it removes is gone.
  ASSERT_TRUE(daemon_.waitForOutput("Server::~Server terminated"));
  EXPECT_TRUE(fs::is_directory(dir));
}

TEST_F(CommandSet, AnonymousSessionsAreTemporaryAndNamedByConnection) {
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("system Linux 6.1"), Lines{"OK "});
  // A user name shaped like a path: were its slashes kept, the session and project directories
  // named after it would lie outside their places.
  EXPECT_EQ(c.command("user 1000 ../../etc"), Lines{"OK "});
  EXPECT_EQ(c.command("newSession abc"), Lines{"OK "});
  std::string dir = sessionDir();
  std::string name = fs::path(dir).filename().string();
  // The identity became one safe component; the session is named by the connection number.
  EXPECT_EQ(name.substr(0, 1), ":") << name;
  EXPECT_EQ(name.find('/'), std::string::npos);
  // The fifth character from the end is the "-", so the connection number takes the last four.
  EXPECT_EQ(name.substr(name.size() - 5, 1), "-") << name;
  EXPECT_NE(name.find("Linux_1000_.._.._etc"), std::string::npos) << name;
  // Projects of this identity stay below the projects directory, under the anonymous key (with
  // its ":"), which no account name can have.
  EXPECT_EQ(c.command("listProjects"), Lines{"ERR Cannot open the directory " +
                                             daemon_.projectsDir() + "/:Linux-1000-.._.._etc"});
  // The command is answered with OK but changes nothing: the next listProjects still names the
  // directory made from the first identity.
  EXPECT_EQ(c.command("user 2000 other"), Lines{"OK "});
  EXPECT_EQ(c.command("listProjects"), Lines{"ERR Cannot open the directory " +
                                             daemon_.projectsDir() + "/:Linux-1000-.._.._etc"});
  EXPECT_EQ(upload(c, "putFile f 4 644 0", "data"), Lines{"OK file stored"});
  // The connection has one anonymous session: a new one starts it afresh.
  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  std::string second = sessionDir();
  // The directory keeps its name because the connection is the same, so the new session has to be
  // recognised by the missing file "f".
  EXPECT_EQ(second, dir);
  EXPECT_FALSE(fs::exists(dir + "/track001/f"));
  c.close();
  EXPECT_TRUE(removedInTime(second));
}

TEST_F(CommandSet, ClientThatVanishesMidUploadLeavesNothingBroken) {
  startDaemon();
  {
    LineClient c = alice();
    EXPECT_EQ(c.command("newSession keep"), Lines{"OK "});
    EXPECT_EQ(upload(c, "putFile whole 5 644 0", "12345"), Lines{"OK file stored"});
    // Announces 100000 bytes but sends 30000 and closes, so the daemon is left waiting for 70000
    // that never come. No reply is read, as none can be expected.
    c.sendRaw("putFile half 100000 644 0\n" + std::string(30000, 'h'));
    c.close();
  }
  // The daemon ends the session after the connection is gone; the checks below would race with it
  // without this wait.
  ASSERT_TRUE(daemon_.waitForOutput("Server::~Server terminated"));
  EXPECT_TRUE(daemon_.running());
  std::string dir = daemon_.spoolDir() + "/alice-keep";
  EXPECT_EQ(readFile(dir + "/track001/whole"), "12345");
  // The session was closed properly: it can be opened again and its info file was written.
  LineClient d = alice();
  Lines reopened = d.command("openSession keep");
  // Two hints and the final line. The numbers in the hints are not compared, because the test
  // leaves open how the unfinished file "half" is counted. The size is asserted first since back()
  // needs a line to return.
  ASSERT_EQ(reopened.size(), 3u);
  EXPECT_EQ(reopened.back(), "OK ");
  EXPECT_TRUE(fs::exists(dir + "/Vedizodez.info"));
  EXPECT_EQ(d.command("noop"), Lines{"OK "});
}

TEST_F(CommandSet, QuotaRefusesAnOverlongUploadAndStaysInStep) {
  daemon_.addConfig("maxMBytesPerSession = 1");
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  // 1024 * 1024 + 1 = 1048577 bytes, one more than the configured megabyte, and the same number is
  // announced in the commands below.
  std::string big(1024 * 1024 + 1, 'b');
  Lines reply = upload(c, "putFile big 1048577 644 0", big);
  EXPECT_EQ(reply, Lines{"ERR session to big"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  // The refused upload must not use up the quota, otherwise these three bytes would be refused as
  // well.
  EXPECT_EQ(upload(c, "putFile small 3 644 0", "abc"), Lines{"OK file stored"});
  c.sendRaw("putFileStart piece\n");
  EXPECT_EQ(c.readReply(), Lines{"OK file created"});
  EXPECT_EQ(upload(c, "putFileContinue 1048577", big), Lines{"ERR session to big"});
  // The refused piece leaves the file open, so it can still be closed in the normal way.
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
}

TEST_F(CommandSet, ProjectsRecordListAndLoad) {
  startDaemon();
  LineClient c = alice();
  EXPECT_EQ(c.command("listProjects"),
            Lines{"ERR Cannot open the directory " + daemon_.projectsDir() + "/alice"});
  EXPECT_EQ(c.command("saveProject ../x"), Lines{"ERR file name contains /../"});
  // Starts the recording. From here on commands are answered with "OK " and written to the project
  // instead of being run, which is why mkdir succeeds below without a session.
  EXPECT_EQ(c.command("saveProject my%20proj"), Lines{"OK "});
  EXPECT_EQ(c.command("mkdir a\\_b 755 0"), Lines{"OK "});
  EXPECT_EQ(c.command("ADD x y"), Lines{"OK "});
  EXPECT_EQ(c.command("rm z"), Lines{"OK "});
  // Answered like the others but not recorded: the file compared below has three lines and no
  // "noop".
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  // "list" ends the recording and lists.
  fs::create_directories(daemon_.exportDir() + "/pub");
  EXPECT_EQ(c.command("list pub"), Lines{"OK list done"});
  EXPECT_EQ(c.command("mkdir after 755 0"), Lines{"ERR no open session"});
  std::string path = daemon_.projectsDir() + "/alice/my%20proj";
  // The lines are stored as they were sent, with "\_" not decoded and "ADD" still in capitals. The
  // file name keeps its "%20" too, since level 3 does not decode it.
  EXPECT_EQ(readFile(path), "mkdir a\\_b 755 0\nADD x y\nrm z\n");
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // Names are encoded for the wire, so the "%" in the stored name becomes "%25" and "my%20proj" is
  // listed as "my%2520proj". The last number is the file's modification time.
  EXPECT_EQ(c.command("listProjects"),
            (Lines{"HINT my%2520proj 0 0 0 " + std::to_string(info.st_mtime), "OK "}));
  EXPECT_EQ(c.command("loadProject my%20proj"),
            (Lines{"HINT mkdir a\\_b 755 0", "HINT ADD x y", "HINT rm z", "OK "}));
  EXPECT_EQ(c.command("loadProject none"),
            Lines{"ERR Cannot open " + daemon_.projectsDir() + "/alice/none"});
  // A project file that is a link is neither written nor read through.
  fs::create_symlink(daemon_.root() + "/target", daemon_.projectsDir() + "/alice/linked");
  EXPECT_EQ(c.command("saveProject linked"),
            Lines{"ERR Cannot open " + daemon_.projectsDir() + "/alice/linked"});
  // The link points to a file that does not exist, so following it when saving would have created
  // that file.
  EXPECT_FALSE(fs::exists(daemon_.root() + "/target"));
}

TEST_F(CommandSet, LinksPlantedBelowTheDaemonsDirectoriesAreNeverWrittenThrough) {
  const std::string outside = daemon_.root() + "/outside";
  fs::create_directories(outside);
  // This file is the target of the planted "connects" link. Its known content shows whether a log
  // line was appended through the link.
  std::ofstream(outside + "/connects") << "kept\n";
  // A link in place of a user's project directory, of a project subdirectory, of the directory
  // of saved command lines and of the connection log.
  fs::create_directories(daemon_.projectsDir());
  fs::create_symlink(outside, daemon_.projectsDir() + "/alice");
  fs::create_directories(daemon_.projectsDir() + "/bob");
  fs::create_symlink(outside, daemon_.projectsDir() + "/bob/sub");
  fs::create_directories(daemon_.logDir());
  fs::create_symlink(outside, daemon_.logDir() + "/lineStr");
  fs::create_symlink(outside + "/connects", daemon_.logDir() + "/connects");
  // Opened for appending, so that the account of alice from SetUp stays in the file.
  std::ofstream(daemon_.configDir() + "/accounts", std::ios::app)
      << "bob:" << std::string(crypt("builder", "Vz")).substr(2) << ":bob@example.org\n";
  daemon_.setLogLevel(2);
  startDaemon();
  {
    LineClient c = alice();
    EXPECT_EQ(c.command("saveProject p"),
              Lines{"ERR Cannot open " + daemon_.projectsDir() + "/alice/p"});
    EXPECT_EQ(c.command("listProjects"),
              Lines{"ERR Cannot open the directory " + daemon_.projectsDir() + "/alice"});
    // A second login on the same connection replaces the user: the paths in the replies change
    // from alice to bob.
    EXPECT_EQ(c.command("login bob builder"), Lines{"OK LOGIN completed"});
    // Here the link is in the middle of the path and the user's own directory is real, so checking
    // just the first or the last component would not be enough.
    EXPECT_EQ(c.command("saveProject sub/p"),
              Lines{"ERR Cannot open " + daemon_.projectsDir() + "/bob/sub/p"});
    EXPECT_EQ(c.command("saveProject deeper/p"), Lines{"OK "}) << "a real subdirectory is made";
    EXPECT_EQ(c.command("bogus command"), Lines{"ERR unknown command"});
    EXPECT_EQ(c.command("quit"), Lines{"OK "});
    EXPECT_TRUE(c.waitForClose());
  }
  EXPECT_TRUE(fs::is_regular_file(daemon_.projectsDir() + "/bob/deeper/p"));
  // The connection's line in "connects" is written before its end is logged.
  EXPECT_TRUE(daemon_.waitForOutput("Server::~Server terminated"));
  std::vector<std::string> written;
  for (const auto& e : fs::directory_iterator(outside)) written.push_back(e.path().filename());
  // Any file created through one of the links would appear here as a further entry beside
  // "connects".
  EXPECT_EQ(written, std::vector<std::string>{"connects"});
  EXPECT_EQ(readFile(outside + "/connects"), "kept\n");
}

TEST_F(CommandSet, ListAndStatOfTheExportDirectory) {
  exportFile("pub/a b%", "12345");
  exportFile("pub/\xC3\xA9", "");
  exportFile("tree/one", "x");
  exportFile("tree/sub/two", std::string(1025, 'y'));
  exportFile("tree/sub/three", "");
  startDaemon();
  LineClient c = client();
  Lines listed = c.command("LIST pub/");
  // Asserted before the sort, which takes end() - 1 and so needs at least one line.
  ASSERT_EQ(listed.size(), 3u);
  // The order of directory entries is not defined, so the hints are sorted; the closing "OK list
  // done" is left out of the range and stays last.
  std::sort(listed.begin(), listed.end() - 1);
  // The two UTF-8 bytes C3 A9 of the second name are sent as the one character code "%E9". Listed
  // names are percent-encoded even at level 3, where names sent by the client use the backslash
  // form.
  EXPECT_EQ(listed, (Lines{"HINT f 0 %E9", "HINT f 5 a%20b%25", "OK list done"}));
  struct stat tree {};
  // The size of a directory depends on the file system, so the expected value is read here and not
  // written down.
  ASSERT_EQ(stat((daemon_.exportDir() + "/tree").c_str(), &tree), 0);
  // Three files of 1 + 2 + 0 KB: the count, then the kilobytes plus 1000000000.
  EXPECT_EQ(c.command("stat tree"),
            (Lines{"HINT d " + std::to_string(tree.st_size) + " treeSizeKB 31000000003", "OK "}));
  EXPECT_EQ(c.command("stat pub/a\\_b%"), (Lines{"HINT f 5", "OK "}));
  EXPECT_EQ(c.command("list pub/a\\_b%"), Lines{"ERR not a directory"});
}

TEST_F(CommandSet, LinkFileWithTheMd5Listing) {
  std::string content(3 * 1024 * 1024 + 7, 'm');
  exportFile("data/big file", content);
  exportFile("data/small", "abc");
  startDaemon();
  LineClient c = client(4);
  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  Lines reply = c.command("linkFile data /copy md5");
  ASSERT_FALSE(reply.empty());
  EXPECT_EQ(reply.back(), "OK file linked");
  std::vector<std::string> results;
  int kilobytes = 0;
  // At this level the results come as "710" lines, one for each file, and the progress as "711"
  // lines whose numbers are added up. How many progress lines arrive is left open.
  for (const std::string& line : reply) {
    if (line.rfind("710 ", 0) == 0) results.push_back(line);
    if (line.rfind("711 ", 0) == 0) kilobytes += std::stoi(line.substr(4));
  }
  std::sort(results.begin(), results.end());
  // The expected digest of the large file comes from the system's md5sum. The path is quoted
  // because the name contains a space.
  std::string command = "md5sum '" + daemon_.exportDir() + "/data/big file'";
  FILE* pipe = popen(command.c_str(), "r");
  char digest[64] = {};
  ASSERT_TRUE(pipe && fgets(digest, sizeof digest, pipe));
  pclose(pipe);
  // md5sum begins its line with 32 hexadecimal digits, so the rest of the buffer is cut off. The
  // names are given below "copy", as the client sees them, and not by their place in the export
  // directory.
  Lines expected = {"710 " + std::string(digest, 32) + "  copy/big%20file",
                    "710 900150983cd24fb0d6963f7d28e17f72  copy/small"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(results, expected);
  // Kilobytes are rounded up for each file: 3 MB and 7 bytes count as 3072 + 1, and the three
  // bytes of "small" as 1.
  EXPECT_EQ(kilobytes, 3072 + 1 + 1);
  // The whole directory is linked by one symbolic link; its files are not copied into the session.
  EXPECT_TRUE(fs::is_symlink(sessionDir() + "/track001/copy"));
  EXPECT_EQ(fs::read_symlink(sessionDir() + "/track001/copy").string(),
            daemon_.exportDir() + "/data");
}

TEST_F(CommandSet, NamesAreDecodedByProtocolLevel) {
  startDaemon();
  // Levels 1 and 3 use the backslash: "\_" is a space, and a backslash before another letter is
  // dropped, so "a\b\_c" becomes "ab c". Level 4 uses "%" and leaves backslashes alone. What it
  // cannot represent becomes "_": in "bad%zzhex" the "%z" is replaced and the second "z" stays,
  // giving "bad_zhex".
  const struct {
    int level;
    const char* wire;
    std::string stored;
  } cases[] = {
      {1, "my\\_file", "my file"},
      {1, "back\\\\slash", "back\\slash"},
      {1, "per%20cent", "per%20cent"},
      {1, "end\\", "end"},
      {3, "a\\b\\_c", "ab c"},
      {4, "my%20file", "my file"},
      {4, "%u00E9t%E9", "\xE9t\xE9"},
      {4, "%41%62", "Ab"},
      {4, "bad%zzhex", "bad_zhex"},
      {4, "zero%00", "zero_"},
      {4, "wide%u4E2D", "wide_"},
      {4, "back\\_slash", "back\\_slash"},
      {4, "cut%", "cut"},
  };
  for (const auto& t : cases) {
    LineClient c = client(t.level);
    ASSERT_EQ(c.command("newSession"), Lines{"OK "});
    EXPECT_EQ(upload(c, std::string("putFile ") + t.wire + " 1 644 0", "1"),
              Lines{"OK file stored"})
        << t.wire;
    EXPECT_TRUE(fs::exists(sessionDir() + "/track001/" + t.stored))
        << "level " << t.level << ": " << t.wire;
    // The path is noted while the connection is open, since the session may be gone right after
    // the close.
    std::string dir = sessionDir();
    c.close();
    // Ends the test on failure, because a session left over would make sessionDir find two in the
    // next round and fail every row after this one.
    ASSERT_TRUE(removedInTime(dir)) << "the session of the closed connection stayed";
  }
  LineClient high = client(4);
  EXPECT_EQ(high.command("newSession"), Lines{"OK "});
  // "%0A" decodes to a line feed, so the check has to work on the decoded name. The one byte of
  // data is still consumed, as the noop shows.
  EXPECT_EQ(upload(high, "putFile bad%0Aname 1 644 0", "1"),
            Lines{"ERR file name contains control characters"});
  EXPECT_EQ(high.command("noop"), Lines{"OK "});
}

TEST_F(CommandSet, GreetingAnnouncesFeaturesInOrderThenTheFullServerOnes) {
  // Some features are announced under other names than they are configured: "feature.calculateMD5
  // = 1" appears as "md5=1" and "maxMBytesPerSession" as "maxMBTransferPerProject".
  for (const char* line :
       {"anonymousUse = on", "askForProjectInfo = on", "audioCDSupport = on", "cdrdao = on",
        "defaultSpeed = 12", "feature.calculateMD5 = 1", "PAM = off", "maxCopies = 3",
        "maxMBytesPerSession = 700", "MP3decoding = on", "oggDecoding = on", "overburnSupport = on",
        "verify = 2", "importImageSupport = on", "managedAccounts = on", "saveImageAs = on",
        "writeProtection = on", "DVDSupport = on"}) {
    daemon_.addConfig(line);
  }
  startDaemon();
  // The greeting comes on connecting, before any command, so no protocol level is set here.
  LineClient c = daemon_.connectClient();
  Lines hints;
  for (const std::string& line : daemon_.greeting()) {
    if (line.rfind("HINT ", 0) == 0) hints.push_back(line.substr(5));
  }
  // What writer detection found decides "copySupport" (a reader) and the "media" line (DVD
  // writers); the line, when there, stands between the first two full-server lines.
  auto media = std::find_if(hints.begin(), hints.end(),
                            [](const std::string& h) { return h.rfind("media ", 0) == 0; });
  if (media != hints.end()) {
    EXPECT_EQ(*(media - 1), "importImageSupport");
    // A medium name with a space, such as "DVD+R DL", must be sent with the space and not with an
    // underscore.
    EXPECT_EQ(media->find('_'), std::string::npos) << *media;
    hints.erase(media);
  }
  // Removed wherever it stands, so its position is not checked; what remains must match the
  // expected list in order.
  std::erase(hints, "copySupport");
  Lines expected = {"anonymousUse",
                    "askForProjectInfo",
                    "audioCDSupport",
                    "cdrdao",
                    "defaultSpeed 12 4 4",
                    "md5=1",
                    "maxCopies 3",
                    "maxSpeed 8",
                    "maxMBTransferPerProject 700",
                    "mp3",
                    "ogg",
                    "overburnSupport",
                    "verify=2",
                    "importImageSupport",
                    "managedAccounts",
                    "saveImageAs",
                    "writeProtection"};
  EXPECT_EQ(hints, expected);
}

TEST_F(CommandSet, MediumTypesFollowTheWriters) {
  daemon_.addConfig("DVDSupport = on");
  startDaemon();
  LineClient c = client(4);
  std::string media;
  for (const std::string& line : daemon_.greeting()) {
    // The added ", " closes the last entry like the ones before it. Searching for "DVD+R, " then
    // cannot match "DVD+RW" or "DVD+R DL".
    if (line.rfind("HINT media ", 0) == 0) media = line.substr(11) + ", ";
  }
  for (const char* type : {"DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R DL"}) {
    std::string wire = type;
    if (wire == "DVD+R DL") wire = "DVD+R%20DL";
    bool written = media.find(std::string(type) + ", ") != std::string::npos;
    std::string stored = std::string(type) == "DVD+R DL" ? "DVD+R_DL" : type;
    // Both outcomes are valid, depending on the writers of the machine; what is tested is that the
    // reply agrees with the greeting. The error text shows the name with "_" although it was sent
    // with "%20".
    EXPECT_EQ(c.command("setMedium " + wire),
              Lines{written ? "OK " : "ERR No " + stored + " writer available!"})
        << type << " in <" << media << ">";
  }
  EXPECT_EQ(c.command("setMedium CD-RW"), Lines{"OK "});
}

TEST_F(CommandSet, UploadsNeverWriteThroughLinks) {
  exportFile("data/keep", "original");
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  // "copy" in the session now leads into the export directory, so a write below it would change
  // the exported files themselves.
  EXPECT_EQ(c.command("linkFile data copy"), Lines{"OK file linked"});
  EXPECT_EQ(upload(c, "putFile copy/keep 3 644 0", "bad"), Lines{"ERR file name contains link"});
  // The target does not exist here, so the refusal must come from the link on the way and not from
  // a file already in place.
  EXPECT_EQ(upload(c, "putFile copy/new 3 644 0", "bad"), Lines{"ERR file name contains link"});
  EXPECT_EQ(c.command("putFileStart copy/keep"), Lines{"ERR file name contains link"});
  EXPECT_EQ(c.command("mkdir copy/dir 755 0"), Lines{"ERR file name contains link"});
  EXPECT_EQ(c.command("remove copy/keep"), Lines{"ERR file name contains link"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  EXPECT_EQ(readFile(daemon_.exportDir() + "/data/keep"), "original");
  EXPECT_FALSE(fs::exists(daemon_.exportDir() + "/data/new"));
  EXPECT_FALSE(fs::exists(daemon_.exportDir() + "/data/dir"));
}

TEST_F(CommandSet, FullSpoolRefusesTheUploadAndStaysInStep) {
  daemon_.addConfig("maxMBytesInSpoolDir = 1");
  daemon_.addConfig("reservedMBytes = 0");
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("newSession"), Lines{"OK "});
  std::string big(2 * 1024 * 1024, 'f');
  // Two megabytes go to a spool limited to one. The daemon has to read the whole announced length
  // even after it has stopped storing, or the noop below would be lost in the data.
  EXPECT_EQ(upload(c, "putFile big 2097152 644 0", big), Lines{"ERR out of disk space"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  // What was written before the spool ran full is what the session counts, no more.
  std::string file = sessionDir() + "/track001/big";
  // The test accepts both a partial file and none. With none, kept is 0 and the comparison below
  // expects an empty content.
  size_t kept = fs::exists(file) ? fs::file_size(file) : 0;
  EXPECT_LE(kept, 1024u * 1024u);
  EXPECT_EQ(readFile(file), std::string(kept, 'f'));
}

TEST_F(CommandSet, OverlongAndOddLinesNeverBreakTheConnection) {
  startDaemon();
  LineClient c = client(4);
  // A line longer than 1023 bytes is refused whole, with one answer.
  c.send("noop" + std::string(1500, 'x'));
  EXPECT_EQ(c.readReply(), Lines{"ERR command too long"});
  // 1005 bytes in all, below the limit, so this line is carried out and fails for its name. Its
  // reply also shows that the overlong line before it was answered just once.
  EXPECT_EQ(c.command("list " + std::string(1000, 'a')), Lines{"ERR not a directory"});
  // The dots are sent as "%u002E", so the name is harmless until it is decoded; the check for ".."
  // has to come after the decoding.
  EXPECT_EQ(c.command("stat %u002E%u002E"), Lines{"ERR file name contains /../"});
  EXPECT_EQ(c.command("stat %2E%2E/etc"), Lines{"ERR file name contains /../"});
  EXPECT_EQ(c.command("system Mac"), Lines{"OK "});
  // The slash from "%2F" and the zero character from "%00" both become "_", so the name ends up as
  // "_bob_" in the directory below.
  EXPECT_EQ(c.command("user noID %2Fbob%00"), Lines{"OK "});
  // The id "noID" is not stored, so the identity is system and user name.
  EXPECT_EQ(c.command("listProjects"),
            Lines{"ERR Cannot open the directory " + daemon_.projectsDir() + "/:Mac-_bob_"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  EXPECT_TRUE(daemon_.running());
}

}  // namespace
}  // namespace vz::test
