// The runner of every outside program. A Process builds an argument vector, starts the program
// with fork and execvp (never through a shell) with its standard input, output and error on
// pipes, hands back the child's output one line at a time with an optional time-out, and collects
// the exit result. Subclasses that parse a tool's output override readLine and call the base.
//
// A Process belongs to the thread that made it and is never shared. Destroying a Process whose
// child still runs kills the child with SIGKILL and collects it.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/Files.h"
#include "core/String.h"
#include "core/UniqueFd.h"

namespace vz {

// Splits a child's output into lines. Line feed, carriage return and backspace end a line; a line
// feed right after a line feed or carriage return is taken with it, so "\r\n" is one terminator.
// After a backspace the line returned is the text before it, and the text with one character
// removed per backspace is carried into the next line, so progress counters that a tool redraws
// with backspaces come out as one line per state. A full input buffer without a terminator counts
// as one line.
class LineReader {
 public:
  static constexpr int kBufferSize = 4096;

  // Reads from fd, which stays owned by the caller.
  explicit LineReader(int fd);
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line, or nullptr at the end of the output. A time-out of 0 or less waits without
  // limit; with a positive one, when no complete line is buffered and nothing arrives within that
  // many milliseconds, throws Exception "timeout". The text stays valid until the next call.
  const char* readLine(long timeoutMillis);
  // True when a complete line is buffered, so that readLine will not block.
  bool lineReady() const;

 private:
  // Index of the first terminator at or after from, or -1.
  int findTerminator(int from) const;

  int fd_;
  int filled_ = 0;
  bool endSeen_ = false;
  int scanned_ = 0;
  std::array<char, kBufferSize> input_;
  // Text carried over from backspace editing. When it and the next piece together would pass
  // kBufferSize, the carried text is dropped and the line starts with the new piece.
  std::string pending_;
  std::string line_;
};

class Process {
 public:
  static constexpr int kMaxEntries = 256;  // the program, at most 254 arguments, the end mark
  static constexpr int kArgumentLimit = 1024;

  // program: a path, or a name looked up in PATH when the child starts.
  explicit Process(const String& program);
  // A program given as a setting value: the text split at blanks and tabs gives the program and
  // its leading arguments; addArg appends after them.
  static std::unique_ptr<Process> fromCommandLine(const String& commandLine);
  virtual ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Formats one argument with printf rules, cut to 1023 characters. Returns the new number of
  // entries, program included. Throws Exception "Process::addArg: to many args" when the list
  // already holds the program and 254 arguments.
  int addArg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Adds the text as it stands, as one argument.
  int addArg(const String& argument);
  // Splits at blanks and tabs and adds every non-empty piece literally.
  void addArgs(const String& text);
  // An open descriptor that becomes the child's standard input (for example what
  // releaseStdoutFd of another Process gave); this object owns it from now on and start() closes
  // it in the parent.
  void setStdin(int fd);
  // With a path and a log level above 9, each line read is copied to that file; otherwise (no
  // path, a lower level, or a file that cannot be opened) to the daemon log at level 5.
  void setOutputLog(const char* path);
  // The child's whole environment, each entry "NAME=value"; without a call it inherits the
  // daemon's.
  void setEnvironment(std::vector<std::string> environment);
  // The child's standard error goes to /dev/null instead of the output pipe.
  void discardStderr() { discardStderr_ = true; }
  // For a program that may run with other rights, out of reach of cancel()'s signal: its
  // environment names the cancel directory in CANCELDIR, so it can watch for its cancel file, and
  // a file left there for its pid by an earlier child is removed before it runs.
  void passCancelDir() { passCancelDir_ = true; }
  void logCommandLine() const;

  // Starts the child. workDir may be null. With separateStderr the lines are read from standard
  // error and standard output is left for readStdout. Throws "outPipe failed", "inPipe failed",
  // "errPipe failed" or "fork failed"; a program that cannot be run gives result 128 and a work
  // directory that cannot be entered 129.
  void start(const char* workDir = nullptr, bool separateStderr = false);
  // The next line of the child's output, or nullptr at its end; a time-out of 0 or less waits
  // without limit, a positive one throws Exception "timeout" after that many seconds of silence.
  virtual const char* readLine(int timeoutSeconds);
  bool lineReady() const;
  // start(), read every line, getResult().
  int run();
  // Waits once for the child: the exit code 0..255, 1000 + signal number when a signal ended it,
  // 257 when it stopped, 256 when waiting failed, -1 when it never started.
  int getResult();
  // SIGTERM to a running child, then getResult().
  int terminate();
  // SIGKILL to a running child; does not wait.
  void kill();
  // True when the child has ended (its result is then collected) or never started; never
  // blocks.
  bool hasEnded();
  // For a child that may run with other rights: SIGTERM, and when that fails the empty file
  // "Vyncancel-" + pid in the cancel directory, which the privileged helper watches. Does not
  // wait. The file is removed again once the child's result is collected.
  void cancel();
  void closeStdin();
  // Non-blocking; returns what write/read returned.
  ssize_t writeStdin(const void* data, size_t length);
  ssize_t readStdout(void* buffer, size_t length);
  // Blocks until standard output is readable or standard input writable.
  void waitIo();
  int getStdoutFd() const { return stdoutRead_.get(); }
  // Hands the read end of standard output to the caller (for setStdin of the next program in a
  // chain); this object no longer closes it.
  int releaseStdoutFd();
  int getStderrFd() const { return stderrRead_.get(); }
  int getStdinFd() const { return stdinWrite_.get(); }
  pid_t getPid() const { return pid_; }
  const std::string& getProgram() const { return args_.front(); }
  int getArgCount() const { return static_cast<int>(args_.size()); }
  const std::string& getArg(int i) const { return args_.at(i); }

  // The directory of the cancel files, pushed by the configuration: a directory the daemon owns
  // and the privileged helper reads. Created with mode 700 when missing.
  static void setCancelDir(const String& dir);
  static String getCancelDir();
  // The path of the cancel file of a child.
  static String cancelFilePath(pid_t pid);

 private:
  void copyToOutputLog(const char* line);
  // Called once the result is known: removes the cancel file this object wrote.
  void collected();

  std::vector<std::string> args_;
  std::optional<std::vector<std::string>> environment_;
  bool discardStderr_ = false;
  bool passCancelDir_ = false;
  bool cancelFileWritten_ = false;
  pid_t pid_ = -1;
  int result_ = -1;
  // The pipes, by end; the read end of standard input may instead be a descriptor from setStdin.
  UniqueFd stdinRead_, stdinWrite_;
  UniqueFd stdoutRead_, stdoutWrite_;
  UniqueFd stderrRead_, stderrWrite_;
  std::unique_ptr<LineReader> reader_;
  enum class OutputLog { kNone, kDaemonLog, kFile };
  OutputLog outputLog_ = OutputLog::kNone;
  UniqueFile outputFile_;
};

// Writes all of text to the child's standard input, waiting while the pipe is full; stops early
// when the child no longer reads.
void writeAllToChild(Process& process, const String& text);

}  // namespace vz
