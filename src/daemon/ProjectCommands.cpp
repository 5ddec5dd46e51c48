// The project commands: the files are the spool's (spool/ProjectFiles.h); while a project is
// recorded, the dispatcher writes the recording commands into it.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/format.h"
#include "daemon/CommandLine.h"
#include "daemon/NameCoding.h"
#include "daemon/Server.h"
#include "spool/ProjectFiles.h"

namespace vz {

namespace {

// Made anew for each command, so projectsDir comes from the settings snapshot that command holds.
ProjectFiles projectFiles(const Settings& settings, const String& userName) {
  return ProjectFiles(settings.getActiveValue("projectsDir"), userName);
}

}  // namespace

// Needs no login: userKey() then yields the anonymous key. The totals come from the user's session
// with the project's name and are 0 when there is none.
void Server::commandListProjects(const CommandLine&) {
  LineBatch batch(*this);
  for (const ProjectFiles::Entry& entry : projectFiles(settings(), userKey()).list()) {
    SessionSummary session = sessionSummary(entry.name);
    info("HINT", encodeName(entry.name) + format(" %d %d %d %lld", session.files, session.tracks,
                                                 session.kilobytes,
                                                 static_cast<long long>(entry.modified)));
  }
  ok(String());
}

// The login check comes first, so a refused command leaves a running recording alone. The old file
// is then closed before create(), so if that throws, nothing is being recorded.
void Server::commandSaveProject(const CommandLine& command) {
  requireLogin();
  projectFile_.reset();
  ProjectFiles files = projectFiles(settings(), userKey());
  projectFile_ = files.create(command.arg(1));
  log(3, "project " + files.path(command.arg(1)) + " started");
  ok(String());
}

// Ends a running recording, then sends the stored commands back as HINT lines without running
// them.
void Server::commandLoadProject(const CommandLine& command) {
  requireLogin();
  projectFile_.reset();
  UniqueFile file = projectFiles(settings(), userKey()).open(command.arg(1));
  LineBatch batch(*this);
  char line[kLineSize];
  // fgets takes at most 1023 bytes at a time, so a longer stored line reaches the client as
  // several HINT lines.
  while (std::fgets(line, sizeof line, file.get())) {
    line[strcspn(line, "\n")] = '\0';
    info("HINT", String(line));
  }
  ok(String());
}

}  // namespace vz
