/*
 * Checks how a Config writes itself out as text or HTML, creates its missing files and stores the
 * editor's password. Apart from the check of the random letters, a case builds a ConfigTree, takes
 * a Config from it, calls a writing or loading method and compares the result with exact strings.
 * The tree must outlive its Config, whose environment lookup points back into it. One helper turns
 * written text into a map so that two configurations can be compared by key; another runs a call
 * in a child process that may write only small files.
 */
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/Password.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using testing::ConfigTree;

// Every key the text form writes, with the value a config reads back for it.
std::map<std::string, std::string> writtenValues(const Config& config) {
  // Lines are split at their first equals sign, so cdrecordArgs=driveropts=burnfree -v gives the
  // key cdrecordArgs and keeps the second sign in the value. If a key were written twice, the
  // later value would win.
  std::map<std::string, std::string> values;
  std::string text = config.writeConfigText(false).str();
  size_t start = 0;
  while (start < text.size()) {
    // For a last line without a newline find returns npos; substr then stops at the end of the
    // text, and start is set to its size, which ends the loop.
    size_t end = text.find('\n', start);
    std::string line = text.substr(start, end - start);
    start = end == std::string::npos ? text.size() : end + 1;
    // An option that is written only as a commented example, as eMailOnError is by default, is
    // skipped here and does not reach the map.
    if (line.empty() || line[0] == '#') continue;
    size_t eq = line.find('=');
    values[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return values;
}

// No load is called, so the text shows the values a new Config starts with. The start and the end
// are compared in full, the part between by its headings and a few lines, because it holds paths
// that change with the tree.
TEST(ConfigWriter, TextFormHasTheSectionsInOrder) {
  ConfigTree tree;
  auto config = tree.make();
  std::string text = config->writeConfigText(false).str();
  EXPECT_TRUE(
      text.starts_with("\n# 1. Features\n\naudioCDSupport=on\ncdrdao=off\ncopySupport=on\n"
                       "imageOnTheFly=on\nlaser=on\nMP3decoding=off\nsimulation=off\n"
                       "useUTF8=off\nverify=2\n\n# 2. Server\n\nportNo=12411\n"
                       "statusPortNo=0\nmaxOpenConnections=10\n\n# 3. Directories\n\n"))
      << text;
  const char* headings[] = {"# 1. Features",
                            "# 2. Server",
                            "# 3. Directories",
                            "# 4. Cache",
                            "# 5. CD-ROM(s) and CD-writer(s)",
                            "# 6. Programs",
                            "# 7. Options"};
  // Position of the previous heading's # sign. The text begins with a newline, so the first
  // heading is found at 0 and counts as 1, which is already greater than the starting 0; each
  // later heading must lie further on.
  size_t last = 0;
  for (const char* heading : headings) {
    size_t at = text.find(std::string("\n") + heading + "\n\n");
    ASSERT_NE(at, std::string::npos) << heading;
    EXPECT_GT(at + 1, last);
    last = at + 1;
  }
  // The newlines on both sides make the match cover a whole line, so neither a longer key ending
  // in maxSpeed nor a value such as 80 would pass.
  EXPECT_NE(text.find("\nmaxSpeed=8\n"), std::string::npos);
  EXPECT_NE(text.find("\n#eMailOnError=admin@example.org\n"), std::string::npos);
  EXPECT_NE(text.find("\ngrowisofsPath="), std::string::npos);
  EXPECT_TRUE(text.ends_with("waitForCD=10\nuser=vynserve\ngroup=vynserve\n")) << text;
  // These names may not occur anywhere in the text, not even in a comment, since the search is not
  // tied to the start of a line.
  EXPECT_EQ(text.find("password"), std::string::npos);
  EXPECT_EQ(text.find("gracetime"), std::string::npos);
}

// Unlike the text form, the HTML form puts spaces around the equals sign and ends a row with a br
// tag. With DVDSupport off the rows of the DVD programs disappear as well.
TEST(ConfigWriter, HtmlFormDiffersInSeparatorsAndShowsTheRunningTools) {
  ConfigTree tree;
  tree.writeConfig("DVDSupport=off\neMailOnError=ops@example.org\n");
  auto config = tree.make();
  config->load("");
  std::string html = config->writeConfigText(true).str();
  EXPECT_TRUE(html.starts_with("<h2># 1. Features</h2>\naudioCDSupport = on<br>\n")) << html;
  EXPECT_NE(html.find("<h2># 7. Options</h2>\n"), std::string::npos);
  EXPECT_NE(html.find("eMailOnError = ops@example.org<br>\n"), std::string::npos);
  EXPECT_NE(html.find("cdrecordPath = " + tree.root() + "/tools/cdrecord<br>\n"),
            std::string::npos);
  EXPECT_EQ(html.find("growisofsPath"), std::string::npos);
  EXPECT_EQ(html.find("dvd+rw-"), std::string::npos);
}

// Round trip: a file is loaded, written as text, loaded again in a second tree and written once
// more. Many values differ from the defaults, such as verify=3 instead of 2, so a line that was
// lost on the way would come back as its default and be noticed.
TEST(ConfigWriter, WrittenTextReadsBackToTheSameValues) {
  ConfigTree first;
  first.writeConfig(
      "audioCDSupport=off\ncdrdao=on\nimageOnTheFly=off\nlaser=off\nsimulation=on\nverify=3\n"
      "portNo=4000\nstatusPortNo=4001\nmaxOpenConnections=4\nexportDir=/srv/export\n"
      "logDir=/srv/log\nprojectsDir=/srv/projects\nspoolDir=/srv/spool\n"
      "maxMBytesInSpoolDir=900\nmaxMBytesPerSession=700\nmaxOpenSessions=2\nreservedMBytes=5\n"
      "defaultSpeed=24\nuseBurnFree=off\ncdrecordPath=/opt/cdrecord\nsoxPath=/opt/sox\n"
      "anonymousUse=off\ncdrecordArgs=driveropts=burnfree -v\ndebug=Process::start POST\n"
      "ejectOnDone=off\neMailOnError=ops@example.org\nlogLevel=4\nlogoURL=/logo.png\n"
      "maxCopies=3\nmkisofsArgs=-J -R\norganization=The  Lab\nremoveSessions=on\nshowUsers=off\n"
      "waitForCD=0\n");
  auto original = first.make();
  original->load("");
  ASSERT_EQ(original->errorSeverity(), 0) << original->errorText().bytes();

  // A second tree has another root, so a path that was filled in from its own environment instead
  // of being read from the file would differ from the first one.
  ConfigTree second;
  second.writeConfig(original->writeConfigText(false).str());
  auto reread = second.make();
  reread->load("");
  ASSERT_EQ(reread->errorSeverity(), 0) << reread->errorText().bytes();

  auto before = writtenValues(*original);
  auto after = writtenValues(*reread);
  EXPECT_EQ(before, after);
  // Equal maps alone would not reveal a key missing from both, so the number of keys is fixed too.
  // It has to change when an option is added to or removed from the written text.
  EXPECT_EQ(before.size(), 50u);
  EXPECT_EQ(after["cdrecordArgs"], "driveropts=burnfree -v");
  // Two spaces inside a value must survive; a reader that joined white space would return only
  // one.
  EXPECT_EQ(after["organization"], "The  Lab");
  EXPECT_EQ(after["cdrecordPath"], "/opt/cdrecord");
  EXPECT_EQ(reread->getActiveValue("cdrecordPath").str(), "/opt/cdrecord");
  EXPECT_FALSE(reread->laser());
  EXPECT_EQ(reread->statusPortNo(), 4001);
}

// The tree provides a stored password but no config, greeting or waitForCD, so load has to create
// these three.
TEST(ConfigWriter, LoadingCreatesMissingFilesWithTheirDefaultTexts) {
  ConfigTree tree;
  auto config = tree.make();
  config->load("");
  EXPECT_EQ(config->errorSeverity(), 0) << config->errorText().bytes();
  std::string text = tree.read("etc/config");
  EXPECT_EQ(text, "# Configuration of Vedizodez\n# See config.html for details\n\n" +
                      config->writeConfigText(false).str());
  // The created texts name their own path, which is why the expected strings are built from the
  // tree's directory.
  EXPECT_EQ(tree.read("etc/greeting"),
            "Welcome to Vedizodez.\n\nThis is the contents of " + tree.etc() + "/greeting.\n");
  EXPECT_EQ(tree.read("etc/waitForCD"),
            "The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
            "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\nThis is the "
            "contents of " +
                tree.etc() + "/waitForCD.\n");
  // An empty file counts as missing; one with content is left alone.
  tree.write("etc/greeting", "");
  tree.write("etc/waitForCD", "Wait.\n");
  config->readConfigFiles();
  EXPECT_TRUE(tree.read("etc/greeting").starts_with("Welcome to Vedizodez.\n"));
  EXPECT_EQ(tree.read("etc/waitForCD"), "Wait.\n");
}

// The directory does not exist and none of the calls may create it. This makes them fail for root
// too, whom missing write permission would not stop.
TEST(ConfigWriter, CreationFailuresThrowTheirTexts) {
  ConfigTree tree;
  tree.env()["CONFIGDIR"] = tree.root() + "/absent";
  auto config = tree.make();
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {[&] { config->createConfigFile(); }, "Cannot create configFile"},
      {[&] { config->createGreetingFile(); }, "Cannot create " + tree.root() + "/absent/greeting"},
      {[&] { config->createWaitForCDFile(); },
       "Cannot create " + tree.root() + "/absent/waitForCD"},
      {[&] { config->writePassword("x"); },
       "Cannot write password to " + tree.root() + "/absent/password"},
  };
  for (const Case& c : cases) EXPECT_EQ(test::thrownBy(c.call), c.message);
}

// Runs call in a child process whose files cannot grow beyond limit bytes, so that a write stops
// midway as on a full disk; returns what the call threw.
std::string thrownWithFileSizeLimit(const std::function<void()>& call, rlim_t limit) {
  // The limit is set in a forked child because a lowered hard limit cannot be raised again by an
  // ordinary user and would hit all later tests. The message travels back through a pipe, which
  // the file size limit does not cover, so it may be longer than the limit.
  int out[2];
  if (pipe(out) != 0) return "(no pipe)";
  pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    // By default this signal ends the process; when it is ignored, the write fails with an error
    // that the called code can report.
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = {limit, limit};
    std::string message =
        setrlimit(RLIMIT_FSIZE, &small) == 0 ? test::thrownBy(call) : "(no limit)";
    ssize_t written = write(out[1], message.data(), message.size());
    // Leaves without running exit handlers or flushing output buffers copied from the parent,
    // which would otherwise act twice.
    _exit(written == static_cast<ssize_t>(message.size()) ? 0 : 1);
  }
  // As long as the parent holds the writing end open, read would wait for more data instead of
  // reporting the end.
  close(out[1]);
  std::string message;
  char piece[256];
  ssize_t n;
  while ((n = read(out[0], piece, sizeof piece)) > 0) message.append(piece, n);
  close(out[0]);
  int status = 0;
  // The child is collected only after the pipe has been drained, so it cannot be stuck on a full
  // pipe while the parent waits for it.
  waitpid(pid, &status, 0);
  return message;
}

TEST(ConfigWriter, AWriteThatStopsMidwayLeavesTheFileAsItWas) {
  ConfigTree tree;
  auto config = tree.make();
  struct Case {
    std::function<void()> call;
    std::string file;
    std::string message;
  };
  const Case cases[] = {
      {[&] { config->createConfigFile(); }, "config", "Cannot create configFile"},
      {[&] { config->createGreetingFile(); }, "greeting",
       "Cannot create " + tree.etc() + "/greeting"},
      {[&] { config->createWaitForCDFile(); }, "waitForCD",
       "Cannot create " + tree.etc() + "/waitForCD"},
      {[&] { config->writePassword("a password"); }, "password",
       "Cannot write password to " + tree.etc() + "/password"},
  };
  for (const Case& c : cases) {
    std::string path = tree.etc() + "/" + c.file;
    // A missing file stays missing and an empty one (which counts as missing) stays empty: a
    // short file would be read as the administrator's own.
    for (bool empty : {false, true}) {
      // Each round starts without the file: the tree itself writes a password file, and the round
      // before may have left something.
      std::filesystem::remove(path);
      if (empty) tree.write("etc/" + c.file, "");
      // All four contents are longer than 16 bytes. The greeting, for instance, could get no
      // further than "Welcome to Vediz".
      EXPECT_EQ(thrownWithFileSizeLimit(c.call, 16), c.message);
      EXPECT_EQ(std::filesystem::exists(path), empty) << path;
      if (empty) {
        EXPECT_EQ(tree.read("etc/" + c.file), "") << path;
      }
      // The new content is prepared beside the file under this name, and a failure must not leave
      // it behind.
      EXPECT_FALSE(std::filesystem::exists(path + ".new")) << path;
    }
  }
}

TEST(ConfigPassword, StoresASaltedHashThatVerifies) {
  ConfigTree tree;
  auto config = tree.make();
  tree.write("etc/password", "old");
  // The old file is readable by everybody, so the 0600 found below must come from the newly made
  // file and not from the one it replaces.
  chmod((tree.etc() + "/password").c_str(), 0644);
  // A stale link where the new file is made is not followed.
  std::filesystem::create_symlink(tree.root() + "/stolen", tree.etc() + "/password.new");
  config->writePassword("s3cret word");
  EXPECT_FALSE(tree.exists("stolen"));
  // A link whose target is missing looks absent to exists, which follows links, so the link itself
  // has to be asked for separately.
  EXPECT_FALSE(std::filesystem::is_symlink(tree.etc() + "/password.new"));
  EXPECT_FALSE(tree.exists("etc/password.new"));
  std::string stored = tree.read("etc/password");
  EXPECT_TRUE(stored.starts_with("$")) << stored;
  EXPECT_EQ(stored.find("s3cret"), std::string::npos);
  EXPECT_EQ(stored.find('\n'), std::string::npos);
  EXPECT_EQ(config->readPassword().str(), stored);
  struct stat st;
  ASSERT_EQ(stat((tree.etc() + "/password").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const struct {
    const char* typed;
    bool ok;
  } cases[] = {{"s3cret word", true}, {"s3cret", false}, {"", false}, {"S3cret word", false}};
  for (const auto& c : cases) EXPECT_EQ(config->verifyPassword(c.typed), c.ok) << c.typed;

  // Two hashes of one password differ by their salt.
  config->writePassword("s3cret word");
  EXPECT_NE(tree.read("etc/password"), stored);
  EXPECT_TRUE(config->verifyPassword("s3cret word"));
}

// The first password is kept in its own file for the administrator and printed only where a
// person reads standard output (a terminal), never where a journal would keep it.
TEST(ConfigPassword, FirstLoadMakesARandomPasswordKeptInItsFile) {
  for (bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "no terminal");
    ConfigTree tree;
    // The tree's constructor stores a hash; without removing it load would not choose a first
    // password.
    std::remove((tree.etc() + "/password").c_str());
    auto config = tree.make();
    // The plus turns each lambda into a plain function pointer, which gives both branches of the
    // condition the same type.
    Config::setShowFirstPassword(terminal ? +[] { return true; } : +[] { return false; });
    // With no file the built-in default is what is read, yet it must not open the editor.
    EXPECT_EQ(config->readPassword().str(), Config::kDefaultEditorPassword);
    EXPECT_FALSE(config->verifyPassword(Config::kDefaultEditorPassword));
    ::testing::internal::CaptureStdout();
    config->load("");
    std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(config->firstPasswordFile().str(), tree.etc() + "/firstPassword");
    std::string kept = tree.read("etc/firstPassword");
    // Eight letters and a newline make 9 bytes.
    ASSERT_EQ(kept.size(), 9u) << kept;
    EXPECT_EQ(kept.back(), '\n');
    std::string chosen = kept.substr(0, 8);
    for (char c : chosen) EXPECT_TRUE(c >= 'A' && c <= 'Z') << chosen;
    EXPECT_TRUE(config->verifyPassword(chosen.c_str()));
    EXPECT_EQ(tree.read("etc/password").find(chosen), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat((tree.etc() + "/firstPassword").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The daemon's user, which a start as root hands it to.
    EXPECT_EQ(st.st_uid, geteuid() == 0 ? static_cast<uid_t>(config->uid()) : geteuid());

    if (terminal) {
      EXPECT_EQ(out, "Password of the configuration editor: " + chosen + " (stored as a hash in " +
                         tree.etc() + "/password)\n");
    } else {
      EXPECT_EQ(out, "");
    }

    // The next start keeps it and says nothing.
    ::testing::internal::CaptureStdout();
    config->load("");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_TRUE(config->verifyPassword(chosen.c_str()));

    // A new password makes the kept one useless, so its file goes.
    config->writePassword("another one");
    EXPECT_FALSE(std::filesystem::exists(tree.etc() + "/firstPassword"));
    // The hook is static and outlives this Config, so it is cleared for the tests that follow.
    Config::setShowFirstPassword(nullptr);
  }
}

TEST(ConfigPassword, DefaultOrClearTextFilesAreReplaced) {
  struct Case {
    const char* content;
    const char* password;  // what verifies afterwards; nullptr: a fresh random one
  };
  // The built-in default, with or without a newline, is replaced by a random password. Other clear
  // text stays valid but is stored as a hash, and only its first line counts.
  const Case cases[] = {
      {"pondwren", nullptr},
      {"pondwren\n", nullptr},
      {"letmein\nsecond line", "letmein"},
      {"", ""},
  };
  for (const Case& c : cases) {
    ConfigTree tree;
    tree.write("etc/password", c.content);
    auto config = tree.make();
    config->load("");
    EXPECT_TRUE(password::isHash(tree.read("etc/password").c_str())) << c.content;
    // Reading a missing file gives an empty string, so this is true only if load has kept a first
    // password.
    bool fresh = !tree.read("etc/firstPassword").empty();
    if (c.password) {
      EXPECT_FALSE(fresh);
      EXPECT_TRUE(config->verifyPassword(c.password)) << c.content;
    } else {
      EXPECT_TRUE(fresh);
      EXPECT_FALSE(config->verifyPassword("pondwren"));
    }
  }
}

TEST(ConfigPassword, RandomLettersAreCapitalsAndVary) {
  String a = password::randomLetters(8);
  String b = password::randomLetters(8);
  EXPECT_EQ(a.length(), 8);
  for (char c : a.str()) EXPECT_TRUE(c >= 'A' && c <= 'Z');
  // 26^8 possibilities; equal twice in a row means the source is not random.
  EXPECT_NE(a, b);
  EXPECT_EQ(password::randomLetters(40).length(), 40);
}

}  // namespace
}  // namespace vz
