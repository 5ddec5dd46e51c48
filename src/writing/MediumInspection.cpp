/*
 * Runs cdrecord, the verifier and a rescan helper on a drive and turns their output into yes/no
 * answers, fields of the writer's MediumInfo, or tray movements. Most operations take the calling
 * thread's writer, build a process for its device, read the output to its end and then collect the
 * result. The steps build on each other: readISOHeader needs the session start that msinfo stored,
 * isMediumOK needs the blank state from the connection's readTOC, and noDisc goes through
 * rescanScsi and eject when the drive is missing. The eject count is the one piece of state shared
 * between threads here.
 */
#include "writing/MediumInspection.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "config/ItemNames.h"
#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/format.h"
#include "writing/Cdrecord.h"
#include "writing/JobConnection.h"
#include "writing/MediumOutput.h"
#include "writing/Writer.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

// Atomic because burns on several Worker threads may eject at the same moment. Only eject() adds
// to it; ejectSource() leaves it alone.
std::atomic<int> ejects{0};

// The digits logged under this label name the branch reached, not a sequence: a closed empty drive
// on the first attempt logs 1, 2, 5, and a drive becoming ready logs 1, 2, 3, 4.
constexpr const char* kNoDiscTrace = "Server::noDisc()";

String cdrecordPath(const JobConnection& connection) {
  return connection.settings().getToolPath("cdrecord");
}

// A cdrecord run for the writer w with the given arguments after dev=; with connection set, its
// output goes to the connection's tool output log.
int runCdrecord(Cdrecord& cdrecord, JobConnection* connection) {
  if (connection != nullptr) {
    String path = connection->nextOutputLogName();
    cdrecord.setOutputLog(path.bytes());
  }
  return cdrecord.run();
}

// The process object belongs to holder; keep is a borrowed pointer into it, so the output may be
// read only while holder lives. The null medium means that no MediumInfo is handed to this run.
int inquire(const JobConnection& connection, const Writer& w, Cdrecord*& keep,
            std::unique_ptr<Cdrecord>& holder) {
  holder = std::make_unique<Cdrecord>(cdrecordPath(connection), w.config().devArg, nullptr);
  holder->addArg("-inq");
  holder->addArg("-V");
  keep = holder.get();
  return holder->run();
}

void sleepFor(WritingTimings::ms pause) { std::this_thread::sleep_for(pause); }

}  // namespace

int ejectCount() { return ejects.load(); }

// Each attempt is a fresh inquiry. An attempt that throws is logged and used up without a pause,
// and 20 attempts without a clear answer count as no disc.
bool noDisc(JobConnection& connection, bool ejectWhenEmpty) {
  Writer w = Writer::current();
  const WritingTimings& t = WritingTimings::current();
  Log& logger = Log::instance();
  for (int attempt = 0; attempt < 20; attempt++) {
    try {
      std::unique_ptr<Cdrecord> holder;
      Cdrecord* c = nullptr;
      int rc = inquire(connection, w, c, holder);
      if (c->output().noSuchDevice()) {
        // A drive missing from a bus whose scan hangs has no disc; scanning again would only
        // hang again.
        if (!rescanScsi(connection)) return true;
        eject(connection);
        continue;
      }
      logger.debug(kNoDiscTrace, "1 %d", rc);
      // Both are needed: the exit code alone does not show that cdrecord saw the unit ready.
      if (rc == 0 && c->output().unitReadySeen()) return false;
      logger.debug(kNoDiscTrace, "2");
      if (c->output().mediumNotPresent() && c->output().trayClosed()) {
        // A closed and empty answer is not believed on the first attempt, only when it comes on a
        // later one. If the drive was becoming ready at attempt 0 and is closed and empty at
        // attempt 1, it is ejected at once.
        if (attempt == 0) {
          logger.debug(kNoDiscTrace, "5");
          sleepFor(t.noDiscShortPause);
          continue;
        }
        if (ejectWhenEmpty) eject(connection);
      }
      logger.debug(kNoDiscTrace, "3");
      // Only a drive on its way to ready is asked again; an open or empty one has no disc now.
      if (!c->output().becomingReady()) return true;
      logger.debug(kNoDiscTrace, "4");
      sleepFor(t.noDiscLongPause);
    } catch (const Exception& e) {
      log(5, "Server::noDisc: " + e.getMessage());
    }
  }
  return true;
}

void eject(JobConnection& connection) {
  Writer w = Writer::current();
  {
    // This inquiry lives in its own block, so its process object is gone before the eject run
    // opens the same device.
    Cdrecord inquiry(cdrecordPath(connection), w.config().devArg, nullptr);
    inquiry.addArg("-inq");
    inquiry.addArg("-V");
    inquiry.run();
    // A tray found open is as good as one opened: the drive can take a medium.
    if (inquiry.output().trayOpenWithoutMedium()) {
      ejects++;
      return;
    }
  }
  Cdrecord c(cdrecordPath(connection), w.config().devArg, nullptr);
  c.addArg("-eject");
  // A failed eject is neither counted nor reported to the caller.
  if (c.run() == 0) ejects++;
}

void ejectSource(JobConnection& connection) {
  int source = connection.sourceWriter();
  // A negative index means that no source drive is held, and a Writer must not be built from it.
  if (source < 0) return;
  Writer s(source);
  Cdrecord c(cdrecordPath(connection), s.config().devArg, nullptr);
  c.addArg("-eject");
  runCdrecord(c, &connection);
}

void load(JobConnection& connection) {
  Writer w = Writer::current();
  Cdrecord c(cdrecordPath(connection), w.config().devArg, nullptr);
  c.addArg("-load");
  c.run();
}

// The "-toc" lines are read here one by one, because TocOutput must see each of them before the
// result is collected.
TocOutput readTocOutput(JobConnection& connection) {
  Writer w = Writer::current();
  Cdrecord c(cdrecordPath(connection), w.config().devArg, &w.medium());
  c.addArg("-toc");
  String path = connection.nextOutputLogName();
  c.setOutputLog(path.bytes());
  c.start(nullptr, false);
  TocOutput toc;
  while (const char* line = c.readLine(0)) toc.examine(line);
  c.getResult();
  // Without a "Driver flags" line the writer keeps the flag it had; the false default of TocOutput
  // is not taken for an answer.
  if (toc.burnFreeSeen()) w.status().setBurnFree(toc.burnFree());
  return toc;
}

void readTOC(JobConnection& connection) {
  Writer w = Writer::current();
  log(5, "Server::readTOC() start");
  TocOutput toc = readTocOutput(connection);
  bool blank = toc.blank();
  // A completed run replaces kUnknown with kYes or kNo. When the run throws, this assignment is
  // skipped and isMediumOK refuses the medium.
  w.medium().blank = blank ? Blank::kYes : Blank::kNo;
  log(5, String::seed + "Server::readTOC() isBlank = " + (blank ? 1 : 0));
}

void readATIP(JobConnection& connection) {
  Writer w = Writer::current();
  log(5, "Server::readATIP()");
  // The result arrives through the medium pointer: Cdrecord fills the record while it runs, so
  // nothing is read from the output here.
  Cdrecord c(cdrecordPath(connection), w.config().devArg, &w.medium());
  c.addArg("-atip");
  runCdrecord(c, &connection);
}

void msinfo(JobConnection& connection) {
  Writer w = Writer::current();
  MediumInfo& m = w.medium();
  Cdrecord c(cdrecordPath(connection), w.config().devArg, &m);
  c.addArg("-msinfo");
  String path = connection.nextOutputLogName();
  c.setOutputLog(path.bytes());
  c.start(nullptr, false);
  int start = 0;
  int next = 0;
  bool read = false;
  while (const char* line = c.readLine(0)) {
    // The first line that parses wins, but the loop goes on reading so that the output is drained
    // before getResult.
    if (!read) read = msinfoOffsets(line, start, next);
  }
  c.getResult();
  if (!read) {
    // Unreadable offsets become 0 and 0. As mkisofs is told to continue a disc only when the next
    // address is above 0, this leads to an image that stands alone.
    start = 0;
    next = 0;
  } else if (start > next) {
    throw Exception("invalid session offset");
  }
  // Stored only after the order check, so an exception leaves the earlier offsets in place. For
  // "0,11702" the record gets 0 and 11702 and the client reads "msinfo 0 23404".
  m.sessionStart = start;
  m.nextWritable = next;
  connection.hint(format("msinfo %d %d", start * 2, next * 2));
}

void readISOHeader(JobConnection& connection) {
  Writer w = Writer::current();
  log(5, "Server::readISOHeader() start");
  Process p(connection.settings().getToolPath("verify"));
  p.addArg("-readISOHeader");
  // This is -1 until msinfo has run for the medium, so msinfo has to come first.
  p.addArg("%d", w.medium().sessionStart);
  p.addArg(w.config().rawDevice);
  String path = connection.nextOutputLogName();
  p.setOutputLog(path.bytes());
  p.start(nullptr, false);
  while (const char* line = p.readLine(0)) {
    String text(line);
    // The prefix is 14 characters long. Without such a line preparerID keeps its earlier value;
    // with several, the last one stays.
    if (text.startsWith("preparer ID = ")) w.medium().preparerID = text.substring(14);
  }
  p.getResult();
  log(5, "Server::readISOHeader() end");
}

bool isMediumOK(JobConnection& connection) {
  log(5, "Server::isMediumOK()");
  if (!connection.answeredOptions().mediumCheck) return true;
  Writer w = Writer::current();
  try {
    // Called on the connection and not as the function above, so that a refined readTOC takes
    // effect.
    connection.readTOC();
  } catch (const Exception& e) {
    log(5, "Server::isMediumOK: " + e.getMessage());
    return false;
  }
  if (w.medium().blank == Blank::kYes) return true;
  log(3, "not empty -> eject");
  connection.hint("not empty -> eject");
  // The answer is already false, so a failing eject must not turn the refusal into an error.
  try {
    eject(connection);
  } catch (const Exception&) {
  }
  return false;
}

bool rescanScsi(JobConnection& connection) {
  Writer w = Writer::current();
  if (w.config().rawDevice.indexOf("scd0") < 0) return true;
  log(3, "running RuvozozAdir -scsi...");
  {
    std::unique_ptr<Process> helper =
        Process::fromCommandLine(connection.settings().getActiveValue(item::kRootGatePath));
    helper->addArg("-scsi");
    helper->passCancelDir();
    helper->start();
    // The helper prints nothing while the kernel scans, so its silence is the scan's duration.
    const int bound = WritingTimings::current().rescanSeconds;
    try {
      while (helper->readLine(bound) != nullptr) {
      }
    } catch (const Exception& e) {
      // Other errors pass on to the caller; noDisc logs them and spends one attempt.
      if (!e.is(ErrorKind::Timeout)) throw;
      // The helper runs as root, out of reach of a signal: it is ended through its cancel file,
      // and the drive is not asked again on a bus that did not finish its scan.
      log(1, format("running RuvozozAdir -scsi... not done after %d s, cancelled", bound));
      helper->cancel();
      helper->getResult();
      return false;
    }
    helper->getResult();
  }
  // Gives the drive up to 30 inquiries to come back. The result is true even when it stays away,
  // and noDisc then finds that out with its own next inquiry.
  for (int i = 0; i < 30; i++) {
    Cdrecord c(cdrecordPath(connection), w.config().devArg, nullptr);
    c.addArg("-inq");
    c.addArg("-V");
    c.logCommandLine();
    c.run();
    if (!c.output().noSuchDevice()) break;
    sleepFor(WritingTimings::current().rescanPause);
  }
  log(3, "running RuvozozAdir -scsi... done");
  return true;
}

String writerStateText(int index, bool showUsers, time_t now) {
  // State, percentage and owner are all taken from this one snapshot, not fetched again field by
  // field.
  WriterSnapshot s = WriterStatusTable::instance().snapshot(index);
  switch (s.state) {
    case WriterState::kFree:
      return "free";
    case WriterState::kReserved: {
      String text = "reserved";
      if (showUsers) text += " by " + s.ownerUser + "@" + s.ownerHost;
      // A deadline already past shows as 00:00:00 instead of a negative time. With 3725 seconds
      // left the text ends in 01:02:05; hours are not wrapped at 24.
      long left = s.deadline > now ? static_cast<long>(s.deadline - now) : 0;
      return text + format(" %02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
    }
    case WriterState::kBlanking:
      return format("blanking %d%%", s.percent);
    case WriterState::kCreatingImage:
      return format("creating image %d%%", s.percent);
    case WriterState::kWriting:
      return format("writing %d%%", s.percent);
    case WriterState::kFixating:
      return format("fixating %d%%", s.percent);
    case WriterState::kVerifying:
      return format("verifying %d%%", s.percent);
    case WriterState::kReading:
      return format("reading %d%%", s.percent);
  }
  return String();
}

void showWriters(JobConnection& connection, bool showUsers) {
  const std::vector<WriterConfig>& writers = connection.settings().writers();
  time_t now = time(nullptr);
  // The index is used on both the configured writers and the status table, so the shorter of the
  // two sets the limit.
  int count = std::min<int>(static_cast<int>(writers.size()), WriterStatusTable::kEntries);
  for (int i = 0; i < count; i++) {
    // Clients count writers from 1, the tables from 0. Level 10 is above the highest logged level,
    // so these lines stay out of the log.
    connection.reply(
        199,
        String::seed + (i + 1) + " " + writers[i].ident + " " + writerStateText(i, showUsers, now),
        10);
  }
}

}  // namespace vz
