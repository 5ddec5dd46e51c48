// Blanking and copying. cdrecord says nothing while it blanks, so the blank's progress is an
// estimate from the medium's size and speed, taken at every silent second and never allowed to
// reach 100 before cdrecord has ended well. The copies report the tool's own progress lines, and
// the copy source's status entry mirrors the writer's percent so both drives show the copy.
#include "writing/BlankingCopying.h"

#include <chrono>
#include <cstring>
#include <ctime>

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/format.h"
#include "writing/Cdrecord.h"
#include "writing/CdrecordCommand.h"
#include "writing/JobConnection.h"
#include "writing/ReadLines.h"
#include "writing/ToolSettings.h"
#include "writing/Writer.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

// cdrecord is silent while it blanks; each silent second gives a new estimate.
constexpr int kBlankPollSeconds = 1;

// Common start of every run: command line in the log, output to the tool output log, started
// without a work directory and with standard error on standard output.
void startTool(JobConnection& connection, Process& tool) {
  tool.logCommandLine();
  tool.setOutputLog(connection.nextOutputLogName().bytes());
  tool.start(nullptr, false);
}

void startWriting(const Writer& writer) {
  writer.status().setStarted(time(nullptr));
  writer.setFifo(100);
  writer.setPercent(0);
  writer.setState(WriterState::kWriting);
}

void throwCdrecordError(const Cdrecord& cdrecord) { throw cdrecord.output().failure(); }

// The copy source: its status entry shows the copy's percent as well.
Writer copySource(JobConnection& connection) {
  int index = connection.sourceWriter();
  if (index < 0) throw Exception("Internal error: Has no source drive");
  return Writer(index);
}

}  // namespace

void run_cdrecordBlank(JobConnection& connection, const String& mode) {
  Writer writer = Writer::current();
  MediumInfo& medium = writer.medium();
  writer.setFifo(100);
  writer.setPercent(0);
  writer.setState(WriterState::kBlanking);
  log(4, "Server::run_cdrecordBlank");

  const Settings& settings = connection.settings();
  Cdrecord cdrecord(settings.getToolPath("cdrecord"), writer.config().devArg, &medium);
  addCdrecordBlankArguments(cdrecord,
                            CdrecordBlankRequest{mode, changedGracetime(settings),
                                                 requestedSpeed(settings, connection.options())});
  startTool(connection, cdrecord);
  auto start = std::chrono::steady_clock::now();

  for (;;) {
    const char* line;
    try {
      line = cdrecord.readLine(kBlankPollSeconds);
    } catch (const Exception& e) {
      if (!e.is(ErrorKind::Timeout)) throw;
      std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
      double percent = blankPercent(elapsed.count(), blankExpectedSeconds(mode, medium));
      connection.hint(format("%s %f", "percentDone", percent));
      writer.setPercent(static_cast<int>(percent));
      continue;
    }
    if (line == nullptr) break;
    connection.info("CDRECORD", String(line));
  }
  if (cdrecord.getResult() != 0) throwCdrecordError(cdrecord);
  connection.hint(format("%s %f", "percentDone", 100.0));
  writer.setPercent(100);
  medium.blank = Blank::kYes;
}

void run_cdrecordCopy(JobConnection& connection) {
  Writer writer = Writer::current();
  Writer source = copySource(connection);
  MediumInfo& medium = writer.medium();
  startWriting(writer);
  log(4, "Server::run_cdrecordCopy");

  const Settings& settings = connection.settings();
  const Options& options = connection.options();
  Cdrecord cdrecord(settings.getToolPath("cdrecord"), writer.config().devArg, &medium);
  CdrecordCopyRequest r;
  r.cdrecordArgs = settings.getActiveValue("cdrecordArgs");
  r.burnFree = settings.getActiveBoolean("useBurnFree") && writer.status().burnFree();
  r.dummy = simulatedWrite(settings, options);
  r.gracetime = changedGracetime(settings);
  r.multi = !options.closeDisc;
  r.speed = requestedSpeed(settings, options);
  r.sourceDevice = source.config().rawDevice;
  addCdrecordCopyArguments(cdrecord, r);
  startTool(connection, cdrecord);

  const int silence = WritingTimings::current().cdrecordSilenceSeconds;
  readAll(cdrecord, silence, "cdrecord timeout", [&](const char* line) {
    connection.info("CDRECORD", String(line));
    const CdrecordOutput& out = cdrecord.output();
    if (out.lineKind() == CdrecordLine::kCapacity) {
      CapacityKB kb = capacityKB(medium);
      connection.hint(format("capacity %d %d %d", kb.total, kb.current, kb.remaining));
    } else if (out.lineKind() == CdrecordLine::kProgress) {
      int done, total;
      out.getProgressMB(done, total);
      connection.hint(format("Track 01: %d of %d", done, total));
      writer.setPercent(progressPercent(done, total));
      writer.setFifo(out.fifoPercent());
      source.setPercent(writer.status().percent());
    } else if (std::strncmp(line, "Fixating...", 11) == 0) {
      writer.setFifo(100);
      writer.setPercent(0);
      writer.setState(WriterState::kFixating);
      connection.hint("fixating");
    }
  });
  if (cdrecord.getResult() != 0) throwCdrecordError(cdrecord);
  if (medium.singleSession) connection.hint("CD was closed");
}

void run_cdrdaoCopy(JobConnection& connection) {
  Writer writer = Writer::current();
  Writer source = copySource(connection);
  startWriting(writer);
  log(4, "Server::run_cdrdaoCopy");

  const Settings& settings = connection.settings();
  const Options& options = connection.options();
  Cdrdao cdrdao(settings.getToolPath("cdrdao"), &writer.medium());
  addCdrdaoCopyArguments(cdrdao, CdrdaoCopyRequest{settings.getActiveValue("cdrdaoArgs"),
                                                   simulatedWrite(settings, options),
                                                   requestedSpeed(settings, options),
                                                   source.config().devArg, writer.config().devArg});
  startTool(connection, cdrdao);

  const CdrdaoOutput& out = cdrdao.output();
  const int silence = WritingTimings::current().cdrdaoSilenceSeconds;
  readAll(cdrdao, silence, "cdrdao timeout", [&](const char* line) {
    connection.info("CDRECORD", String(line));
    if (out.waitsForMedium()) {
      // Nobody will answer its prompt: it would hold both drives for ever.
      cdrdao.terminate();
      throw Exception(out.errorText());
    }
    if (out.lineKind() != CdrdaoLine::kProgress) return;
    connection.hint(format("Track 01: %d of %d", out.mbWritten(), out.mbTotal()));
    writer.setPercent(progressPercent(out.mbWritten(), out.mbTotal()));
    writer.setFifo(out.bufferPercent());
    source.setPercent(writer.status().percent());
  });
  // A copy is done only when cdrdao says so with its exit status.
  int result = cdrdao.getResult();
  if (result == 0) return;
  if (!out.errorText().isEmpty()) throw Exception(out.errorText());
  throw Exception(format("cdrdao failed (exit status %d)", result));
}

}  // namespace vz
