// The process-wide log. Every diagnostic of the daemon goes through the one Log object: numbered
// level lines to the file "log" in logDir (or standard output with --stdout), daily rotation into a
// dated archive, folding of identical messages into one "repeated N times" line, and, while
// supportForm is on, a bounded copy of recent lines in memory for the web pages.
//
// The log lives in core and knows nothing of the configuration: the configuration pushes the values
// it needs (level, directory, supportForm, debug topics) through the setters whenever it loads. The
// values are read afresh at every call, so a reload takes effect on the next message.
//
// A message logged from inside the log itself (a diagnostic of the string classes raised while the
// log holds its lock) is dropped rather than deadlocking.
//
// SIGHUP: the handler calls requestReopen(), which only sets a flag. An ordinary thread (the accept
// loop after every return of accept, EINTR included) calls reopenIfRequested(), which logs
// "sigHupHandler: reopening the log file" and reopens the file. The reopen therefore never runs in
// a signal handler nor on a thread that holds the log's lock.
#pragma once

#include <ctime>
#include <functional>
#include <memory>

#include "core/String.h"

namespace vz {

class Thread;

// The levels of the log. A message is written when its level is at most logLevel; while
// supportForm is on, everything up to kLogDetails also reaches the memory copy.
inline constexpr int kLogAlways = 1;    // banner, ids, signals, caught exceptions, tool results
inline constexpr int kLogSettings = 2;  // configuration reading and warnings
inline constexpr int kLogRequests = 3;  // client requests
inline constexpr int kLogVerbose = 4;   // connections accepted and other verbose lines
inline constexpr int kLogDetails = 5;   // details and sub-process output
inline constexpr int kLogHttp = 6;      // front-door details of the web connections
// From this logLevel on every debug topic is on and sub-process output files are kept.
inline constexpr int kLogDebugAll = 9;

class Log {
 public:
  using Clock = std::function<time_t()>;

  Log();
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // The one object of the process. It is never destroyed, so threads and static destructors that
  // log while the process exits find it intact.
  static Log& instance();

  void log(int level, const String& text);
  // printf into at most 1023 characters, logged at kLogRequests or kLogVerbose.
  void logRequestf(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void logVerbosef(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // Logged at the current level when logLevel is kLogDebugAll or more or the debug setting contains
  // topic (an exact, case-sensitive substring test: "POST" is on when the setting holds "POST2").
  // Nothing is formatted when the topic is off.
  void debug(const char* topic, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void debug(const char* topic, const String& text);
  bool debugEnabled(const char* topic) const;
  // kLogAlways, then the marker line "--> error" in the memory copy.
  void logError(const String& text);
  // The memory copy; what follows the start-up part is dropped.
  String takeMemoryLog();

  // Attaches standard output, or the file "log" in logDir opened for appending. A file that cannot
  // be opened leaves the log without a file: messages are dropped until a reopen succeeds.
  void open(bool toStdout);
  // Closes and opens the log file again with the current logDir; nothing when the log was never
  // opened or writes to standard output. Must not be called on a thread that is inside log().
  void reopen();
  // Async-signal-safe: only sets a flag, for the SIGHUP handler.
  static void requestReopen() noexcept;
  // For the handler of a fatal signal: appends "HHMMSS Tnnnnn L1 " and line (which ends in a line
  // feed) to the log file in one write, with async-signal-safe calls only, so the reason for the
  // end is in the file whatever lock the crashed thread held. Nothing while the log writes to
  // standard output or has never had a file.
  static void writeFromSignal(const char* line) noexcept;
  // On an ordinary thread: when a reopen was requested, logs "sigHupHandler: reopening the log
  // file" at kLogAlways and reopens. Returns whether it did.
  bool reopenIfRequested();
  // Hands the StringBuffer count reports to this log (kLogAlways). Called by main once the
  // configuration is loaded; no report is written before.
  static void registerStringReports();

  // Settings, pushed by the configuration at every load.
  void setLevel(int level);
  int getLevel() const;
  void setLogDir(const String& dir);
  String getLogDir() const;
  void setSupportForm(bool on);
  bool getSupportForm() const;
  void setDebugTopics(const String& topics);
  // The text of the debug setting as pushed; some callers test it for their own markers.
  String getDebugTopics() const;
  // Time source for line stamps and rotation; tests inject their own. An empty clock restores the
  // system clock.
  void setClock(Clock clock);

  struct Impl;

 private:
  const std::unique_ptr<Impl> impl_;
};

// Shorthands for the one log.
inline void log(int level, const String& text) { Log::instance().log(level, text); }

}  // namespace vz
