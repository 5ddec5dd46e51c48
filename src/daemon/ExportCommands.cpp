// The commands that show the export directory to the client: "list" and "stat". Names are
// checked for ".." parts before they are joined to the directory.

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/format.h"
#include "daemon/CommandLine.h"
#include "daemon/NameCoding.h"
#include "daemon/Server.h"
#include "spool/ExportTree.h"

namespace vz {

namespace {

// An empty name gives the export directory itself: "/export" + "/" + "" loses its trailing slash
// again.
String exportPath(const Settings& settings, const String& relative) {
  checkFileName(relative);
  return withoutTrailingSlashes(settings.getActiveValue("exportDir") + "/" + relative);
}

}  // namespace

void Server::commandList(const CommandLine& command) {
  String directory = exportPath(settings(), command.arg(1));
  UniqueDir dir(opendir(directory.bytes()));
  // Whatever makes opendir fail, a missing directory or lacking permission included, gets this
  // same answer.
  if (!dir) throw Exception("not a directory");
  LineBatch batch(*this);
  while (dirent* entry = readdir(dir.get())) {
    String name(entry->d_name);
    if (name == "." || name == "..") continue;
    info("HINT", listLine(directory, name));
  }
  ok("list done");
}

void Server::commandStat(const CommandLine& command) {
  String path = exportPath(settings(), command.arg(1));
  // stat follows symbolic links, so a link to a directory is reported as "d" and a dangling link
  // does not exist.
  struct stat status {};
  if (::stat(path.bytes(), &status) != 0) throw Exception("does not exist");
  LineBatch batch(*this);
  bool directory = S_ISDIR(status.st_mode);
  String information;
  if (directory) {
    TreeSize size = treeSize(path);
    // The two numbers have no separator: adding 1000000000 keeps the kilobytes at ten digits while
    // they stay below 9000000000, so the client can split from the right. 12 files and 345 KB give
    // "121000000345".
    information = format(" treeSizeKB %lld%lld", static_cast<long long>(size.files),
                         static_cast<long long>(size.kilobytes + 1000000000));
  } else {
    information = audioInformation(path, command.arg(1));
  }
  // For a directory st_size is that of the directory entry itself; the size of its contents is in
  // the information appended.
  info("HINT", format("%s %lld", directory ? "d" : "f", static_cast<long long>(status.st_size)) +
                   information);
  ok(String());
}

}  // namespace vz
