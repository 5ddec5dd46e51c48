// Saved projects: the recorded command lines of a client, one file per project below
// projectsDir/<user>. The server keeps and returns the lines; their meaning is the client's.
// The user's directory name is made safe first, and project files are never opened through a
// link.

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

namespace vz {

namespace {

constexpr int kMaxProjectPath = 1023;

String userProjectsDir(const String& userName) {
  return withoutTrailingSlashes(Config::instance().getActiveValue("projectsDir") + "/" +
                                safePathComponent(userName));
}

String projectPath(const String& userName, const String& project) {
  checkFileName(project);
  String path = userProjectsDir(userName) + "/" + project;
  if (path.length() > kMaxProjectPath) path = path.substring(0, kMaxProjectPath);
  return path;
}

}  // namespace

void Server::commandListProjects(const CommandLine&) {
  String directory = userProjectsDir(userName_);
  UniqueDir dir(opendir(directory.bytes()));
  if (!dir) throw Exception("Cannot open the directory " + directory);
  while (dirent* entry = readdir(dir.get())) {
    String name(entry->d_name);
    if (name == "." || name == "..") continue;
    SessionSummary session = sessionSummary(name);
    struct stat status {};
    long long time = ::stat((directory + "/" + name).bytes(), &status) == 0
                         ? static_cast<long long>(status.st_mtime)
                         : 0;
    info("HINT", encodeName(name) + format(" %d %d %d %lld", session.files, session.tracks,
                                           session.kilobytes, time));
  }
  ok(String());
}

void Server::commandSaveProject(const CommandLine& command) {
  requireLogin();
  projectFile_.reset();
  String path = projectPath(userName_, command.arg(1));
  makeParentDirs(path.bytes());
  int fd = ::open(path.bytes(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  std::FILE* file = fd >= 0 ? fdopen(fd, "w") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    throw Exception("Cannot open " + path);
  }
  projectFile_.reset(file);
  log(3, "project " + path + " started");
  ok(String());
}

void Server::commandLoadProject(const CommandLine& command) {
  requireLogin();
  projectFile_.reset();
  String path = projectPath(userName_, command.arg(1));
  int fd = ::open(path.bytes(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  std::FILE* file = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (!file) {
    if (fd >= 0) ::close(fd);
    throw Exception("Cannot open " + path);
  }
  UniqueFile closer(file);
  char line[kLineSize];
  while (std::fgets(line, sizeof line, file)) {
    line[strcspn(line, "\n")] = '\0';
    info("HINT", String(line));
  }
  ok(String());
}

}  // namespace vz
