#include "writing/Reading.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/format.h"
#include "spool/Session.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/ReadcdOutput.h"
#include "writing/ToolSettings.h"
#include "writing/Writer.h"
#include "writing/WriterQueues.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

// Sectors the measuring run reads: the primary volume descriptor sits at sector 16.
constexpr int kMeasureSectors = 32;
// "percentDone" follows every this many blocks (4 MiB) and the end of the read.
constexpr int kBlocksPerHint = 2048;
// readcd's standard output pipe. With the default 64 KiB each write of readcd's waits for the
// daemon to empty the pipe; a smaller pipe (the system may refuse the size) only costs speed.
constexpr int kPipeSize = 1 << 20;
// The most one read takes from the pipe. readcd waits on the pipe's lock while a read copies out
// of it; reads of a quarter of the pipe keep those waits short.
constexpr size_t kReadSize = 256 * 1024;

int readSpeed(const Settings& settings, const Writer& w) {
  return settings.getDeviceInt(w.index(), "CD");
}

bool isDirectory(const String& path) {
  struct stat st;
  return lstat(path.bytes(), &st) == 0 && S_ISDIR(st.st_mode);
}

void startTool(JobConnection& connection, Process& tool, bool separateStderr) {
  tool.logCommandLine();
  tool.setOutputLog(connection.nextOutputLogName().bytes());
  tool.start(nullptr, separateStderr);
}

// Appends whole blocks to the session's current track and sends the progress. The pipe is read
// straight into the buffer, and the whole blocks of every read go into the track file at once,
// so the file is written while readcd reads on; a piece of a block waits at the buffer's start
// for the rest.
class TrackFiller {
 public:
  static constexpr size_t kCapacity = kReadSize + IsoVolume::kBlockSize;

  TrackFiller(JobConnection& connection, int count)
      : connection_(connection),
        count_(count),
        buffer_(std::make_unique_for_overwrite<unsigned char[]>(kCapacity)) {}

  unsigned char* space() { return buffer_.get() + bytes_; }
  size_t room() const { return kCapacity - bytes_; }
  // Hands on the whole blocks read so far, at most as many as were asked for; what comes after
  // those is dropped.
  void added(size_t n) {
    bytes_ += n;
    int blocks = std::min(static_cast<int>(bytes_ / IsoVolume::kBlockSize), count_ - handed_);
    if (blocks <= 0) {
      if (handed_ >= count_) bytes_ = 0;
      return;
    }
    Session* session = connection_.session();
    if (session == nullptr) throw Exception("cannot store track");
    size_t length = static_cast<size_t>(blocks) * IsoVolume::kBlockSize;
    session->appendToTrack(buffer_.get(), length, IsoVolume::kBlockSize);
    int before = handed_;
    handed_ += blocks;
    bytes_ = handed_ >= count_ ? 0 : bytes_ - length;
    std::memmove(buffer_.get(), buffer_.get() + length, bytes_);
    for (int at = (before / kBlocksPerHint + 1) * kBlocksPerHint; at <= handed_;
         at += kBlocksPerHint) {
      hint(at);
    }
  }
  // The end of the output: a piece of a block left over is dropped.
  void finish() { hint(handed_); }

 private:
  void hint(int blocks) {
    double percent = blocks * 100.0 / count_;
    if (percent > lastPercent_) {
      connection_.hint(format("%s %f", "percentDone", percent));
      lastPercent_ = percent;
    }
  }

  JobConnection& connection_;
  int count_;
  std::unique_ptr<unsigned char[]> buffer_;
  size_t bytes_ = 0;
  int handed_ = 0;
  double lastPercent_ = 0;
};

void releaseReader(JobConnection& connection, WriterQueues& queues, bool reserved) {
  if (reserved && Writer::currentIndex() >= 0) {
    Writer w = Writer::current();
    w.setState(WriterState::kFree);
    WriterStatusTable::instance().entry(w.index()).release();
  }
  queues.remove(writerKey(connection.connectionId()));
}

}  // namespace

int run_readcd(JobConnection& connection, int start, int count) {
  Writer w = Writer::current();
  log(2, format("Server::run_readcd(%d, %d)", start, count));
  int end = start + (count == 0 ? kMeasureSectors : count);
  const Settings& settings = connection.settings();
  Process p(settings.getToolPath("readcd"));
  p.addArg("dev=" + w.config().devArg);
  p.addArg("speed=%d", readSpeed(settings, w));
  p.addArg("sectors=0-%d", end);
  p.addArg("f=-");
  startTool(connection, p, true);
  if (count > 0) fcntl(p.getStdoutFd(), F_SETPIPE_SZ, kPipeSize);
  LineReader errors(p.getStderrFd());
  ReadcdOutput messages;
  TrackFiller filler(connection, count);
  std::vector<unsigned char> measure(IsoVolume::kBlockSize);
  size_t fill = 0;
  int result = 0;
  bool sizeFound = false;
  bool errorsOpen = true;
  for (;;) {
    pollfd fds[2] = {{p.getStdoutFd(), POLLIN, 0}, {p.getStderrFd(), POLLIN, 0}};
    int ready =
        poll(fds, errorsOpen ? 2 : 1, WritingTimings::current().readcdSilenceSeconds * 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      p.terminate();
      throw Exception("readcd timeout");
    }
    if (errorsOpen && (fds[1].revents & (POLLIN | POLLHUP))) {
      do {
        const char* line = errors.readLine(0);
        if (line == nullptr) {
          errorsOpen = false;
          break;
        }
        messages.examine(line);
      } while (errors.lineReady());
    }
    if (!(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    if (count > 0) {
      ssize_t n = read(p.getStdoutFd(), filler.space(), filler.room());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      filler.added(static_cast<size_t>(n));
      continue;
    }
    ssize_t n = read(p.getStdoutFd(), measure.data() + fill, IsoVolume::kBlockSize - fill);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    fill += static_cast<size_t>(n);
    if (fill < IsoVolume::kBlockSize) continue;
    fill = 0;
    if (!sizeFound) {
      String volumeId;
      if (IsoVolume::read(measure.data(), result, volumeId)) {
        sizeFound = true;
        log(3, format("size = %lld KB", static_cast<long long>(result) * 2));
        log(3, "volume ID = " + volumeId);
      }
    }
  }
  while (errorsOpen) {
    const char* line = errors.readLine(0);
    if (line == nullptr) break;
    messages.examine(line);
  }
  if (p.getResult() != 0) {
    if (!messages.firstError().isEmpty()) log(2, "readcd: " + messages.firstError());
    throw Exception("readcd failed");
  }
  if (count > 0) filler.finish();
  return count > 0 ? 0 : result;
}

void run_readcd(JobConnection& connection) {
  Writer w = Writer::current();
  log(2, "Server::run_readcd");
  // The sectors land in a file of the daemon's own spool directory, made fresh without following
  // links, never in a shared directory where another user could have planted one.
  String scratch = w.prepareImageFile("-S0");
  const Settings& settings = connection.settings();
  Process p(settings.getToolPath("readcd"));
  p.addArg("dev=" + w.config().devArg);
  p.addArg("speed=%d", readSpeed(settings, w));
  p.addArg("sectors=0-1");
  p.addArg("f=" + scratch);
  startTool(connection, p, false);
  try {
    while (p.readLine(WritingTimings::current().readcdSilenceSeconds) != nullptr) {
    }
  } catch (const Exception&) {
    p.terminate();
    throw Exception("readcd timeout");
  }
  if (p.getResult() != 0) throw Exception("readcd failed");
}

void readImage(JobConnection& connection) {
  std::shared_ptr<WriterQueues> queues = WriterQueues::current();
  if (!queues) throw Exception("Server Configuration Error");
  const Settings& settings = connection.settings();
  int id = connection.connectionId();
  bool reserved = false;
  try {
    queues->enqueue(writerKey(id), connection.options().mediumType, 1);
    reserveDevice(connection, *queues, writerKey(id));
    reserved = true;
    waitForMedium(connection);
    connection.readTOC();
    connection.hint("cdrecord started");
    Writer w = Writer::current();
    w.setState(WriterState::kReading);
    int sectors = run_readcd(connection, 0, 0);
    // Without a volume there is nothing to read: an empty image answered as a success would be
    // burnt or saved as if it were the disc.
    if (sectors <= 0) throw Exception("no ISO 9660 volume on the disc");
    run_readcd(connection, 0, sectors);
    w.setPercent(100);
    eject(connection);
    log(3, "readcd success");
    connection.ok("readcd success");
  } catch (...) {
    if (reserved && Writer::currentIndex() >= 0) {
      try {
        if (!noDisc(connection, false) && settings.getActiveBoolean("ejectOnDone")) {
          eject(connection);
        }
      } catch (const Exception& e) {
        log(3, "eject: " + e.getMessage());
      }
    }
    releaseReader(connection, *queues, reserved);
    throw;
  }
  releaseReader(connection, *queues, reserved);
}

void verify(JobConnection& connection) {
  log(3, "Server::verify()");
  const Settings& settings = connection.settings();
  if (simulatedWrite(settings, connection.options())) return;
  Writer w = Writer::current();
  Session* session = connection.session();
  String source;
  bool dataTree = false;
  if (session != nullptr) {
    std::vector<String> tracks = session->trackFiles();
    // A session without tracks has nothing that could be compared.
    if (tracks.empty()) return;
    const String& first = tracks.front();
    dataTree = isDirectory(first);
    if (!dataTree && first.indexOf(".iso") < 0) return;
    source = first;
  } else {
    int from = connection.sourceWriter();
    if (from < 0) return;
    source = Writer(from).config().rawDevice;
  }
  w.setPercent(0);
  w.setState(WriterState::kVerifying);
  connection.hint("verifying");
  if (connection.mediumSettled()) {
    try {
      eject(connection);
    } catch (const Exception&) {
    }
    load(connection);
  } else {
    connection.setMediumSettled(true);
  }
  try {
    run_readcd(connection);
  } catch (const Exception& e) {
    log(2, "run_readcd(): " + e.getMessage());
  }
  Process p(settings.getToolPath("verify"));
  int speed = readSpeed(settings, w);
  if (speed >= 1) p.addArg("maxSpeed=%d", speed);
  p.addArg(source);
  p.addArg(w.config().rawDevice);
  // The verifier may run with other rights than the daemon's; then a cancel reaches it only
  // through its cancel file.
  p.passCancelDir();
  startTool(connection, p, false);
  const MediumInfo& m = w.medium();
  long long kb = 0;
  if (m.blocksCurrent > m.blocksRemaining) {
    kb = static_cast<long long>(m.blocksCurrent - m.blocksRemaining) * (m.sectorSize / 512) / 2;
  }
  if (kb <= 0) kb = 102400;
  int errors = 0;
  bool cancelled = false;
  String last;
  // A cancel is looked for after every line and, while the verifier is silent (a drive that
  // hangs), once a second, so the client need not wait for the silence limit.
  auto lookForCancel = [&] {
    if (cancelled || !connection.isCommandCancelled()) return;
    log(5, "cancelling Ziruruzuv...");
    p.cancel();
    cancelled = true;
  };
  int silent = 0;
  for (;;) {
    const char* text = nullptr;
    try {
      text = p.readLine(1);
    } catch (const Exception& e) {
      if (!e.is(ErrorKind::Timeout)) throw;
      int limit = WritingTimings::current().verifySilenceSeconds;  // 0: no limit
      if (limit <= 0 || ++silent < limit) {
        lookForCancel();
        continue;
      }
      p.terminate();
      throw Exception("Ziruruzuv timeout");
    }
    silent = 0;
    if (text == nullptr) break;
    String line(text);
    if (!line.isEmpty()) connection.info("Ziruruzuv", line);
    int mb = 0, second = 0;
    if (sscanf(text, "%d MB, %d", &mb, &second) == 2) {
      // A garbled line can hold any number; the percentage stays a sane int.
      long long value = static_cast<long long>(mb) * 102400 / kb;
      int percent = static_cast<int>(std::clamp<long long>(value, 0, INT_MAX));
      connection.hint(format("%s %d", "percentDone", percent));
      w.setPercent(percent);
    } else {
      if (line.startsWith("error:")) {
        errors++;
        if (Log::instance().getLevel() <= 4) log(2, line);
      }
      last = line;
    }
    lookForCancel();
  }
  int result = p.getResult();
  if (errors > 0 && dataTree) throw Exception(format("%d verify errors", errors));
  if (last.indexOf("No medium found") >= 0) cancelled = true;
  if (cancelled || result == 0) return;
  throw Exception(last.isEmpty() ? format("Ziruruzuv failed (status %d)", result) : last);
}

}  // namespace vz
