// The status data of the daemon: the table rows of the status page (connections and projects,
// store use, writers, statistics, the history of the last sessions) and the about page. The rows
// are built from copies: the writer table of the configuration is handed out whole, so a page
// served while a reload replaces it reads the old one or the new one, never a half-built one, and
// the writers' states come from snapshots of the writer status table.
//
// What other subsystems know (how many clients are connected, what the spool store holds) comes
// through StatusSources, which the daemon installs; without a source the tables show "?".
// Everything a client or a tool supplied (user and host names, writer identities, project texts,
// results) is HTML-escaped on its way into a row.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "core/String.h"

namespace vz {

class Config;
class SessionHistory;
class StatusServerStop;

// What the status page shows of the spool store.
struct StoreFigures {
  int sessions = 0;
  int64_t usedKB = 0;
  int64_t maxKB = 0;
};

struct StatusSources {
  std::function<int()> openConnections;
  // Nothing when there is no store (it could not be made at the last reload).
  std::function<std::optional<StoreFigures>()> store;
  std::function<time_t()> now = [] { return time(nullptr); };
};

class Status {
 public:
  // Text pieces of every table.
  static constexpr const char* kCellStart =
      "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
  static constexpr const char* kCellEnd = "</td>";
  static constexpr const char* kCellColour = "\"<i18n>colorTableCellBackground</i18n>\"";

  // config and history must outlive the object. Logs "Status::Status()" at level 4.
  explicit Status(Config& config);
  Status(Config& config, SessionHistory& history);
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  // The status data of the running daemon, on Config::instance().
  static Status& instance();

  void setSources(StatusSources sources);

  // Called once at start-up, after the configuration is loaded: starts the status server when
  // statusPortNo is not 0.
  void init();
  // Called after every later reload: a statusPortNo that changed moves the status server to the
  // new port, 0 closes it, and a port set where there was none opens it. The old port
  // stops taking connections before this returns; binding the new one is the new server thread's.
  void followStatusPort();

  // The replacements of "<!-- connects -->", "<!-- store -->" and "<!-- writers -->" on
  // "/status.html". Item-access errors propagate.
  String connectsTable();
  String storeTable();
  String writersTable();
  // The replacements of "<!-- sessions -->" (heading and the newest historyLength rows of the
  // history) and "<!-- statistics -->" (sessions and GB written since start-up and in total).
  String sessionsTable();
  String statisticsTable();
  // The whole "/about.html" page.
  String aboutPage();

  // cell start + text + cell end.
  static String cell(const String& text);

 private:
  StatusSources sources() const;

  Config& config_;
  SessionHistory& history_;
  mutable std::mutex sourcesMutex_;  // guards sources_
  StatusSources sources_;
  std::mutex serverMutex_;  // guards the two below
  int serverPort_ = 0;      // where the running status server listens; 0 when none runs
  std::shared_ptr<StatusServerStop> serverStop_;
};

// Registers the status tables and the about page with the page server.
// REQUIRES: status outlives every page request.
void registerStatusPages(Status& status);

}  // namespace vz
