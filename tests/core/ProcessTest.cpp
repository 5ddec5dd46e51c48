/*
 * Runs the child-process wrapper and its line reader against real pipes and system programs,
 * checking how output is cut into lines, how arguments build up, what the result codes mean, and
 * what a child inherits, logs or is told. Most tests take the same path: construct with a program,
 * add arguments, start, read lines until null, then ask for the result. The allLines helpers do
 * the reading for a bare reader or a process. The log fixture points the process-wide log at a
 * fresh temporary directory and detaches it again, so its tests can compare whole log lines.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"

namespace vz {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A file that cannot be opened reads as an empty string, so a missing log or trace shows up as a
// failed comparison.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// mkdtemp fills in the X characters in place, which is why the pattern is a writable array. An
// empty result means failure, and the caller has to check for it.
std::string makeTempDir() {
  char pattern[] = "/tmp/vzprocXXXXXX";
  if (mkdtemp(pattern) == nullptr) return "";
  return pattern;
}

// Every line a reader gives until the end.
std::vector<std::string> allLines(LineReader& reader) {
  // A time-out of 0 waits without limit, so this returns only after the write end of the
  // descriptor has been closed.
  std::vector<std::string> lines;
  while (const char* line = reader.readLine(0)) lines.push_back(line);
  return lines;
}

// The same for a started process. With a time-out above 0, a silent child ends the loop by an
// exception instead of a result.
std::vector<std::string> allLines(Process& p, int timeoutSeconds = 0) {
  std::vector<std::string> lines;
  while (const char* line = p.readLine(timeoutSeconds)) lines.push_back(line);
  return lines;
}

// Owns both ends of a pipe. reader() only lends its descriptor, so a reader built on it must not
// outlive the Pipe.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(pipe(fds_), 0); }
  ~Pipe() {
    closeWriter();
    close(fds_[0]);
  }
  int reader() const { return fds_[0]; }
  // The bytes go out in one call before anybody may be reading, so the input has to fit in the
  // pipe's buffer or the test blocks here.
  void write(const std::string& bytes) {
    ASSERT_EQ(::write(fds_[1], bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // Setting the descriptor to -1 lets the destructor call this again without closing a number that
  // may since belong to something else.
  void closeWriter() {
    if (fds_[1] >= 0) close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineReaderTest, TerminatorsAndBackspaces) {
  struct Case {
    std::string input;
    std::vector<std::string> lines;
  };
  // A backspace hands out the line so far and then shortens what is carried on. For "abc\b\bX" the
  // reader gives "abc", cuts the carried text to "a" and ends with "aX". Programs that redraw a
  // percentage thus yield one line per value. In the last case 3999 carried bytes plus 200 new
  // ones pass 4096, so only the new ones remain.
  const Case cases[] = {
      {"a\r\nb\n", {"a", "b"}},
      {"abc\b\bX\n", {"abc", "aX"}},
      {"x\ry\rz", {"x", "y", "z"}},
      {"ends without terminator", {"ends without terminator"}},
      {"\b\bz\n", {"", "z"}},  // backspaces never remove below an empty line
      {"12%\b\b\b13%\b\b\b14%\n", {"12%", "13%", "14%"}},
      {"a\n\nb\n\n\nc", {"a", "b", "", "c"}},  // a line feed right after a terminator goes with it
      {"", {}},
      {std::string(5000, 'x'), {std::string(4096, 'x'), std::string(904, 'x')}},
      // A carried line that would pass the buffer starts again with the new piece.
      {std::string(4000, 'x') + "\b" + std::string(200, 'y') + "\n",
       {std::string(4000, 'x'), std::string(200, 'y')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    Pipe pipe;
    pipe.write(c.input);
    // Without this the reader would wait for ever after the last line, since an unterminated line
    // and the end both depend on the write end being closed.
    pipe.closeWriter();
    LineReader reader(pipe.reader());
    EXPECT_EQ(allLines(reader), c.lines);
    // The end is lasting: asking again gives null again.
    EXPECT_EQ(reader.readLine(0), nullptr);
  }
}

TEST(LineReaderTest, JoinsPiecesThatArriveApart) {
  Pipe pipe;
  LineReader reader(pipe.reader());
  EXPECT_FALSE(reader.lineReady());
  // The first call has to hold on to "ab" over the pause and return only when the line feed after
  // "c" arrives.
  std::thread writer([&pipe] {
    pipe.write("ab");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    pipe.write("c\nd\ne");
    pipe.closeWriter();
  });
  EXPECT_STREQ(reader.readLine(0), "abc");
  writer.join();
  // "c\nd\ne" came in one write, so "d" is already complete in the buffer when "abc" has been
  // handed out.
  EXPECT_TRUE(reader.lineReady());
  EXPECT_STREQ(reader.readLine(0), "d");
  // "e" has no terminator and does not count as ready, although the writer is closed. Only a read
  // that meets the end gives it out.
  EXPECT_FALSE(reader.lineReady());
  EXPECT_STREQ(reader.readLine(5000), "e");
  EXPECT_EQ(reader.readLine(5000), nullptr);
}

TEST(LineReaderTest, SilenceThrowsTimeoutOnlyWithATimeOut) {
  Pipe pipe;
  LineReader reader(pipe.reader());
  pipe.write("partial");
  auto begin = Clock::now();
  try {
    // The limit is in milliseconds here. "partial" is already waiting, but bytes without a
    // terminator do not make a line.
    reader.readLine(150);
    FAIL() << "no timeout";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "timeout");
    EXPECT_EQ(e.kind(), ErrorKind::Timeout);
  }
  // Slightly less than the 150 asked for, to leave room for rounding in the wait.
  EXPECT_GE(Clock::now() - begin, std::chrono::milliseconds(140));
  // The bytes read before the time-out are kept; a wait without limit gets the rest.
  std::thread writer([&pipe] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    pipe.write(" line\n");
  });
  EXPECT_STREQ(reader.readLine(0), "partial line");
  writer.join();
}

TEST(ProcessTest, ArgumentLimits) {
  Process p("/bin/true");
  // The program itself is entry 0, so the count returned is one ahead: argument 254 gives 255, the
  // most that fit.
  for (int i = 1; i <= 254; ++i) EXPECT_EQ(p.addArg("%d", i), i + 1);
  try {
    p.addArg("%s", "one too many");
    FAIL() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage(), "Process::addArg: to many args");
  }
  // The overload without a format obeys the same limit, and the refused arguments leave the count
  // and the process usable.
  EXPECT_THROW(p.addArg(String("also too many")), Exception);
  EXPECT_EQ(p.getArgCount(), 255);
  EXPECT_EQ(p.getArg(254), "254");
  EXPECT_EQ(p.run(), 0);

  Process q("/bin/echo");
  std::string longArg(2000, 'a');
  q.addArg("%s", longArg.c_str());
  // A formatted argument is cut to 1023 characters without an error.
  EXPECT_EQ(q.getArg(1), std::string(1023, 'a'));
}

TEST(ProcessTest, AddArgsSplitsAtBlanksAndTabs) {
  Process p("/bin/echo");
  // A run of blanks and tabs separates only once, and those at either end add no empty argument.
  // The text is no format: "%d" has to reach the program as it stands.
  p.addArgs("  -v\t\t-dao   gracetime=%d\t");
  ASSERT_EQ(p.getArgCount(), 4);
  EXPECT_EQ(p.getArg(1), "-v");
  EXPECT_EQ(p.getArg(2), "-dao");
  EXPECT_EQ(p.getArg(3), "gracetime=%d");
  p.start();
  EXPECT_EQ(allLines(p), std::vector<std::string>{"-v -dao gracetime=%d"});
  EXPECT_EQ(p.getResult(), 0);
}

TEST(ProcessTest, ACommandLineGivesProgramAndLeadingArguments) {
  struct Case {
    const char* commandLine;
    std::vector<std::string> entries;  // program first
  };
  const Case cases[] = {
      {"/bin/echo", {"/bin/echo", "last"}},
      {"  /bin/echo  -n\tlead  ", {"/bin/echo", "-n", "lead", "last"}},
      {"\t/bin/echo\t", {"/bin/echo", "last"}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<Process> p = Process::fromCommandLine(c.commandLine);
    p->addArg(String("last"));
    // Fatal on a mismatch, because the loop below asks for an argument at each expected index.
    ASSERT_EQ(p->getArgCount(), static_cast<int>(c.entries.size())) << c.commandLine;
    for (size_t i = 0; i < c.entries.size(); i++) {
      EXPECT_EQ(p->getArg(static_cast<int>(i)), c.entries[i]) << c.commandLine;
    }
  }
  // The leading arguments reach the program before the appended ones.
  std::unique_ptr<Process> p = Process::fromCommandLine("/bin/echo first");
  p->addArg(String("second"));
  p->start();
  EXPECT_EQ(allLines(*p), std::vector<std::string>{"first second"});
  EXPECT_EQ(p->getResult(), 0);
}

TEST(ProcessTest, Results) {
  struct Case {
    std::vector<std::string> argv;
    const char* workDir;
    int result;
  };
  // A normal end gives the exit status itself. 128 means the program could not be started, 129
  // that the working directory could not be entered. A child ended by a signal gives 1000 plus its
  // number, so SIGTERM (15) becomes 1015 and SIGKILL (9) becomes 1009.
  const Case cases[] = {
      {{"/bin/sh", "-c", "exit 3"}, nullptr, 3},
      {{"true"}, nullptr, 0},  // looked up in PATH
      {{"/nonexistent/program"}, nullptr, 128},
      {{"no-such-program-anywhere"}, nullptr, 128},
      {{"/bin/true"}, "/nonexistent/dir", 129},
      {{"/bin/sh", "-c", "kill -TERM $$"}, nullptr, 1015},
      {{"/bin/sh", "-c", "kill -KILL $$"}, nullptr, 1009},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    Process p(c.argv[0].c_str());
    for (size_t i = 1; i < c.argv.size(); ++i) p.addArg(String(c.argv[i]));
    p.start(c.workDir);
    // A failed start must not show as output either; it is told through the result alone.
    EXPECT_EQ(allLines(p), std::vector<std::string>{});
    EXPECT_EQ(p.getResult(), c.result);
    EXPECT_EQ(p.getResult(), c.result);  // the second call does not wait again
  }
  // Without a start there is no child to wait for or signal, and both calls answer -1.
  Process never("/bin/true");
  EXPECT_EQ(never.getResult(), -1);
  EXPECT_EQ(never.terminate(), -1);
}

TEST(ProcessTest, ReadsOutputLinesInWorkDir) {
  Process p("/bin/sh");
  p.addArg(String("-c"));
  // Standard error joins standard output by default, so "err" comes through the same lines. The
  // doubled backslashes leave the escapes for the shell's printf to turn into bytes.
  p.addArg(String("printf 'a\\r\\nb\\n'; pwd; echo err >&2"));
  p.start("/usr");
  EXPECT_EQ(allLines(p), (std::vector<std::string>{"a", "b", "/usr", "err"}));
  EXPECT_EQ(p.getResult(), 0);
}

TEST(ProcessTest, SilentChildTimesOutAndIsEnded) {
  pid_t pid;
  auto begin = Clock::now();
  {
    Process p("/bin/sleep");
    p.addArg(String("30"));
    p.start();
    // Kept outside the block, since the process object is gone when the pid is probed.
    pid = p.getPid();
    try {
      p.readLine(1);
      FAIL() << "no timeout";
    } catch (const Exception& e) {
      EXPECT_EQ(e.getMessage(), "timeout");
      EXPECT_EQ(e.kind(), ErrorKind::Timeout);
      EXPECT_EQ(e.kind(), ErrorKind::Timeout);
    }
    // 1015 shows that the child was ended by SIGTERM and collected in this one call.
    EXPECT_EQ(p.terminate(), 1015);
  }
  // Far below the 30 seconds of the sleep, so the child cannot simply have run out.
  EXPECT_LT(Clock::now() - begin, std::chrono::seconds(10));
  EXPECT_NE(kill(pid, 0), 0);  // reaped
}

TEST(ProcessTest, DestructionKillsARunningChild) {
  pid_t pid;
  {
    Process p("/bin/sleep");
    p.addArg(String("30"));
    p.start();
    pid = p.getPid();
  }
  // Signal 0 only asks whether the pid exists. An ended child that nobody collected would still
  // answer, so ESRCH proves that the destructor waited for it as well as killing it.
  EXPECT_NE(kill(pid, 0), 0);
  EXPECT_EQ(errno, ESRCH);
}

// The descriptors the program sees, as the shell lists them for itself.
std::set<std::string> childDescriptors() {
  Process p("/bin/sh");
  p.addArg(String("-c"));
  // $$ is the pid of the shell that was started. An error of ls would arrive as an output line,
  // which is why the result is checked too.
  p.addArg(String("ls /proc/$$/fd"));
  p.start();
  std::vector<std::string> lines = allLines(p);
  EXPECT_EQ(p.getResult(), 0);
  return std::set<std::string>(lines.begin(), lines.end());
}

TEST(ProcessTest, ChildInheritsOnlyItsStandardDescriptors) {
  int fd = open("/dev/null", O_RDONLY);  // without close-on-exec, as a socket of the daemon
  ASSERT_GE(fd, 0);
  // dup2 never sets close-on-exec on the copy, so 100 stays open in the child unless the start
  // closes it.
  ASSERT_EQ(dup2(fd, 100), 100);
  close(fd);
  EXPECT_EQ(childDescriptors(), (std::set<std::string>{"0", "1", "2"}));
  close(100);
}

// The log is one instance shared by the whole test program, so whatever SetUp changes has to be
// undone in TearDown or later tests would log into a removed directory.
class ProcessLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = makeTempDir();
    ASSERT_FALSE(dir_.empty());
    log().setLogDir(dir_.c_str());
    log().setLevel(5);
    log().setDebugTopics("");
    log().open(false);
  }
  void TearDown() override {
    log().setLevel(1);
    log().setDebugTopics("");
    // The directory does not exist, which is what makes the following open fail.
    log().setLogDir((dir_ + "/gone").c_str());
    log().open(false);  // fails: the log is left without a file, as before the test
    fs::remove_all(dir_);
  }
  static Log& log() { return Log::instance(); }
  // The log's lines without their time and thread prefix.
  std::vector<std::string> logLines() const {
    std::vector<std::string> lines;
    std::istringstream in(readFile(dir_ + "/log"));
    // The prefix is 14 characters long. A shorter line would make substr throw.
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(14));
    return lines;
  }
  std::string dir_;
};

TEST_F(ProcessLogTest, OutputLinesGoToTheDaemonLog) {
  Process p("/bin/echo");
  p.addArg(String("hello"));
  // Null chooses the daemon's log instead of a file.
  p.setOutputLog(nullptr);
  p.start();
  EXPECT_EQ(allLines(p), std::vector<std::string>{"hello"});
  char expected[64];
  // The pid is padded with zeros to five digits: 4321 gives "L5 S04321 hello".
  snprintf(expected, sizeof expected, "L5 S%05d hello", static_cast<int>(p.getPid()));
  EXPECT_EQ(logLines(), std::vector<std::string>{expected});
}

TEST_F(ProcessLogTest, OutputLinesGoToTheirOwnFileAboveLevelNine) {
  log().setLevel(10);
  std::string path = dir_ + "/user/out.001";
  Process p("/usr/bin/printf");
  p.addArg(String("one\\ntwo\\n"));
  // The "user" directory does not exist yet and has to be made along with the file. Lines in this
  // file carry no prefix.
  p.setOutputLog(path.c_str());
  p.run();
  EXPECT_EQ(readFile(path), "one\ntwo\n");

  Process q("/bin/echo");  // an output file that cannot be made falls back to the log
  q.addArg(String("fallback"));
  // "log" is a regular file here, so nothing can be created beneath it.
  q.setOutputLog((dir_ + "/log/cannot").c_str());
  q.run();
  bool found = false;
  for (const std::string& line : logLines()) found |= line.ends_with(" fallback");
  EXPECT_TRUE(found);
}

TEST_F(ProcessLogTest, CommandLineIsLoggedOneEntryPerLine) {
  // The lowest level that still lets the L4 lines through.
  log().setLevel(4);
  Process p("/bin/echo");
  for (int i = 1; i <= 10; ++i) p.addArg("arg %d", i);
  p.logCommandLine();
  std::vector<std::string> lines = logLines();
  // The program and its ten arguments, one line each.
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "L4 Process: \"/bin/echo\"");
  EXPECT_EQ(lines[1], "L4        1: \"arg 1\"");
  EXPECT_EQ(lines[9], "L4        9: \"arg 9\"");
  // Numbers are aligned to the right, so 10 has one blank fewer before it than 9.
  EXPECT_EQ(lines[10], "L4       10: \"arg 10\"");
}

TEST_F(ProcessLogTest, TracedChildWritesItsStepsAndDoesNotLeakTheTraceFile) {
  // This topic makes each child write its progress to a file named after its pid.
  log().setDebugTopics("Process::start");
  struct Case {
    const char* program;
    const char* steps;
  };
  // A program that starts leaves four steps, as the fifth is reached only when it could not be
  // started.
  for (const Case& c :
       {Case{"/bin/true", "1\n2\n3\n4\n"}, Case{"/nonexistent", "1\n2\n3\n4\n5\n"}}) {
    Process p(c.program);
    p.run();
    EXPECT_EQ(readFile(dir_ + "/childs/" + std::to_string(p.getPid())), c.steps);
  }
  // The topic is still on, so this child had a trace file open during its start and must not pass
  // it on.
  EXPECT_EQ(childDescriptors(), (std::set<std::string>{"0", "1", "2"}));
}

TEST_F(ProcessLogTest, CancelStopsTheChildOrLeavesACancelFile) {
  Process::setCancelDir((dir_ + "/run/cancel").c_str());
  Process p("/bin/sleep");
  p.addArg(String("30"));
  p.start();
  p.cancel();
  EXPECT_EQ(p.getResult(), 1015);
  // The signal got through, so no file was needed.
  EXPECT_FALSE(fs::exists(Process::cancelFilePath(p.getPid()).str()));

  // A child the daemon cannot signal: here one that is already gone.
  Process gone("/bin/true");
  gone.start();
  int status;
  // Collects the child behind the object's back. Its pid then names no process and the signal in
  // cancel() fails.
  ASSERT_EQ(waitpid(gone.getPid(), &status, 0), gone.getPid());
  gone.cancel();
  std::string path = dir_ + "/run/cancel/Vyncancel-" + std::to_string(gone.getPid());
  EXPECT_EQ(Process::cancelFilePath(gone.getPid()).str(), path);
  EXPECT_TRUE(fs::is_regular_file(path));
  int pid = static_cast<int>(gone.getPid());
  std::vector<std::string> lines = logLines();
  // Guards the indexes below, which count back from the end because earlier steps log as well.
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "L5 kill " + std::to_string(pid));
  EXPECT_EQ(lines[lines.size() - 2], "L5 kill " + std::to_string(pid) + " = -1");
  EXPECT_EQ(lines[lines.size() - 1], "L5 kill " + std::to_string(pid) + " No such process");
  // Once the child is collected its cancel file goes: a later child with the same pid must not
  // find it.
  gone.getResult();
  EXPECT_FALSE(fs::exists(path));
}

// A child that may run with other rights learns where its cancel file would appear, replacing
// whatever CANCELDIR its environment held; other children are told nothing.
TEST_F(ProcessLogTest, TheCancelDirectoryIsPassedOnlyWhenAsked) {
  std::string dir = dir_ + "/run/cancel";
  Process::setCancelDir(dir.c_str());
  // A child that is not told keeps its own value, even a stale one. Neither option together is
  // left out, as the outcome would then hang on the environment of the test run.
  const struct {
    bool pass;
    bool ownEnvironment;
    std::vector<std::string> lines;
  } cases[] = {
      {true, true, {"CANCELDIR=" + dir}},
      {true, false, {"CANCELDIR=" + dir}},
      {false, true, {"CANCELDIR=/stale"}},
  };
  for (const auto& c : cases) {
    Process p("/bin/sh");
    p.addArg(String("-c"));
    p.addArg(String("env | grep '^CANCELDIR='"));
    // An own environment needs a PATH, or the shell would not find env and grep.
    if (c.ownEnvironment) p.setEnvironment({"CANCELDIR=/stale", "PATH=/usr/bin:/bin"});
    if (c.pass) p.passCancelDir();
    p.start();
    EXPECT_EQ(allLines(p), c.lines) << c.pass << c.ownEnvironment;
    EXPECT_EQ(p.getResult(), 0);
  }
}

TEST(ProcessIoTest, StdinAndSeparateStderr) {
  Process p("/bin/sh");
  p.addArg(String("-c"));
  p.addArg(String("read x; echo \"err $x\" >&2; echo \"out $x\""));
  // The second argument gives the child a stdin to write to and keeps its stdout apart, so
  // readLine delivers only standard error.
  p.start(nullptr, true);
  ASSERT_GE(p.getStdinFd(), 0);
  p.waitIo();
  EXPECT_EQ(p.writeStdin("data\n", 5), 5);
  p.closeStdin();
  EXPECT_EQ(allLines(p), std::vector<std::string>{"err data"});
  EXPECT_EQ(p.getResult(), 0);
  char buffer[64] = {};
  // The nine bytes of "out data\n" wait in the pipe and can be read after the child has been
  // collected. The buffer's spare byte keeps the text terminated.
  EXPECT_EQ(p.readStdout(buffer, sizeof buffer - 1), 9);
  EXPECT_STREQ(buffer, "out data\n");
}

TEST(ProcessIoTest, OwnEnvironmentAndDiscardedStderr) {
  Process p("/bin/sh");
  p.addArg(String("-c"));
  p.addArg(String("echo \"[$ONLY] [$HOME]\"; echo noise >&2"));
  // The list replaces the inherited environment instead of adding to it, which is why HOME comes
  // out empty.
  p.setEnvironment({"ONLY=this", "PATH=/usr/bin:/bin"});
  p.discardStderr();
  p.start();
  EXPECT_EQ(allLines(p), std::vector<std::string>{"[this] []"});
  EXPECT_EQ(p.getResult(), 0);
}

TEST(ProcessIoTest, KillAndAnEndSeenWithoutWaiting) {
  Process p("/bin/sleep");
  p.addArg(String("30"));
  EXPECT_TRUE(p.hasEnded()) << "never started";
  p.start();
  EXPECT_FALSE(p.hasEnded());
  p.kill();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls with a deadline so that an end that is never noticed cannot keep this loop running for
  // ever.
  while (!p.hasEnded() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Noticing the end through hasEnded() does not use up the result.
  EXPECT_EQ(p.getResult(), 1000 + SIGKILL);
}

TEST(ProcessIoTest, ChainsTwoPrograms) {
  Process first("/usr/bin/printf");
  first.addArg(String("b\\na\\n"));
  first.start(nullptr, true);
  Process second("/usr/bin/sort");
  // The read end passes from the first process to the second. sort prints nothing before its input
  // ends, so a write end left open anywhere would hang the read below.
  second.setStdin(first.releaseStdoutFd());
  second.start();
  EXPECT_EQ(allLines(second), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(first.getResult(), 0);
  EXPECT_EQ(second.getResult(), 0);
}

}  // namespace
}  // namespace vz
