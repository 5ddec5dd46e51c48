// What the user sees of a running command. Server lines are parsed once (ServerLine) and shown in
// one of three forms: on a terminal a block of live lines, one per writer, redrawn in place with
// the messages printed above it; without a terminal plain lines when something changes; with
// --json one JSON object per event on standard output. Errors always go to standard error.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace vz::client {

// One line from the server taken apart. kind is "OK", "ERR", "INFO", "HINT", the tool name of an
// output line ("CDRECORD", "MKISOFS", "Ziruruzuv"), "code" for a numbered reply, or "other".
struct ServerLine {
  int writer = 0;  // from a "W<n> " prefix (counted from 1); 0 without one
  std::string kind;
  int code = 0;
  std::string text;
};

ServerLine parseServerLine(const std::string& line);

// Text as a JSON string literal; bytes that are not UTF-8 are written as \u00XX of the byte.
std::string jsonString(const std::string& text);

class Display {
 public:
  enum class Mode { kTerminal, kPlain, kJson };

  Display(Mode mode, FILE* out, FILE* err);
  ~Display();
  Mode mode() const { return mode_; }

  // A line from the server during a command.
  void serverLine(const ServerLine& line);
  // A notice of the client's own (first contact, skipped files, ...): stderr, or a JSON event.
  void notice(const std::string& text);
  // An error to report: always on standard error (and as a JSON event).
  void error(const std::string& text);
  // Upload progress: files and bytes done of the total, and the file being sent.
  void upload(long filesDone, long filesTotal, long long bytesDone, long long bytesTotal,
              const std::string& current);
  // A client event in JSON mode with extra fields already written as JSON ("\"a\":1,...").
  void event(const std::string& name, const std::string& fields);
  // Output of a result the user asked for (info, sessions, ...): standard output as it is.
  void result(const std::string& text);
  // Ends the live block, so later output starts on a fresh line.
  void finish();
  // How the state after the server's "cdrecord started" or "growisofs started" is shown:
  // "writing" unless the job reads or blanks a disc (the server sends the same hints for those).
  void setWorkName(std::string name) { workName_ = std::move(name); }

 private:
  struct Writer {
    std::string state = "waiting";
    double percent = -1;
    int mbDone = -1, mbTotal = -1;
    double speed = 0;
    std::chrono::steady_clock::time_point firstTime;
    int firstMb = -1;
    std::string extra;
  };

  void hint(Writer& w, const std::string& text);
  std::string render(int index, const Writer& w) const;
  void redraw();
  void printAbove(FILE* stream, const std::string& text);
  void plainState(int index, const Writer& w);

  Mode mode_;
  FILE* out_;
  FILE* err_;
  std::map<int, Writer> writers_;
  std::map<int, std::string> table_;  // writer status lines (code 199) while waiting
  std::map<int, std::string> lastPlain_;
  std::string uploadLine_;
  std::string workName_ = "writing";
  int drawn_ = 0;
  bool finished_ = false;  // the live block is over; later output goes below it
  std::chrono::steady_clock::time_point lastDraw_;
};

}  // namespace vz::client
