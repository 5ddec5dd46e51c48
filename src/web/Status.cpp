/*
 * Renders the status tables and the about page as HTML text, and runs the separate status server
 * on the configured port. registerStatusPages ties the renderers to marker names; from then on a
 * page request reaches them through MarkerBuilders. Figures come from the settings, the session
 * history, the writer status table and the callbacks given to setSources. The output still holds
 * <i18n> elements, which the page server translates after the markers are filled, so text from
 * outside is escaped here first. One mutex guards the callbacks, another the state of the status
 * server.
 */
#include "web/Status.h"

#include "config/Config.h"
#include "config/Settings.h"
#include "core/Log.h"
#include "core/SessionHistory.h"
#include "core/Version.h"
#include "core/WriterStatus.h"
#include "core/format.h"
#include "web/Site.h"
#include "web/StatusServer.h"

namespace vz {

namespace {

String number(long long n) { return String::seed + n; }

// The outside programs the daemon runs, each with the page of the package that provides it.
struct Program {
  const char* name;
  const char* home;
};
constexpr Program kPrograms[] = {
    {"cdrdao", "https://packages.debian.org/stable/cdrdao"},
    {"cdrecord", "https://packages.debian.org/stable/wodim"},
    {"dvd+rw-tools", "https://packages.debian.org/stable/growisofs"},
    {"mkisofs", "https://packages.debian.org/stable/genisoimage"},
    {"mpg123", "https://packages.debian.org/stable/mpg123"},
    {"ogg123", "https://packages.debian.org/stable/vorbis-tools"},
    {"sox", "https://packages.debian.org/stable/sox"},
};

struct Translation {
  const char* language;
  const char* translators;
};
constexpr Translation kTranslations[] = {
    {"English", "the Vedizodez developers"},
    {"Deutsch", "the Vedizodez developers"},
};

// Wording for the states in which a writer is at work. The default covers kFree and kReserved,
// which writersTable words itself, and gives an empty text.
const char* stateText(WriterState state) {
  switch (state) {
    case WriterState::kBlanking:
      return "<i18n>blanking CD-RW</i18n> (cdrecord)";
    case WriterState::kCreatingImage:
      return "<i18n>creating image</i18n> (mkisofs)";
    case WriterState::kWriting:
      return "<i18n>writing</i18n> (cdrecord)";
    case WriterState::kFixating:
      return "<i18n>fixating</i18n> (cdrecord)";
    case WriterState::kVerifying:
      return "<i18n>verifying</i18n>";
    case WriterState::kReading:
      return "<i18n>reading</i18n>";
    default:
      return "";
  }
}

}  // namespace

Status::Status(Config& config) : Status(config, SessionHistory::instance()) {}

Status::Status(Config& config, SessionHistory& history) : config_(config), history_(history) {
  log(4, "Status::Status()");
}

Status& Status::instance() {
  static Status& status = *new Status(Config::instance());  // outlives every page thread
  return status;
}

void Status::setSources(StatusSources sources) {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  sources_ = std::move(sources);
}

// Returns a copy, so that callers run the callbacks without holding sourcesMutex_; a slow callback
// then does not block setSources.
StatusSources Status::sources() const {
  std::lock_guard<std::mutex> lock(sourcesMutex_);
  return sources_;
}

void Status::init() { followStatusPort(); }

// Brings the status server in line with the configured port, and may be called again after the
// settings change. An unchanged port returns at once and leaves the running server alone; port 0
// means no server. A change from 8001 to 8002, for example, stops the old server, clears the state
// and starts a new one.
void Status::followStatusPort() {
  int port = config_.settings()->statusPortNo();
  std::lock_guard<std::mutex> lock(serverMutex_);
  if (port == serverPort_) return;
  if (serverStop_) serverStop_->stop();
  serverStop_.reset();
  // Cleared before the new start is tried: if that start fails, the next call sees a port other
  // than 0 and tries again instead of taking it for unchanged.
  serverPort_ = 0;
  if (port == 0) return;
  StatusServer::Options options;
  options.port = port;
  options.stop = std::make_shared<StatusServerStop>();
  // Asks for the current settings at each call, so a changed main port is seen without a restart
  // of this server. The captured this requires the Status to outlive the server.
  options.mainPort = [this] { return config_.settings()->getActiveInt("portNo"); };
  // Taken before options is moved into the server; it is the handle by which a later call stops
  // it.
  std::shared_ptr<StatusServerStop> stop = options.stop;
  auto* server = new StatusServer(std::move(options));
  // A server that did not start is deleted here. After a successful start this object keeps no
  // pointer to the server, just the stop handle.
  if (!server->start()) {
    log(1, "Status::init(): cannot start the status server");
    delete server;
    return;
  }
  serverPort_ = port;
  serverStop_ = std::move(stop);
}

// Puts text into the cell as it is, because callers pass markup such as <i18n> elements. Text from
// clients or the configuration must be escaped before it gets here.
String Status::cell(const String& text) { return String::seed + kCellStart + text + kCellEnd; }

// Two rows, each with the present figure beside its configured limit. A callback that is not set,
// or a store that returns no figures, shows as "?" so that it can't be mistaken for zero.
String Status::connectsTable() {
  std::shared_ptr<const Settings> settings = config_.settings();
  StatusSources s = sources();
  String connections = s.openConnections ? number(s.openConnections()) : String("?");
  std::optional<StoreFigures> store = s.store ? s.store() : std::nullopt;
  String projects = store ? number(store->sessions) : String("?");
  return String::seed + "<tr>\n" + cell("<i18n>Connections</i18n>") + cell(connections) +
         cell(number(settings->getActiveInt("maxOpenConnections"))) + "</tr><tr>\n" +
         cell("<i18n>Projects</i18n>") + cell(projects) +
         cell(number(settings->getActiveInt("maxOpenSessions"))) + "</tr>\n";
}

String Status::storeTable() {
  StatusSources s = sources();
  std::optional<StoreFigures> store = s.store ? s.store() : std::nullopt;
  String sessions = store ? number(store->sessions) : String("?");
  // Whole megabytes, rounded down: 1536 KB shows as 1.
  String used = store ? number(store->usedKB / 1024) : String("?");
  String most = store ? number(store->maxKB / 1024) : String("?");
  return String::seed + "<tr>" + cell(sessions + " <i18n>projects</i18n>") +
         cell(number(config_.settings()->getActiveInt("maxMBytesPerSession")) +
              " <i18n>MB</i18n> <i18n>per project</i18n>") +
         "</tr><tr>" + cell(used + " <i18n>MB</i18n>") + cell(most + " <i18n>MB</i18n>") +
         "</tr>\n";
}

String Status::writersTable() {
  // One snapshot for the whole table: a reload may publish another while this runs.
  std::shared_ptr<const Settings> settings = config_.settings();
  bool showUsers = settings->getActiveBoolean("showUsers");
  // Called without the test for an empty function that the other sources get, so the sources in
  // force must include a clock. One reading serves every row.
  time_t now = sources().now();
  String rows;
  const std::vector<WriterConfig>& writers = settings->plain().writers.records();
  // The position in the configured list is also the index into the status table, so both sizes
  // bound the loop. Configured writers beyond kEntries get no row.
  for (size_t i = 0; i < writers.size() && i < WriterStatusTable::kEntries; i++) {
    const WriterConfig& writer = writers[i];
    WriterSnapshot entry = WriterStatusTable::instance().snapshot(static_cast<int>(i));
    String stateCell, lastCell;
    switch (entry.state) {
      case WriterState::kFree:
        stateCell = "<i18n>free</i18n>";
        lastCell = "&nbsp;";
        break;
      case WriterState::kReserved: {
        stateCell = "<i18n>reserved</i18n>";
        if (showUsers) {
          stateCell += " <i18n>by</i18n> " + htmlEscape(entry.ownerUser.view(), true) + "@" +
                       htmlEscape(entry.ownerHost.view(), true);
        }
        // Time left of the reservation, held at 0 once the deadline has passed so that no negative
        // time is shown. With 3725 seconds left the cell reads 01:02:05: 3725 / 3600 is 1, 3725 /
        // 60 % 60 is 2 and 3725 % 60 is 5.
        long left = entry.deadline > now ? static_cast<long>(entry.deadline - now) : 0;
        lastCell = format("%02ld:%02ld:%02ld", left / 3600, left / 60 % 60, left % 60);
        break;
      }
      // The working states show their progress in percent in the column where a reservation shows
      // its remaining time.
      default:
        stateCell = stateText(entry.state);
        lastCell = "&nbsp;" + number(entry.percent) + "%";
    }
    rows += "<tr>" + cell(number(settings->getActiveInt((writer.itemPrefix + ".no").view()))) +
            cell(htmlEscape(writer.ident.view(), true)) +
            cell(htmlEscape(writer.media.view(), true)) + cell(stateCell) + cell(lastCell) +
            "</tr>";
  }
  return rows;
}

// One row per finished session from the history, under a header built from the same settings
// snapshot, so that a reload in between can't give header and rows different columns.
String Status::sessionsTable() {
  std::shared_ptr<const Settings> settings = config_.settings();
  bool showUsers = settings->getActiveBoolean("showUsers");
  bool projectInfo = settings->getActiveBoolean("askForProjectInfo");
  int length = settings->getActiveInt("historyLength");
  String out = String::seed + "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">\n" +
               "<th><i18n>No</i18n></th>" + "<th><i18n>Date</i18n></th>" +
               "<th><i18n>Time</i18n></th>" + "<th><i18n>User</i18n></th>" +
               "<th><i18n>Size</i18n></th>" + "<th><i18n>Result</i18n></th>";
  if (projectInfo) {
    out += String::seed + "<th><i18n>Initiator</i18n></th>" + "<th><i18n>Addressee</i18n></th>" +
           "<th><i18n>Project</i18n></th>" + "<th><i18n>Contents</i18n></th>";
  }
  out += "\n</tr>\n";
  // Texts of clients and tools; "@" too, so that the page server takes none for a variable.
  auto text = [](const String& t) { return cell(htmlEscape(t.view(), true)); };
  // A negative historyLength is passed on as 0.
  for (const HistoryRow& row : history_.newest(length > 0 ? length : 0)) {
    const SessionRecord& r = row.record;
    int64_t kb = r.kilobytes;
    // User and size are written out by hand because they need their own alignment, which cell does
    // not offer. With showUsers off, the name is replaced before it reaches the page. Sizes up to
    // 1024 KB stay in KB, larger ones are cut to whole MB: 1024 gives "1024 KB", 2047 gives "1
    // MB".
    out += "<tr>" + cell(number(row.number)) + text(r.date) + text(r.time) +
           "<td align=\"center\" bgcolor=" + kCellColour + ">" +
           (showUsers ? htmlEscape(r.user.view(), true) : String("<i18n>anonymous</i18n>")) +
           kCellEnd + "<td align=\"right\" bgcolor=" + kCellColour + " nowrap=\"nowrap\">" +
           (kb <= 1024 ? number(kb) + " KB" : number(kb / 1024) + " MB") + kCellEnd +
           text(r.result);
    // The header adds four columns under the same setting, so a record needs four entries here for
    // its cells to line up.
    if (projectInfo) {
      for (const String& info : r.projectInfo) out += text(info);
    }
    out += "</tr>\n";
  }
  return out;
}

// The first figure of each row leaves out the "Before" counts of the history, the second includes
// them. Megabytes are added before the division, so remainders count: 600 MB now and 600 before
// give 0 GB and 1 GB.
String Status::statisticsTable() {
  int sessions = history_.okSessions();
  int mbytes = history_.okMBytes();
  return "<tr>" + cell("<i18n>Sessions</i18n>") + cell(number(sessions)) +
         cell(number(sessions + history_.okSessionsBefore())) + "</tr>\n" + "<tr>" +
         cell("<i18n>GB written</i18n>") + cell(number(mbytes / 1024)) +
         cell(number((history_.okMBytesBefore() + mbytes) / 1024)) + "</tr>\n";
}

// Returns a whole HTML document, unlike the table methods, whose rows need a table around them.
// The program and translator lists are constants and go in unescaped; the project address comes
// from the Site and is escaped both as link target and as link text.
String Status::aboutPage() {
  Site& s = site();
  String programs;
  for (const Program& program : kPrograms) {
    programs += String::seed + "<tr>" + kCellStart + "<a href=\"" + program.home + "\">" +
                program.name + "</a>" + kCellEnd + "</tr>\n";
  }
  String translations;
  for (const Translation& t : kTranslations) {
    translations += String::seed + "<tr>" + kCellStart + t.language + kCellEnd + kCellStart +
                    t.translators + kCellEnd + "</tr>\n";
  }
  String grid =
      "<table class=\"data\" bgcolor=\"<i18n>colorTableGrid</i18n>\" cellspacing=\"1\" "
      "cellpadding=\"6\">\n";
  String header = "<tr bgcolor=\"<i18n>colorTableHeaderBackground</i18n>\">";
  return String::seed +
         "<!DOCTYPE HTML PUBLIC \"-//W3C//DTD HTML 4.01 Transitional//EN\" "
         "\"http://www.w3.org/TR/html4/loose.dtd\">\n" +
         "<html>\n<head>\n<title>" + kProgramName + " - <i18n>About</i18n></title>\n</head>\n" +
         "<body>\n<table width=\"100%\" class=\"about\">\n<tr><td>\n" + "<h2 align=\"center\">" +
         kProgramName + " " + kVersion + "</h2>\n" +
         "<h3 align=\"center\"><i18n>about.intro</i18n> <a href=\"" +
         htmlEscape(s.projectHome().view()) + "\">" + htmlEscape(s.projectHome().view()) +
         "</a></h3>\n" + "<div class=\"card\">\n<p><i18n>about.tls</i18n> " +
         "<a href=\"https://www.openssl.org/\">https://www.openssl.org/</a></p>\n</div>\n" +
         "<div class=\"cards\">\n<div class=\"card\">\n" + grid + header +
         "<th><i18n>The local</i18n> " + kProgramName + " <i18n>uses</i18n></th></tr>\n" +
         programs + "</table>\n</div>\n" + "<div class=\"card\">\n" + grid + header +
         "<th><i18n>Translation</i18n></th><th><i18n>Translator(s)</i18n></th></tr>\n" +
         translations + "</table>\n</div>\n</div>\n" + "</td></tr>\n</table>\n</body>\n</html>\n";
}

// The builders keep a reference to status, so it must live as long as they can be called. They
// ignore the page path, and they render anew at each call, so a page shows the figures of the
// moment it is served.
void registerStatusPages(Status& status) {
  MarkerBuilders& builders = MarkerBuilders::instance();
  builders.set("status.connects", [&status](const String&) { return status.connectsTable(); });
  builders.set("status.store", [&status](const String&) { return status.storeTable(); });
  builders.set("status.sessions", [&status](const String&) { return status.sessionsTable(); });
  builders.set("status.statistics", [&status](const String&) { return status.statisticsTable(); });
  builders.set("status.writers", [&status](const String&) { return status.writersTable(); });
  builders.set("about", [&status](const String&) { return status.aboutPage(); });
}

}  // namespace vz
