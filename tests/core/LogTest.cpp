/*
 * Drives Log against files in a temporary directory and compares what it writes, byte for byte
 * where it can, with text built from a clock the test controls. The fixture prepares a private Log
 * but leaves it closed, so a test first chooses level, support form or directory, then opens it,
 * logs, and reads the file, the archive or the memory copy back. Moving now_ between messages is
 * how midnight is simulated. The last tests work on the process-wide instance instead, because
 * string reports and signal writes go through static functions; they detach it from its file again
 * before they end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Log.h"
#include "core/Thread.h"

namespace vz {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, so a missing log shows up as a failed
// comparison and not as an exception.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The line ends are dropped and a final newline adds no empty element. An unterminated last line
// therefore looks like a finished one; tests that care about the newline compare the whole text.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Local time of 21 December 2026 (plus `days`) at h:m:s. The log stamps the time of day and names
// the archive after the day that has just ended.
time_t stampedAt(int h, int m, int s, int days = 0) {
  struct tm t = {};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 11;
  // mktime normalises the date, so a day past the end of the month would still be valid.
  t.tm_mday = 21 + days;
  t.tm_hour = h;
  t.tm_min = m;
  t.tm_sec = s;
  // A negative value lets mktime decide whether daylight saving applies, so the hour asked for is
  // the local hour the log prints.
  t.tm_isdst = -1;
  return mktime(&t);
}

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name into its argument, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/vzlogXXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    log_.setLogDir(dir_.c_str());
    log_.setLevel(1);
    now_ = stampedAt(14, 23, 5);
    // The lambda reads now_ at each call, so assigning to now_ is enough to change the time of the
    // next message.
    log_.setClock([this] { return now_; });
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string logPath() const { return dir_ + "/log"; }
  std::string contents() const { return readFile(logPath()); }
  std::vector<std::string> lines() const { return linesOf(contents()); }
  // The prefix the log gives a line of the calling thread at level `level`.
  static std::string prefix(const char* time, int level) {
    // The number is that of the thread that calls prefix, so it fits only lines logged by the
    // test's own thread. At 14:23:05 with thread 0 and level 1 the result is "142305 T00000 L1 ".
    char p[64];
    snprintf(p, sizeof p, "%s T%05d L%d ", time, Thread::currentThread()->getId(), level);
    return p;
  }

  std::string dir_;
  time_t now_ = 0;
  // Declared after now_, so it is destroyed first and its clock never outlives the value it reads.
  Log log_;
};

TEST_F(LogTest, FoldsIdenticalMessagesIntoOneRepeatLine) {
  log_.open(false);
  log_.log(1, "same");
  log_.log(1, "same");
  log_.log(1, "same");
  log_.log(1, "different");
  log_.log(1, "pending");
  log_.log(1, "pending");  // a run still pending is never written
  // The count is written when a different message ends the run, and leaves out the line already
  // written: three times "same" gives one line and "repeated 2 times". The repeat line has no
  // prefix.
  EXPECT_EQ(lines(), (std::vector<std::string>{prefix("142305", 1) + "same", "repeated 2 times",
                                               prefix("142305", 1) + "different",
                                               prefix("142305", 1) + "pending"}));
}

TEST_F(LogTest, LineCarriesTimeThreadAndLevel) {
  log_.setLevel(4);
  log_.open(false);
  log_.log(4, "Connection 3 accepted");
  now_ = stampedAt(19, 5, 7);
  log_.log(2, "two\nlines");
  log_.log(5, "above the level");
  // The message at level 4 passes because the limit is inclusive; the one at level 5 is dropped. A
  // newline inside a message becomes <br>, which keeps one message on one line.
  ASSERT_EQ(lines().size(), 2u);
  EXPECT_EQ(lines()[0], prefix("142305", 4) + "Connection 3 accepted");
  EXPECT_EQ(lines()[1], prefix("190507", 2) + "two<br>lines");
  EXPECT_TRUE(std::regex_match(lines()[0], std::regex(R"(\d{6} T\d{5} L4 .*)")));
}

TEST_F(LogTest, ControlBytesOfAMessageCannotHideOrForgeALine) {
  log_.setLevel(2);
  log_.open(false);
  // A text as a client can send it (a decoded user name): a return that would let the rest
  // overwrite the line on a terminal, an escape sequence, a DEL; a tab stays as it is.
  log_.log(2, std::string("login of <x\r\x1b[2JL1 fake\x7f\ty> failed"));
  ASSERT_EQ(lines().size(), 1u);
  // Control bytes appear in caret form: the return as ^M, the escape as ^[ (followed by the
  // message's own bracket), DEL as ^?.
  EXPECT_EQ(lines()[0], prefix("142305", 2) + "login of <x^M^[[2JL1 fake^?\ty> failed");
}

TEST_F(LogTest, ThreadNumberIsThatOfTheLoggingThread) {
  log_.open(false);
  struct Logger : Thread {
    Log* log;
    std::atomic<bool>* done;
    int* id;
    // The flag is set last, so once the test sees it, the id is stored and the line has been
    // logged.
    void run() override {
      *id = getId();
      log->log(1, "from a thread");
      *done = true;
    }
  };
  std::atomic<bool> done{false};
  int id = 0;
  auto* t = new Logger;
  t->log = &log_;
  t->done = &done;
  t->id = &id;
  ASSERT_TRUE(t->start());
  // Waits at most 500 times 10 ms, about five seconds, so a thread that never runs fails the test
  // and does not hang it.
  for (int i = 0; i < 500 && !done; ++i) usleep(10000);
  ASSERT_TRUE(done);
  char expected[64];
  snprintf(expected, sizeof expected, "142305 T%05d L1 from a thread", id);
  EXPECT_EQ(lines(), std::vector<std::string>{expected});
}

TEST_F(LogTest, NothingIsWrittenOrRememberedBeforeOpen) {
  log_.setSupportForm(true);
  log_.log(1, "too early");
  log_.open(false);
  log_.log(1, "in time");
  EXPECT_EQ(lines(), std::vector<std::string>{prefix("142305", 1) + "in time"});
  // The support form was on from the start, yet the early message is missing from memory too: open
  // is what starts both records.
  EXPECT_EQ(log_.takeMemoryLog().str(), prefix("142305", 1) + "in time\n");
}

TEST_F(LogTest, RotatesOnTheFirstMessageAfterMidnight) {
  log_.setLevel(2);
  log_.open(false);
  now_ = stampedAt(23, 59, 58);
  log_.log(1, "late");
  now_ = stampedAt(0, 0, 1, 1);
  log_.log(2, "early");
  log_.log(1, "later on");
  std::string archive = logPath() + "-20261221.txt";
  // The old file is closed with an "End of" line naming the archive. The message that triggers the
  // rotation is not in it but opens the new file.
  EXPECT_EQ(readFile(archive), prefix("235958", 1) + "late\nEnd of " + archive + "\n");
  EXPECT_EQ(lines(), (std::vector<std::string>{prefix("000001", 2) + "early",
                                               prefix("000001", 1) + "later on"}));
}

TEST_F(LogTest, LevelOneNeverRotates) {
  // The clock steps are those of the rotation test; only the level differs, left at the fixture's
  // 1, and both days share one file.
  log_.open(false);
  now_ = stampedAt(23, 59, 58);
  log_.log(1, "late");
  now_ = stampedAt(0, 0, 1, 1);
  log_.log(1, "early");
  EXPECT_FALSE(fs::exists(logPath() + "-20261221.txt"));
  EXPECT_EQ(lines(), (std::vector<std::string>{prefix("235958", 1) + "late",
                                               prefix("000001", 1) + "early"}));
}

TEST_F(LogTest, StandardOutputNeverRotatesNorReopens) {
  log_.setLevel(2);
  // Capturing has to begin before the log is opened on standard output, and the reopen below must
  // not switch it to the file.
  testing::internal::CaptureStdout();
  log_.open(true);
  now_ = stampedAt(23, 59, 58);
  log_.log(1, "late");
  now_ = stampedAt(0, 0, 1, 1);
  log_.log(2, "early");
  log_.reopen();
  log_.log(2, "still here");
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, prefix("235958", 1) + "late\n" + prefix("000001", 2) + "early\n" +
                     prefix("000001", 2) + "still here\n");
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(LogTest, ConcurrentMessagesStayWholeLines) {
  log_.setLevel(5);
  log_.open(false);
  constexpr int kThreads = 4;
  constexpr int kMessages = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kMessages; ++i) {
        log_.log(3, ("thread " + std::to_string(t) + " message " + std::to_string(i)).c_str());
      }
    });
  }
  for (std::thread& t : threads) t.join();
  std::vector<std::string> all = lines();
  // No two messages are equal, so none are folded, and 4 threads with 300 messages each must give
  // exactly 1200 lines.
  ASSERT_EQ(all.size(), static_cast<size_t>(kThreads * kMessages));
  // The writers are std::thread objects, not Thread, and their lines carry the number 00000.
  std::regex shape(R"(142305 T00000 L3 thread \d message \d+)");
  for (const std::string& line : all) EXPECT_TRUE(std::regex_match(line, shape)) << line;
}

TEST_F(LogTest, ArchiveNameTakesTheFirstFreeLetterAndReplacesZ) {
  struct Case {
    int existingLetters;  // A, then A + "a" ... already present: -1 none, 0 A only, n A..letter n
    std::string target;
  };
  for (const Case& c : {Case{-1, ""}, Case{0, "a"}, Case{2, "c"}, Case{26, "z"}}) {
    SCOPED_TRACE(c.existingLetters);
    fs::remove_all(dir_);
    fs::create_directory(dir_);
    Log log;
    log.setLogDir(dir_.c_str());
    // Level 1 would never rotate, so the level is raised although both messages are logged at
    // level 1.
    log.setLevel(2);
    time_t now = stampedAt(22, 0, 0);
    log.setClock([&now] { return now; });
    std::string archive = logPath() + "-20261221.txt";
    for (int i = 0; i <= c.existingLetters && i <= 26; ++i) {
      // Index 0 is the plain archive name, 1 adds "a" and 26 adds "z". With existingLetters 2 the
      // plain name, "a" and "b" are taken, so the rotation must choose "c".
      std::string name = i == 0 ? archive : archive + static_cast<char>('a' + i - 1);
      std::ofstream(name) << "old\n";
    }
    log.open(false);
    log.log(1, "before");
    now = stampedAt(1, 0, 0, 1);
    log.log(1, "after");
    std::string rotated = readFile(archive + c.target);
    // Searching from position 0 only makes this a test of the beginning: in the "z" case the old
    // content must be gone, not appended to.
    EXPECT_EQ(rotated.rfind(prefix("220000", 1) + "before\nEnd of ", 0), 0u) << rotated;
    if (!c.target.empty()) {
      EXPECT_EQ(readFile(archive), "old\n");
    }
    EXPECT_EQ(lines(), std::vector<std::string>{prefix("010000", 1) + "after"});
  }
}

TEST_F(LogTest, SupportFormKeepsLowLevelsInMemoryOnly) {
  log_.setSupportForm(true);
  log_.open(false);
  log_.log(4, "verbose");
  log_.log(4, "verbose");  // folded, and its repeat line is not reported: level 4 is above 1
  log_.log(6, "front door detail");
  log_.log(1, "error");
  // The file keeps to level 1 while memory also takes level 4; level 6 reaches neither.
  EXPECT_EQ(lines(), std::vector<std::string>{prefix("142305", 1) + "error"});
  EXPECT_EQ(log_.takeMemoryLog().str(),
            prefix("142305", 4) + "verbose\n" + prefix("142305", 1) + "error\n");
}

TEST_F(LogTest, MemoryKeepsStartupPartAndCutsTheMiddle) {
  log_.setSupportForm(true);
  log_.open(false);
  std::string head;
  for (int i = 0; i < 5; ++i) {
    log_.log(1, ("start " + std::to_string(i)).c_str());
    head += prefix("142305", 1) + "start " + std::to_string(i) + "\n";
  }
  // This message ends the start-up part early, after six lines, and is itself the last line of it.
  log_.log(5, "waiting for request...");
  head += prefix("142305", 5) + "waiting for request...\n";

  log_.log(1, "shown once");
  // Taking the memory log returns the start-up part plus what followed, then forgets only the
  // latter, so the second call gives the head alone.
  EXPECT_EQ(log_.takeMemoryLog().str(), head + prefix("142305", 1) + "shown once\n");
  EXPECT_EQ(log_.takeMemoryLog().str(), head);

  // "shown once" was the first line after the start-up part. The 1000th line (here 799) makes
  // the cut: everything up to the 600th line (here 399) goes.
  std::string recent;
  for (int i = 1; i <= 801; ++i) {
    std::string text = "line " + std::to_string(i);
    log_.log(1, text.c_str());
    if (i >= 400) recent += prefix("142305", 1) + text + "\n";
  }
  EXPECT_EQ(log_.takeMemoryLog().str(), head + "<-- cut -->\n" + recent);
  EXPECT_EQ(log_.takeMemoryLog().str(), head);
}

// Without the waiting message the limit decides: l0 to l199 are kept for good, and l200 is
// returned once.
TEST_F(LogTest, StartupPartEndsAfterTwoHundredLines) {
  log_.setSupportForm(true);
  log_.open(false);
  std::string head;
  for (int i = 0; i < 201; ++i) {
    std::string text = "l" + std::to_string(i);
    log_.log(1, text.c_str());
    if (i < 200) head += prefix("142305", 1) + text + "\n";
  }
  EXPECT_EQ(log_.takeMemoryLog().str(), head + prefix("142305", 1) + "l200\n");
  EXPECT_EQ(log_.takeMemoryLog().str(), head);
}

TEST_F(LogTest, LogErrorMarksTheMemoryCopy) {
  log_.open(false);
  log_.logError("burn failed");
  EXPECT_EQ(lines(), std::vector<std::string>{prefix("142305", 1) + "burn failed"});
  // The support form is off, so memory holds the mark without the message text.
  EXPECT_EQ(log_.takeMemoryLog().str(), "--> error\n");
}

TEST_F(LogTest, DebugTopics) {
  struct Case {
    int level;
    const char* topics;
    const char* topic;
    bool logged;
  };
  // A topic matches as a case-sensitive substring of the topic list: "POST2" enables "POST",
  // "post" does not. At level 9 the topic is logged with an empty list, at level 8 it is not.
  const Case cases[] = {
      {3, "POST2", "POST", true}, {3, "HTTPRequest", "POST", false},
      {3, "post", "POST", false}, {8, "", "threads", false},
      {9, "", "threads", true},   {3, "x Process::start y", "Process", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.topics) + " / " + c.topic);
    // Removes the previous case's file, so the lines read below belong to this case alone.
    fs::remove(logPath());
    Log log;
    log.setLogDir(dir_.c_str());
    log.setLevel(c.level);
    log.setDebugTopics(c.topics);
    log.setClock([this] { return now_; });
    log.open(false);
    EXPECT_EQ(log.debugEnabled(c.topic), c.logged);
    log.debug(c.topic, "value %d", 42);
    log.debug(c.topic, String("prepared"));
    std::vector<std::string> expected;
    if (c.logged) {
      expected = {prefix("142305", c.level) + c.topic + " value 42",
                  prefix("142305", c.level) + c.topic + " prepared"};
    }
    EXPECT_EQ(lines(), expected);
  }
}

TEST_F(LogTest, FormattedMessagesAreCutAndLevelled) {
  log_.setLevel(4);
  log_.open(false);
  std::string longText(2000, 'x');
  log_.logRequestf("%s", longText.c_str());
  log_.logVerbosef("verbose %02d", 7);
  ASSERT_EQ(lines().size(), 2u);
  // Of the 2000 characters 1023 remain. The request form logs at level 3 and the verbose form at
  // level 4, so level 4 lets both through.
  EXPECT_EQ(lines()[0], prefix("142305", 3) + std::string(1023, 'x'));
  EXPECT_EQ(lines()[1], prefix("142305", 4) + "verbose 07");
}

TEST_F(LogTest, ReopenOnRequestAfterOutsideRotation) {
  log_.open(false);
  log_.log(1, "first");
  EXPECT_FALSE(log_.reopenIfRequested());
  // The log still holds the renamed file open, so its notice about the reopening lands in the old
  // file and only "second" in the new one.
  fs::rename(logPath(), dir_ + "/old");
  Log::requestReopen();
  EXPECT_TRUE(log_.reopenIfRequested());
  // The request is used up by the first call that finds it, so none is left over for a later test.
  EXPECT_FALSE(log_.reopenIfRequested());
  log_.log(1, "second");
  EXPECT_EQ(readFile(dir_ + "/old"), prefix("142305", 1) + "first\n" + prefix("142305", 1) +
                                         "sigHupHandler: reopening the log file\n");
  EXPECT_EQ(lines(), std::vector<std::string>{prefix("142305", 1) + "second"});
}

TEST_F(LogTest, ReopenRecoversFromAFailedOpen) {
  log_.setLogDir((dir_ + "/missing").c_str());
  log_.open(false);
  log_.log(1, "lost");
  fs::create_directory(dir_ + "/missing");
  log_.reopen();
  log_.log(1, "kept");
  // A message logged while no file was open is lost for good; the reopen does not bring it back.
  EXPECT_EQ(readFile(dir_ + "/missing/log"), prefix("142305", 1) + "kept\n");
}

// Unlike after a failed open, a log that was never opened must stay closed here and create no
// file.
TEST_F(LogTest, ReopenBeforeOpenDoesNothing) {
  log_.reopen();
  log_.log(1, "dropped");
  EXPECT_FALSE(fs::exists(logPath()));
}

TEST_F(LogTest, MessageFromInsideTheLogIsDropped) {
  log_.open(false);
  // The clock runs under the log's lock; a message it raises must not deadlock.
  log_.setClock([this] {
    log_.log(1, "from inside");
    return now_;
  });
  log_.log(1, "outside");
  EXPECT_EQ(lines(), std::vector<std::string>{prefix("142305", 1) + "outside"});
}

// The process's one log, opened on a file in a new directory; closeInstanceLog leaves it without a
// file again, as the other tests expect it.
std::string openInstanceLog() {
  // Callers must check for the empty string, which means no directory was made and the log was
  // left as it was.
  char pattern[] = "/tmp/vzlogXXXXXX";
  if (mkdtemp(pattern) == nullptr) return std::string();
  Log::instance().setLogDir(pattern);
  Log::instance().open(false);
  return pattern;
}

void closeInstanceLog(const std::string& dir) {
  Log::instance().setLogDir((dir + "/gone").c_str());
  Log::instance().open(false);  // fails: the log is left without a file
}

TEST(LogInstanceTest, StringBufferReportsGoToTheLog) {
  std::string dir = openInstanceLog();
  ASSERT_FALSE(dir.empty());
  Log::registerStringReports();
  // The next report comes once more buffers exist than ever before; earlier tests may have made
  // many.
  std::string text;
  {
    std::vector<String> many;
    // Grows by 10000 strings at a time until a report appears; the upper bound ends the loop if
    // none ever does.
    while (text.empty() && many.size() < 4000000) {
      many.resize(many.size() + 10000);
      text = readFile(dir + "/log");
    }
  }
  // The reporter is removed while the log still has its file, before the instance is detached.
  StringBuffer::setReporter(nullptr);
  closeInstanceLog(dir);
  EXPECT_NE(text.find(" L1 StringBuffer: no = "), std::string::npos) << text;
  EXPECT_NE(text.find(" existing = "), std::string::npos) << text;
  fs::remove_all(dir);
}

// What a fatal signal's handler writes follows the log file through a reopen, looks like any other
// level 1 line, and never goes to standard output.
TEST(LogInstanceTest, LinesFromASignalHandlerFollowTheLogFile) {
  std::string dir = openInstanceLog();
  ASSERT_FALSE(dir.empty());
  Log& log = Log::instance();
  Log::writeFromSignal("first\n");
  fs::rename(dir + "/log", dir + "/old");
  log.reopen();
  Log::writeFromSignal("second\n");
  // From here ordinary messages would go to standard output, which is what makes the third write a
  // real test.
  log.open(true);
  testing::internal::CaptureStdout();
  Log::writeFromSignal("third\n");
  std::string standardOutput = testing::internal::GetCapturedStdout();
  closeInstanceLog(dir);
  // The instance runs on the real clock, so only the shape can be checked. The match covers the
  // whole file, so each must hold exactly one line, and "third" may not appear in the current one
  // either.
  std::regex line("[0-2][0-9][0-5][0-9][0-6][0-9] T[0-9]{5} L1 (first|second)\n");
  std::string old = readFile(dir + "/old");
  std::string current = readFile(dir + "/log");
  EXPECT_TRUE(std::regex_match(old, line)) << old;
  EXPECT_NE(old.find("first"), std::string::npos) << old;
  EXPECT_TRUE(std::regex_match(current, line)) << current;
  EXPECT_NE(current.find("second"), std::string::npos) << current;
  EXPECT_EQ(standardOutput, "");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vz
