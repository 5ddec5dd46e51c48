// Image creation. An image is made in one of three ways, told apart by who holds a writer and by
// imageOnTheFly: into the writer's image file (mkisofs -o), measured only (-print-size; the burn
// then feeds mkisofs straight into cdrecord), or streamed to the client (no writer at all: the
// image comes on standard output and the messages on standard error).
//
// The stream to the client is the hot path: a 700 MB image is 350000 sectors, each one a "701"
// line followed by its 2048 bytes. Each read takes what the pipe from mkisofs holds, and the lines
// and the sectors of one read go to the client in one gathered write that points into the read
// buffer, so no byte is copied in the daemon (on a clear connection), the client gets each line
// with its sector in the same send, and the daemon spends a few system calls on hundreds of
// sectors.
#include "writing/ImageCreation.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Version.h"
#include "core/format.h"
#include "spool/Session.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/MkisofsCommand.h"
#include "writing/MkisofsOutput.h"
#include "writing/ReadLines.h"
#include "writing/Writer.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

constexpr size_t kSector = 2048;
// A pipe that carries an image holds this much: mkisofs does not wait for every read of the other
// side (the stream to the client, or cdrecord on the fly, whose fifo it keeps filled), and one read
// of the stream may take all of it.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kSectorsPerRead = kPipeSize / kSector;

String hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "localhost";
  return name;
}

String dateTimeText(time_t t) {
  struct tm local {};
  localtime_r(&t, &local);
  return format("%04d%02d%02d %02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}

String dataDirectory(JobConnection& connection) {
  Session* session = connection.session();
  std::vector<String> tracks = session ? session->trackFiles() : std::vector<String>();
  if (tracks.empty()) throw Exception("empty session");
  return tracks.front();
}

void sendPercent(JobConnection& connection, double percent) {
  connection.hint(format("%s %f", "percentDone", percent));
}

// The client's end of a streamed image: the 701 lines of one read with the sectors they announce,
// which stay in the read buffer until flush(). Anything else sent to the client goes out only after
// what was collected.
class ImageSender {
 public:
  explicit ImageSender(JobConnection& connection)
      : connection_(connection), lines_(kSectorsPerRead * kLineSize), parts_(2 * kSectorsPerRead) {
    for (size_t i = 0; i < kSectorsPerRead; ++i) {
      std::memcpy(&lines_[i * kLineSize], kPrefix.data(), kPrefix.size());
    }
  }

  // REQUIRES: fewer than kSectorsPerRead sectors collected; bytes stay valid until flush().
  void sector(long number, const unsigned char* bytes) {
    char* line = &lines_[collected_ * kLineSize];
    char* end = std::to_chars(line + kPrefix.size(), line + kLineSize - 1, number).ptr;
    *end++ = '\n';
    parts_[2 * collected_] = {line, static_cast<size_t>(end - line)};
    parts_[2 * collected_ + 1] = {const_cast<unsigned char*>(bytes), kSector};
    ++collected_;
  }

  void flush() {
    if (collected_ == 0) return;
    bool whole = connection_.writeToClient(parts_.data(), static_cast<int>(2 * collected_));
    collected_ = 0;
    if (!whole) throw Exception("Unexpected end of outStream");
  }

 private:
  static constexpr std::string_view kPrefix = "701 sector ";
  static constexpr size_t kLineSize = 32;

  JobConnection& connection_;
  std::vector<char> lines_;  // one "701 sector " line per collected sector, numbers written later
  std::vector<iovec> parts_;
  size_t collected_ = 0;
};

}  // namespace

void buildMkisofs(JobConnection& connection, Process& mkisofs) {
  const Settings& settings = connection.settings();
  const Options& options = connection.options();
  MkisofsRequest r;
  r.mkisofsArgs = settings.getActiveValue("mkisofsArgs");
  r.dataDir = dataDirectory(connection);
  r.bootImage = options.bootImage;
  r.hfs = options.hfs;
  r.joliet = options.joliet;
  r.rockRidge = options.rockRidge;
  r.blankTOC = options.blankTOC;
  r.hideContents = options.hideContents;
  r.volumeId = options.volumeId;
  r.now = time(nullptr);
  r.preparer = connection.preparerText(String::seed + kProgramName + kEdition + " " + kVersion +
                                       " (" + hostName() + ")");
  r.publisherTime = dateTimeText(connection.connectionStart());
  r.userKey = connection.userKey();
  r.organization = settings.organization();
  r.defaultFilesDir = settings.getActiveValue("defaultFilesDir");

  // Without a writer the image is streamed to the client: standard output carries it.
  bool toStdout = true;
  if (Writer::currentIndex() >= 0) {
    Writer writer = Writer::current();
    const MediumInfo& medium = writer.medium();
    r.mediumType = medium.type;
    r.sessionStart = medium.sessionStart;
    r.nextWritable = medium.nextWritable;
    // "-M" opens the drive itself: its device path, which also names a simulated drive.
    const WriterConfig& w = writer.config();
    r.device = w.rawDevice.isEmpty() ? w.devArg : w.rawDevice;
    bool cd = medium.type.startsWith("CD-R");
    toStdout = settings.imageOnTheFly() && cd;
    if (!settings.imageOnTheFly() && cd) r.imageFile = writer.prepareImageFile();
  }
  buildMkisofs(mkisofs, r, connection.nextOutputLogName(), toStdout);
  // A smaller pipe (the system may refuse a larger one) only costs speed.
  if (toStdout) fcntl(mkisofs.getStdoutFd(), F_SETPIPE_SZ, kPipeSize);
}

void run_mkisofs(JobConnection& connection) {
  Writer writer = Writer::current();
  MediumInfo& medium = writer.medium();
  writer.setPercent(0);
  writer.setState(WriterState::kCreatingImage);
  log(3, "Server::run_mkisofs " + dataDirectory(connection));

  // A CD that already holds a session is continued: mkisofs needs where the last one starts and
  // where the next may begin.
  if (medium.type.startsWith("CD-R") && medium.blank != Blank::kYes) msinfo(connection);

  const Settings& settings = connection.settings();
  Process mkisofs(settings.getToolPath("mkisofs"));
  if (settings.imageOnTheFly()) mkisofs.addArg("-print-size");
  buildMkisofs(connection, mkisofs);

  readAll(mkisofs, WritingTimings::current().mkisofsSilenceSeconds, "mkisofs timeout",
          [&](const char* line) {
            connection.info("MKISOFS", String(line));
            MkisofsLine seen = examineMkisofsLine(line);
            if (seen.extentsScheduled) medium.imageSectors = *seen.extentsScheduled;
            if (seen.writtenKB) {
              medium.imageKB = *seen.writtenKB;
              log(3, format("mkisofs extentsWritten = %d MB", medium.imageKB / 1024));
            }
            if (seen.kbyteHint) connection.hint(format("KByte %ld", *seen.kbyteHint));
            if (seen.percent) {
              sendPercent(connection, *seen.percent);
              writer.setPercent(static_cast<int>(*seen.percent));
            }
          });
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
}

void createISOImage(JobConnection& connection) {
  log(2, "Server::createISOImage() " + dataDirectory(connection));
  connection.hint("writer reserved");
  connection.hint("CD detected");
  connection.hint("making image");

  const Settings& settings = connection.settings();
  Process mkisofs(settings.getToolPath("mkisofs"));
  buildMkisofs(connection, mkisofs);
  int limitMB = settings.getActiveInt("transferLimitMB");
  long long limit = static_cast<long long>(limitMB) * 1024;
  int silenceMs = WritingTimings::current().mkisofsSilenceSeconds * 1000;

  ImageSender sender(connection);
  std::vector<unsigned char> input(kSectorsPerRead * kSector);
  size_t filled = 0;
  long sectors = 0;
  long skipping = 0;
  bool messagesOpen = true;
  for (;;) {
    pollfd p[2] = {{mkisofs.getStdoutFd(), POLLIN, 0},
                   {messagesOpen ? mkisofs.getStderrFd() : -1, POLLIN, 0}};
    int ready;
    do {
      ready = poll(p, 2, silenceMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) {
      sender.flush();
      mkisofs.terminate();
      throw Exception("mkisofs timeout");
    }
    if (p[1].revents != 0) {
      sender.flush();
      do {
        const char* line = mkisofs.readLine(0);
        if (line == nullptr) {
          messagesOpen = false;
          break;
        }
        connection.info("MKISOFS", String(line));
        if (std::optional<double> percent = mkisofsPercent(line)) sendPercent(connection, *percent);
      } while (mkisofs.lineReady());
    }
    if (p[0].revents == 0) continue;

    ssize_t n = mkisofs.readStdout(input.data() + filled, input.size() - filled);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) break;
    filled += static_cast<size_t>(n);
    size_t used = 0;
    for (; filled - used >= kSector; used += kSector) {
      const unsigned char* sector = input.data() + used;
      ++sectors;
      if (skipping > 0) {
        --skipping;
        continue;
      }
      if (std::optional<Placeholder> placeholder = findPlaceholder(sector, kSector)) {
        sender.flush();
        connection.reply(702, placeholder->text, 3);
        skipping = placeholder->followingSectors();
        continue;
      }
      if (limit < 1) {
        sender.flush();
        throw Exception(String::seed + "The transfer of image files is currently" +
                        " limited by the owner of the server to " + limitMB + " MB!");
      }
      limit -= 2;
      sender.sector(sectors, sector);
    }
    sender.flush();  // the collected parts point into input, which moves now
    std::memmove(input.data(), input.data() + used, filled - used);
    filled -= used;
  }
  sender.flush();
  while (messagesOpen) {
    const char* line = mkisofs.readLine(0);
    if (line == nullptr) break;
    connection.info("MKISOFS", String(line));
  }
  // The stream ends when mkisofs ends; only a clean exit makes it a whole image.
  if (mkisofs.getResult() != 0) throw Exception("can't make CD-image");
  log(3, format("sectors = %ld", sectors));
  log(3, "image complete");
  connection.ok("cdrecord success");
}

}  // namespace vz
