/*
 * Appends one line per finished burn to two text logs, mails the failures and adds a row to the
 * in-process session history. logSession works through these in order: the start of the sessions
 * line, the writer's medium record, the rest of that line, the mail, the history row, the CDinfos
 * line. The medium record supplies the amount written, which both the sessions line and the
 * history row use. recordSession wraps this in the statistics mutex and turns an Exception into a
 * log entry.
 */
#include "writing/Statistics.h"

#include <fcntl.h>

#include <cstdio>
#include <optional>

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Mail.h"
#include "core/SessionHistory.h"
#include "core/StatisticsText.h"
#include "core/format.h"
#include "writing/JobConnection.h"
#include "writing/Writer.h"

namespace vz {

namespace {

// Blanks separate the fields of a log line, so blanks inside a value become underscores to keep it
// one field.
String underscored(const String& text) { return text.replace(' ', '_'); }

using File = UniqueFile;

// A statistics file of logDir opened for appending; a link planted at its name is not followed.
File append(const String& logDir, const char* name) {
  // O_APPEND puts each write at the end of the file, and 0644 takes effect only when the file is
  // created.
  UniqueFd fd = openBelow(logDir, name, O_WRONLY | O_CREAT | O_APPEND, 0644);
  // The stream takes over the descriptor only when fdopen succeeds; until then the UniqueFd keeps
  // it and closes it on failure.
  File file(fd ? fdopen(fd.get(), "a") : nullptr);
  if (file) fd.release();
  return file;
}

// What was written, in KB: (current - remaining) sectors of sectorSize bytes.
int64_t writtenKB(const MediumInfo& m) {
  // A remaining count at or above the current one gives 0 instead of a negative amount.
  if (m.blocksCurrent <= m.blocksRemaining) return 0;
  // sectorSize / 512 counts half kilobytes and is cut to a whole number: 2048 and 2352 both give
  // 4, so 1000 written sectors make 2000 KB.
  return static_cast<int64_t>(m.blocksCurrent - m.blocksRemaining) * (m.sectorSize / 512) / 2;
}

}  // namespace

void logSession(JobConnection& connection, const String& kind, const String& result,
                time_t burnStart) {
  const Settings& settings = connection.settings();
  String logDir = settings.getActiveValue("logDir");
  bool projectInfo = settings.getActiveBoolean("askForProjectInfo");
  const Options& o = connection.options();
  time_t now = time(nullptr);
  String user = connection.userName();

  File sessions = append(logDir, "sessions");
  if (sessions) {
    std::fprintf(sessions.get(), "%s %-20s ", timeText(now).bytes(), user.bytes());
    std::fprintf(sessions.get(), "%s ",
                 durationText(burnStart - connection.sessionOpenTime()).bytes());
    std::fflush(sessions.get());
  }
  // The medium record is reached through the thread's own writer, so the job must still hold it
  // here.
  Writer w = Writer::current();
  int64_t kb = writtenKB(w.medium());
  if (sessions) {
    String rest =
        String::seed + static_cast<long long>(kb * 1024) + " " + kind + " " + underscored(result);
    if (projectInfo) {
      for (const String* text :
           {&o.projectFrom, &o.projectTo, &o.projectLabel, &o.projectContents}) {
        rest += " " + underscored(*text);
      }
    }
    std::fprintf(sessions.get(), "%s %s\n", durationText(now - w.status().started()).bytes(),
                 rest.bytes());
    // Closing the stream writes the line out before the mail is attempted, so a slow mail does not
    // hold it back.
    sessions.reset();
  }

  const std::optional<String>& address = settings.eMailOnError();
  if (!result.equalsIgnoreCase("OK") && address && !address->isEmpty()) {
    String body =
        timeText(connection.connectionStart()) + " " + user + " " + kind + " " + result + "\n";
    if (!sendMail(*address, "CD-Writer-Error", body)) {
      log(1, "mail to " + *address + " failed");
    }
  }

  String stamp = timeText(now);
  SessionRecord record;
  // Takes the first eight characters as the date, skips the separator at index 8 and uses the rest
  // as the time; both depend on the layout timeText produces.
  record.date = stamp.substring(0, 8);
  record.time = stamp.substring(9);
  record.user = user + "@" + connection.peerName();
  record.kilobytes = kb;
  record.result = result;
  record.projectInfo = {o.projectFrom, o.projectTo, o.projectLabel, o.projectContents};
  SessionHistory::instance().addSession(record);

  if (File infos = append(logDir, "CDinfos")) {
    const MediumInfo& m = w.medium();
    std::fprintf(infos.get(), "%-4d %4d %4d %14s %2s %6d %6d %6d %2d %s\n", m.manufacturerIndex, -1,
                 -1, "unknown", m.erasable ? "RW" : "R", m.blocksTotal, m.blocksCurrent,
                 m.blocksRemaining, m.writeSpeed, underscored(result).bytes());
  }
}

void recordSession(JobConnection& connection, const String& kind, const String& result,
                   time_t burnStart) {
  // The lock lives inside the try block, so it is already released when the handler logs.
  try {
    std::lock_guard<std::mutex> lock(statisticsMutex());
    logSession(connection, kind, result, burnStart);
  } catch (const Exception& e) {
    log(1, "logSession: " + e.getMessage());
  }
}

}  // namespace vz
