// DVD writing. growisofs makes the image on the fly with the configured mkisofs, which it finds
// in MKISOFS; that variable goes into the child's own environment, never into the daemon's, so
// writers started at the same time on other threads see nothing change. Every exit status other
// than 0 is a failed write: a disc reported as written when it is not is lost to its user.
#include "writing/DvdWriting.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/format.h"
#include "spool/Session.h"
#include "writing/BlankingCopying.h"
#include "writing/DvdOutput.h"
#include "writing/ImageCreation.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/ReadLines.h"
#include "writing/ToolSettings.h"
#include "writing/Writer.h"
#include "writing/WritingTimings.h"

// Runs the DVD tools for the writer the calling thread holds and turns their output into client
// hints, writer status and exceptions. Each run builds a Process, starts it and hands its lines
// through readAll to a callback that consults a parser of DvdOutput.h. The writer's MediumInfo is
// the shared state: the inspection stores type and blank state there, and writeDVD and growisofs
// later choose formatting and options from them, so the inspection belongs before the write.
// writeDVD formats first if needed and then repeats only the growisofs run when the drive cannot
// be opened. Blanking takes its own path through growisofs, or leaves for the CD code.
extern char** environ;

namespace vz {

namespace {

// What is assumed of a DVD before writing or blanking, in sectors of 2048 bytes.
constexpr int kDvdSectors = 2295104;
// Counts the first try too, so a drive that stays busy gets two retries.
constexpr int kOpenAttempts = 3;

// Arguments and environment must be complete before this call, because it launches the process.
void startTool(JobConnection& connection, Process& tool) {
  tool.logCommandLine();
  tool.setOutputLog(connection.nextOutputLogName().bytes());
  tool.start(nullptr, false);
}

// The daemon's environment with MKISOFS naming the configured mkisofs.
std::vector<std::string> environmentWithMkisofs(const String& mkisofs) {
  std::vector<std::string> environment;
  // environ itself may be null, for example after clearenv, hence the test before the first
  // dereference.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    // An inherited MKISOFS entry is dropped so that the one appended below is the only one. The
    // eight characters compared include the equals sign, so a variable such as MKISOFS_DIR is
    // kept.
    if (std::strncmp(*e, "MKISOFS=", 8) != 0) environment.emplace_back(*e);
  }
  environment.push_back(std::string("MKISOFS=") + mkisofs.bytes());
  return environment;
}

// Resets the status for a new run. The block counts are an assumed size, 2295104 * 2048 =
// 4700372992 bytes, and blocksRemaining is left alone. growisofs calls this on each attempt, so a
// retry restarts the percentage and the start time.
void startWriting(const Writer& writer, WriterState state) {
  writer.setFifo(100);
  writer.setPercent(0);
  writer.setState(state);
  MediumInfo& medium = writer.medium();
  medium.blocksTotal = medium.blocksCurrent = kDvdSectors;
  writer.status().setStarted(time(nullptr));
}

// %f gives six decimals: 42.5 goes out as "percentDone 42.500000". The writer's own percentage is
// set separately by the callers, as an integer.
void sendPercent(JobConnection& connection, double percent) {
  connection.hint(format("%s %f", "percentDone", percent));
}

// The session's track that goes on the DVD: the data tree or the image file.
String sessionTrack(JobConnection& connection) {
  // Needs an open session; growisofs runs checkDVDSize first for this reason.
  Session* session = connection.session();
  session->closeAudioTrack();
  std::vector<String> tracks = session->trackFiles();
  if (tracks.empty()) throw Exception("empty session");
  return tracks.front();
}

// stat follows links, so a link to a directory counts as one. A path that cannot be examined
// counts as no directory.
bool isDirectoryEntry(const String& path) {
  struct stat st {};
  return ::stat(path.bytes(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool hasVideoDirectory(const String& track) {
  String base = withoutTrailingSlashes(track);
  return isDirectoryEntry(base + "/VIDEO_TS") || isDirectoryEntry(base + "/video_ts");
}

// The empty directory whose file system a quick DVD blank writes: "blank" in the daemon's log
// directory, made with mode 0700 and never reached through a link. Anything found in it would be
// written to the user's disc, so a directory that is not empty is refused.
String emptyDirectory(const Settings& settings) {
  String parent = withoutTrailingSlashes(settings.logDir());
  UniqueFd dir = openNoLinks(parent, O_RDONLY | O_DIRECTORY, 0700, BelowOptions{0700, {}});
  if (!dir) throw Exception("cannot open " + parent);
  // A directory left by an earlier blanking is reused, so EEXIST is no error here; its contents
  // are checked below.
  if (mkdirat(dir.get(), "blank", 0700) != 0 && errno != EEXIST) {
    throw Exception("cannot create " + parent + "/blank");
  }
  // Opened relative to the parent's descriptor, so the parent path is not resolved a second time.
  // O_NOFOLLOW makes the open fail when "blank" is a link.
  int fd = openat(dir.get(), "blank", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw Exception("cannot open " + parent + "/blank");
  UniqueDir entries(fdopendir(fd));
  if (!entries) {
    // fdopendir takes over the descriptor only when it succeeds; after a failure it must be closed
    // here.
    close(fd);
    throw Exception("cannot open " + parent + "/blank");
  }
  while (dirent* entry = readdir(entries.get())) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      throw Exception(parent + "/blank is not empty");
    }
  }
  return parent + "/blank";
}

}  // namespace

// Needed only for write modes 1 and 2: a copy reads from the source drive and uses no session.
void checkDVDSize(JobConnection& connection) {
  if (connection.session() == nullptr) {
    throw Exception("DVDplusRW::checkDVDSize: session == NULL");
  }
}

void run_DVDplusRW_mediainfo(JobConnection& connection) {
  Writer writer = Writer::current();
  MediumInfo& medium = writer.medium();
  const Settings& settings = connection.settings();
  if (settings.simulation()) {
    String requested = connection.answeredOptions().mediumType;
    // An empty request keeps the type the medium already has.
    if (!requested.isEmpty()) medium.type = requested;
    // The simulated drive answers the table of contents for DVDs too; without it a blank DVD
    // would never be formatted or started anew in simulation.
    if (medium.type.startsWith("DVD")) readTOC(connection);
    return;
  }
  log(3, "ServerPro::run_DVDplusRW_mediainfo");
  Process tool(settings.getToolPath("dvd+rw-mediainfo"));
  tool.addArg(writer.config().rawDevice);
  startTool(connection, tool);
  DvdMediaInfoOutput output(medium.type);
  readAll(tool, WritingTimings::current().dvdSilenceSeconds, "run_DVDplusRW_mediainfo timeout",
          [&](const char* line) { output.examine(line); });
  // The parser's findings are stored before the exit status is looked at, so a nonzero status is
  // logged but does not discard them.
  medium.type = output.type();
  medium.blank = output.blank() ? Blank::kYes : Blank::kNo;
  int result = tool.getResult();
  if (result != 0) log(1, String::seed + "result of dvd+rw-mediainfo = " + result);
}

void run_DVDplusRW_format(JobConnection& connection, bool force) {
  Writer writer = Writer::current();
  writer.setFifo(100);
  writer.setPercent(0);
  writer.setState(WriterState::kWriting);
  writer.status().setStarted(time(nullptr));
  connection.hint("dvd-format started");
  log(3, "ServerPro::run_DVDplusRW_format");

  Process tool(connection.settings().getToolPath("dvd+rw-format"));
  if (force) tool.addArg("-force");
  tool.addArg(writer.config().rawDevice);
  startTool(connection, tool);
  DvdFormatOutput output;
  readAll(tool, WritingTimings::current().dvdSilenceSeconds, "run_DVDplusRW_format timeout",
          [&](const char* line) {
            connection.info("MKISOFS", String(line));
            // The client has received the raw line by now; only progress lines go on to update the
            // percentage.
            if (!output.examine(line)) return;
            sendPercent(connection, output.percent());
            writer.setPercent(static_cast<int>(output.percent()));
          });
  int result = tool.getResult();
  if (result != 0) {
    log(1, String::seed + "result of dvd+rw-format = " + result +
               (output.errorText().isEmpty() ? String() : " (" + output.errorText() + ")"));
  }
}

void growisofs(JobConnection& connection, int writeMode) {
  Writer writer = Writer::current();
  MediumInfo& medium = writer.medium();
  const Settings& settings = connection.settings();
  const Options& options = connection.options();
  const String& rawDevice = writer.config().rawDevice;

  String what = "copy";
  if (writeMode != 0) {
    checkDVDSize(connection);
    what = sessionTrack(connection);
  }
  startWriting(writer, WriterState::kWriting);
  connection.hint("growisofs started");
  log(3, "ServerPro::growisofs " + what);

  Process tool(settings.getToolPath("growisofs"));
  bool anew = options.blankTOC || options.format;
  // "-M" appends a session to what the disc holds, "-Z" starts it anew. Only a data tree can be
  // appended: mode 1 on a medium not known to be blank, with neither blankTOC nor format, gives
  // "-M"; modes 0 and 2 give "-Z" whatever the options say.
  tool.addArg(writeMode == 1 && !anew && medium.blank != Blank::kYes ? "-M" : "-Z");
  if (writeMode == 1) {
    // No "=source" here: the data to write follows as mkisofs arguments, added by buildMkisofs
    // below.
    tool.addArg(rawDevice);
  } else if (writeMode == 0) {
    int source = connection.sourceWriter();
    if (source < 0) throw Exception("Internal error: Has no source drive");
    tool.addArg(rawDevice + "=" + Writer(source).config().rawDevice);
  } else {
    tool.addArg(rawDevice + "=" + what);
  }
  // The suboptions form one comma-separated argument: a DVD+R_DL with format set yields
  // "-use-the-force-luke=notray,tty,4gms".
  tool.addArg(String("-use-the-force-luke=notray") + (anew ? ",tty" : "") +
              (medium.type == "DVD+R_DL" ? ",4gms" : ""));
  if (simulatedWrite(settings, options)) tool.addArg("-dry-run");
  if (settings.getActiveBoolean("overburnSupport")) tool.addArg("-overburn");
  if (options.speed > 0) tool.addArg("-speed=%d", options.speed);
  if (options.dvdVideo && writeMode == 1 && hasVideoDirectory(what)) tool.addArg("-dvd-video");
  tool.setEnvironment(environmentWithMkisofs(settings.getToolPath("mkisofs")));

  if (writeMode == 1) {
    // buildMkisofs appends the mkisofs arguments and also starts the process, so startTool must
    // not run as well. growisofs's own options have to be added before this point.
    buildMkisofs(connection, tool);
  } else {
    startTool(connection, tool);
  }

  const WritingTimings& timings = WritingTimings::current();
  int silence = timings.dvdSilenceSeconds;
  GrowisofsOutput output(rawDevice, &medium);
  // Outside a copy this is just the writer itself, as a filler; the callback touches it only in
  // mode 0.
  Writer source = Writer(writeMode == 0 ? connection.sourceWriter() : writer.index());
  readAll(tool, silence, "growisofs timeout", [&](const char* line) {
    connection.info("MKISOFS", String(line));
    const GrowisofsStep& step = output.examine(line);
    switch (step.kind) {
      case GrowisofsLine::kTrayReloaded:
        connection.setMediumSettled(false);
        break;
      case GrowisofsLine::kFixating:
        // Fixation may stay quiet for longer than the write, so the silence limit changes once it
        // begins.
        silence = timings.dvdFixationSilenceSeconds;
        writer.setPercent(0);
        writer.setState(WriterState::kFixating);
        connection.hint("fixating");
        break;
      case GrowisofsLine::kSessionOffset:
        log(2, String::seed + step.mbInUse + " MB already in use");
        break;
      case GrowisofsLine::kExtents:
        // This hint replaces the one from sendPercent, which is why kExtents is excluded from the
        // general percentage branch below and sets the writer to 100 in its own.
        connection.hint(String("percentDone") + " 100");
        log(2, String::seed + "mkisofs extentsWritten = " + medium.imageKB / 1024 + " MB");
        break;
      default:
        break;
    }
    // Zero is a valid count and is sent; only -1 means there is no hint.
    if (step.kByte >= 0) connection.hint(format("KByte %ld", step.kByte));
    if (step.hasPercent && step.kind != GrowisofsLine::kExtents) {
      sendPercent(connection, step.percent);
      writer.setPercent(static_cast<int>(step.percent));
      // In a copy the source drive's status follows the image percentages only, not the
      // "done/total" lines of the write.
      if (writeMode == 0 && step.kind == GrowisofsLine::kImageProgress) {
        source.setPercent(static_cast<int>(step.percent));
      }
    } else if (step.kind == GrowisofsLine::kExtents) {
      writer.setPercent(100);
    }
  });

  // Doubling turns sectors of 2048 bytes into KB: the assumed 2295104 sectors are reported as
  // 4590208. The hint precedes the status check, so a run that ends with a nonzero status sends it
  // too.
  connection.hint(format("capacity %d %d %d", 2 * medium.blocksTotal, 2 * medium.blocksCurrent,
                         2 * medium.blocksRemaining));
  log(4, String::seed + "blocks0 = " + medium.blocksTotal + ", blocks1 = " + medium.blocksCurrent +
             ", blocks2 = " + medium.blocksRemaining);
  int result = tool.getResult();
  if (result == 0) return;
  log(1, String::seed + "result of growisofs = " + result);
  String failure = output.failure(result);
  // failure() is empty for a status other than 1 without an error line; status 2 then gives
  // "growisofs failed (status 2)", so the exception always has a text.
  if (failure.isEmpty()) failure = format("growisofs failed (status %d)", result);
  throw Exception(failure);
}

void writeDVD(JobConnection& connection, int writeMode) {
  Writer writer = Writer::current();
  const MediumInfo& medium = writer.medium();
  // A requested format is forced, and it takes the place of the unforced one for a blank
  // rewritable disc, so at most one format runs.
  if (connection.options().format) {
    run_DVDplusRW_format(connection, true);
  } else if (medium.blank == Blank::kYes && (medium.type == "DVD+RW" || medium.type == "DVD-RW")) {
    run_DVDplusRW_format(connection, false);
  }
  // Left only by return or throw. With "unable to open" each time, attempts 1 and 2 loop and
  // attempt 3 rethrows; another message is rethrown at once. Formatting stays outside, so a retry
  // does not repeat it.
  for (int attempt = 1;; ++attempt) {
    try {
      growisofs(connection, writeMode);
      return;
    } catch (const Exception& e) {
      // The drive may still be busy from the format or the last tray move.
      if (!e.getMessage().startsWith("unable to open") || attempt >= kOpenAttempts) throw;
      log(3, format("growisofs retry %d: ", attempt + 1) + e.getMessage());
    }
  }
}

void run_dvdBlank(JobConnection& connection, const String& mode) {
  const Options& options = connection.options();
  // Decided by the medium type the client asked for, not by the one found in the drive.
  if (options.mediumType != "DVD-RW" && options.mediumType != "DVD+RW") {
    run_cdrecordBlank(connection, mode);
    return;
  }
  Writer writer = Writer::current();
  const Settings& settings = connection.settings();
  const String& rawDevice = writer.config().rawDevice;
  startWriting(writer, WriterState::kBlanking);
  connection.hint("growisofs started");
  log(3, "DVDplusRW::run_cdrecordBlank " + mode);

  Process tool(settings.getToolPath("growisofs"));
  tool.addArg("-Z");
  if (mode == "all") {
    tool.addArg(rawDevice + "=/dev/zero");
  } else {
    tool.addArg(rawDevice);
    // growisofs passes this directory to mkisofs, so the quick blank needs the MKISOFS variable
    // set below.
    tool.addArg(emptyDirectory(settings));
  }
  tool.addArg("-use-the-force-luke");
  if (simulatedWrite(settings, options)) tool.addArg("-dry-run");
  if (options.speed > 0) tool.addArg("-speed=%d", options.speed);
  tool.setEnvironment(environmentWithMkisofs(settings.getToolPath("mkisofs")));
  startTool(connection, tool);

  // Only the transfer percentages count here; the medium's block counts stay as they are.
  MediumInfo scratch;
  GrowisofsOutput output(rawDevice, &scratch);
  readAll(tool, WritingTimings::current().dvdSilenceSeconds, "growisofs timeout",
          [&](const char* line) {
            connection.info("MKISOFS", String(line));
            long long done = 0, total = 0;
            // Only lines that begin with two numbers, such as "1048576/4700372992", and have a
            // positive total reach the parser. Error lines therefore neither throw here nor leave
            // a message, and the outcome rests on the exit status alone.
            if (std::sscanf(line, "%lld/%lld", &done, &total) != 2 || total <= 0) return;
            const GrowisofsStep& step = output.examine(line);
            if (!step.hasPercent) return;
            sendPercent(connection, step.percent);
            writer.setPercent(static_cast<int>(step.percent));
          });
  int result = tool.getResult();
  if (result == 0) return;
  log(1, String::seed + "result of growisofs = " + result);
  throw Exception(result == 1 ? String("growisofs failed")
                              : format("growisofs failed (status %d)", result));
}

}  // namespace vz
