// CD writing. One attempt builds the cdrecord command line from the session's tracks, starts
// mkisofs first when a data tree goes on the fly (with real-time scheduling, so cdrecord's fifo
// does not run dry), and then reads cdrecord's output: every line goes to the client as tool
// output, capacity and progress lines become hints and the writer's percent and fifo, and while
// cdrecord is silent during fixation the percent is estimated once a tick. mkisofs's messages are
// read alongside (only logged), so it never blocks on a full pipe.
#include "writing/CdWriting.h"

#include <poll.h>
#include <sched.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/format.h"
#include "spool/Session.h"
#include "writing/Cdrecord.h"
#include "writing/CdrecordCommand.h"
#include "writing/ImageCreation.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/ToolSettings.h"
#include "writing/Writer.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

constexpr int kFixationTickLimit = 600;
constexpr int kLostDriveRescan = 11;
constexpr int kLostDriveStop = 12;
constexpr int kFeedPriority = 97;

// Real-time round robin for the image feed; a daemon without the right asks setScheduler.
void scheduleFeed(const Settings& settings, const Process& mkisofs) {
  sched_param param{};
  param.sched_priority = kFeedPriority;
  if (sched_setscheduler(mkisofs.getPid(), SCHED_RR, &param) == 0) return;
  Process helper(settings.getActiveValue("setSchedulerPath"));
  helper.addArg("%d", static_cast<int>(mkisofs.getPid()));
  helper.addArg("RR");
  helper.addArg("%d", kFeedPriority);
  int result = helper.run();
  if (result != 0) log(2, format("Cannot set mkisofs scheduler to RR %d", result));
}

bool isDirectory(const String& path) {
  struct stat status {};
  return ::stat(path.bytes(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Waits for the first of cdrecord's output and mkisofs's messages; false on time-out.
bool waitForOutput(int cdrecordFd, int mkisofsFd, long timeoutMs, bool& cdrecordReady,
                   bool& mkisofsReady) {
  pollfd p[2] = {{cdrecordFd, POLLIN, 0}, {mkisofsFd, POLLIN, 0}};
  int ready;
  do {
    ready = poll(p, 2, static_cast<int>(timeoutMs));
  } while (ready < 0 && errno == EINTR);
  cdrecordReady = p[0].revents != 0;
  mkisofsReady = p[1].revents != 0;
  return ready > 0;
}

// Whether the image feed ended in an error. A failed mkisofs hands cdrecord a short image, which
// cdrecord writes and fixates without complaint. Its messages are read up to their end, which
// comes when it exits; a feed still running after kFeedEndWait is left to its destruction.
constexpr std::chrono::seconds kFeedEndWait{10};

bool feedFailed(Process& mkisofs) {
  const auto deadline = std::chrono::steady_clock::now() + kFeedEndWait;
  for (;;) {
    if (mkisofs.hasEnded()) return mkisofs.getResult() != 0;
    long left = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
    bool unused = false, ready = false;
    if (left <= 0 || !waitForOutput(-1, mkisofs.getStderrFd(), left, unused, ready)) return false;
    // The end of its messages: it has exited, and waiting for it takes no time.
    if (mkisofs.readLine(0) == nullptr) return mkisofs.getResult() != 0;
  }
}

// What one cdrecord output line means for the client and the writer.
class WriteProgress {
 public:
  WriteProgress(JobConnection& connection, const Writer& writer, Cdrecord& cdrecord)
      : connection_(connection), writer_(writer), cdrecord_(cdrecord) {}

  // Handles one line; false when the run is to stop (the drive is lost).
  bool line(const char* text) {
    ticks_ = 0;
    connection_.info("CDRECORD", String(text));
    const CdrecordOutput& out = cdrecord_.output();
    MediumInfo& medium = writer_.medium();
    if (out.lineKind() == CdrecordLine::kCapacity) {
      CapacityKB kb = capacityKB(medium);
      connection_.hint(format("capacity %d %d %d", kb.total, kb.current, kb.remaining));
    } else if (out.lineKind() == CdrecordLine::kProgress) {
      int done, total;
      out.getProgressMB(done, total);
      connection_.hint(format("Track 01: %d of %d", done, total));
      writer_.setPercent(progressPercent(done, total));
      writer_.setFifo(out.fifoPercent());
    } else if (std::strncmp(text, "Fixating...", 11) == 0) {
      writer_.setFifo(100);
      writer_.setPercent(0);
      writer_.setState(WriterState::kFixating);
      connection_.hint("fixating");
    } else if (std::strncmp(text, "Fixating time:", 14) == 0) {
      writer_.setPercent(100);
      connection_.hint(format("%s %d", "percentDone", 100));
      log(5, format("Fixating speed = %d%s%s, estimated = %d", medium.writeSpeed,
                    medium.erasable ? ", RW" : "",
                    medium.blocksCurrent == medium.blocksTotal ? ", first session" : "",
                    out.fixationSeconds()));
    } else if (std::strstr(text, "No such device or address.") != nullptr &&
               std::strstr(text, "Cannot send SCSI cmd via ioctl") != nullptr) {
      ++lostDrive_;
      if (lostDrive_ == kLostDriveRescan) rescanScsi(connection_);
      if (lostDrive_ >= kLostDriveStop) return false;
    }
    return true;
  }

  // A silent tick while fixating: the estimate. False when silence is no longer fixation.
  bool tick() {
    if (writer_.status().state() != WriterState::kFixating || ticks_ >= kFixationTickLimit) {
      return false;
    }
    ++ticks_;
    int percent = fixationPercent(ticks_, cdrecord_.output().fixationSeconds());
    writer_.setPercent(percent);
    connection_.hint(format("%s %d", "percentDone", percent));
    if (percent > 99) {
      log(5, format("Fixating percent = %d", percent));
    } else {
      Log::instance().debug("fixating", "percent = %d", percent);
    }
    return true;
  }

  bool fixatingBelowFull() const {
    return writer_.status().state() == WriterState::kFixating && writer_.status().percent() < 100;
  }

 private:
  JobConnection& connection_;
  const Writer& writer_;
  Cdrecord& cdrecord_;
  int ticks_ = 0;
  int lostDrive_ = 0;
};

}  // namespace

void run_cdrecord2(JobConnection& connection) {
  Writer writer = Writer::current();
  WriterStatus& status = writer.status();
  MediumInfo& medium = writer.medium();
  status.setStarted(time(nullptr));
  writer.setFifo(100);
  writer.setPercent(0);
  writer.setState(WriterState::kWriting);
  log(4, "Server::run_cdrecord2");

  const Settings& settings = connection.settings();
  const Options& options = connection.options();
  Session* session = connection.session();
  if (session == nullptr) throw Exception("no open session");

  CdrecordWriteRequest r;
  r.cdrecordArgs = settings.getActiveValue("cdrecordArgs");
  r.overburn = options.overburn;
  if (r.overburn) r.overburnSupportArgs = settings.getActiveValue("overburnSupportArgs");
  r.discAtOnce = options.discAtOnce;
  r.wantsTAO = settings.getActiveBoolean("cdrecordWantsTAO");
  r.burnFree = settings.getActiveBoolean("useBurnFree") && status.burnFree();
  r.dummy = simulatedWrite(settings, options);
  r.gracetime = changedGracetime(settings);
  r.multi = !options.closeDisc;
  r.speed = requestedSpeed(settings, options);
  for (const String& track : session->trackFiles()) r.tracks.push_back(track);
  if (r.tracks.empty()) throw Exception("empty session");
  r.firstTrackIsDirectory = isDirectory(r.tracks.front());
  r.cdText = options.cdText;
  r.onTheFly = settings.imageOnTheFly();
  r.imageSectors = medium.imageSectors;
  r.imageFile = writer.config().imageFile;

  // Until cdrecord says how it writes, the medium record holds what was asked for, so the check at
  // "Last chance to quit" sees whether this write leaves the disc open.
  medium.singleSession = r.multi ? 0 : 1;
  Cdrecord cdrecord(settings.getToolPath("cdrecord"), writer.config().devArg, &medium);
  if (r.overburn) cdrecord.output().setOverburn(true);
  addCdrecordWriteArguments(cdrecord, r);

  // The feed is started first; its destruction at the end kills it if it still runs.
  std::unique_ptr<Process> mkisofs;
  if (r.firstTrackIsDirectory && r.onTheFly) {
    mkisofs = std::make_unique<Process>(settings.getToolPath("mkisofs"));
    buildMkisofs(connection, *mkisofs);
    scheduleFeed(settings, *mkisofs);
    cdrecord.setStdin(mkisofs->releaseStdoutFd());
  }

  cdrecord.logCommandLine();
  cdrecord.setOutputLog(connection.nextOutputLogName().bytes());
  cdrecord.start(nullptr, false);

  const WritingTimings& timings = WritingTimings::current();
  WriteProgress progress(connection, writer, cdrecord);
  bool feedOpen = mkisofs != nullptr;
  int lines = 0;
  bool stop = false;
  bool lostDrive = false;
  while (!stop) {
    if (!cdrecord.lineReady()) {
      bool fixating = progress.fixatingBelowFull();
      long timeoutMs = fixating ? timings.fixationTick.count()
                                : static_cast<long>(timings.cdrecordSilenceSeconds) * 1000;
      bool feedWatched = feedOpen && status.state() != WriterState::kFixating;
      bool cdrecordReady = false, feedReady = false;
      if (!waitForOutput(cdrecord.getStdoutFd(), feedWatched ? mkisofs->getStderrFd() : -1,
                         timeoutMs, cdrecordReady, feedReady)) {
        if (!progress.tick()) throw Exception("cdrecord timeout");
        continue;
      }
      if (feedReady) {
        do {
          const char* line = mkisofs->readLine(0);
          if (line == nullptr) {
            feedOpen = false;
            break;
          }
          Log::instance().debug("imageOTF", "mkisofs %d", ++lines);
        } while (mkisofs->lineReady());
      }
      if (!cdrecordReady) continue;
    }
    do {
      const char* line = cdrecord.readLine(0);
      Log::instance().debug("imageOTF", "cdrecord %d", ++lines);
      if (line == nullptr) {
        stop = true;
      } else if (!progress.line(line)) {
        stop = lostDrive = true;
      }
      if (stop) break;
    } while (cdrecord.lineReady());
  }

  // A run stopped for a lost drive may still be talking to it.
  int result = lostDrive ? cdrecord.terminate() : cdrecord.getResult();
  if (result != 0) throw cdrecord.output().failure();
  if (mkisofs && feedFailed(*mkisofs)) throw Exception("can't make CD-image");
  if (medium.singleSession) connection.hint("CD was closed");
}

void run_cdrecord(JobConnection& connection) {
  for (int attempt = 1;; ++attempt) {
    try {
      run_cdrecord2(connection);
      return;
    } catch (const Exception& e) {
      if (e.is(ErrorKind::PowerCalibration) && attempt <= 2) {
        eject(connection);
        load(connection);
      } else if (e.is(ErrorKind::RestartWithoutMulti) && attempt == 1) {
        connection.options().closeDisc = true;
      } else {
        throw;
      }
    }
    log(3, format("Server::run_cdrecord() retry %d", attempt + 1));
  }
}

}  // namespace vz
