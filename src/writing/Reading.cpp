#include "writing/Reading.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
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
// Blocks handed to the session at once. A read of a whole disc appends hundreds of thousands of
// blocks; one store per block would cost a file open and an info file update each.
constexpr int kBlocksPerStore = 2048;

int readSpeed(const Writer& w) { return Config::instance().getDeviceInt(w.index(), "CD"); }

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
// straight into the free part of the buffer; a full buffer goes to the session at once.
class TrackFiller {
 public:
  static constexpr size_t kCapacity = IsoVolume::kBlockSize * kBlocksPerStore;

  TrackFiller(JobConnection& connection, int count)
      : connection_(connection), count_(count), buffer_(static_cast<int>(kCapacity)) {}

  unsigned char* space() { return buffer_.data() + bytes_; }
  size_t room() const { return kCapacity - bytes_; }
  void added(size_t n) {
    bytes_ += n;
    if (bytes_ == kCapacity) flush();
  }
  // Hands on the whole blocks in the buffer, at most as many as were asked for; a piece of a
  // block at the very end of the output is dropped.
  void flush() {
    int blocks = static_cast<int>(bytes_ / IsoVolume::kBlockSize);
    bytes_ = 0;
    blocks = std::min(blocks, count_ - handed_);
    if (blocks <= 0) return;
    Session* session = connection_.session();
    if (session == nullptr) throw Exception("cannot store track");
    session->storeTrack(buffer_, static_cast<int64_t>(blocks) * IsoVolume::kBlockSize);
    handed_ += blocks;
    double percent = handed_ * 100.0 / count_;
    if (percent > lastPercent_) {
      connection_.hint(format("%s %f", "percentDone", percent));
      lastPercent_ = percent;
    }
  }

 private:
  JobConnection& connection_;
  int count_;
  BufferInputStream buffer_;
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
  queues.remove(connection.connectionId());
}

}  // namespace

int run_readcd(JobConnection& connection, int start, int count) {
  Writer w = Writer::current();
  log(2, format("Server::run_readcd(%d, %d)", start, count));
  int end = start + (count == 0 ? kMeasureSectors : count);
  Process p(Config::instance().getToolPath("readcd"));
  p.addArg("dev=" + w.config().devArg);
  p.addArg("speed=%d", readSpeed(w));
  p.addArg("sectors=0-%d", end);
  p.addArg("f=-");
  startTool(connection, p, true);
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
  filler.flush();
  return count > 0 ? 0 : result;
}

void run_readcd(JobConnection& connection) {
  Writer w = Writer::current();
  log(2, "Server::run_readcd");
  // The sectors land in a file of the daemon's own spool directory, made fresh without following
  // links, never in a shared directory where another user could have planted one.
  String scratch = w.prepareImageFile("-S0");
  Process p(Config::instance().getToolPath("readcd"));
  p.addArg("dev=" + w.config().devArg);
  p.addArg("speed=%d", readSpeed(w));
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
  Config& config = Config::instance();
  int id = connection.connectionId();
  bool reserved = false;
  try {
    queues->enqueue(id, connection.options().mediumType, 1);
    reserveDevice(connection, *queues, id);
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
        if (!noDisc(connection, false) && config.getActiveBoolean("ejectOnDone")) {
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
  Config& config = Config::instance();
  if (simulatedWrite(config, connection.options())) return;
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
  Process p(config.getToolPath("verify"));
  int speed = readSpeed(w);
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
