// The reload's environment checks, in the order the reload runs them:
//   before the files are read   the environment record in the log, the MIME table
//   before the first commit     user and group, the directories, the outside programs
//   after the first commit      file permissions, the tool tests, writer detection, raw devices,
//                               the decoder tests
// A check fails by throwing; the reload records the first failure and stops.

#include "config/EnvironmentChecks.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <utility>

#include "config/ToolChecks.h"
#include "config/ToolOutput.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"

namespace vz {

namespace {

using Visited = std::set<std::pair<dev_t, ino_t>>;

// 0 when passes holds for dir + "/" + every entry but "." and ".."; -1 at the first that fails and
// for a directory that cannot be listed.
int everyEntryPasses(const String& dir, const std::function<bool(const String&)>& passes) {
  DIR* d = opendir(dir.bytes());
  if (!d) return -1;
  int result = 0;
  while (struct dirent* entry = readdir(d)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (!passes(dir + "/" + name)) {
      result = -1;
      break;
    }
  }
  // The break after a failing entry leads here too, so the handle is closed on both outcomes. In a
  // recursive walk the callback runs while this directory is still open, so one handle is held for
  // each level being walked.
  closedir(d);
  return result;
}

// Follows links, since stat is used, and judges the path by a single class of permission bits, as
// the kernel does: a file owned by uid with mode 0066 fails, although its group and everyone else
// could use it. The set of visited directories is shared by the whole recursion, while depth
// shrinks by one per level.
int checkAccessBelow(const String& path, int uid, int gid, int depth, Visited& visited) {
  struct stat st;
  if (stat(path.bytes(), &st) != 0) return -1;
  mode_t bits;
  if (static_cast<int>(st.st_uid) == uid) {
    bits = S_IRUSR | S_IWUSR;
  } else if (static_cast<int>(st.st_gid) == gid) {
    bits = S_IRGRP | S_IWGRP;
  } else {
    bits = S_IROTH | S_IWOTH;
  }
  // Both the read and the write bit must be there. A file of mode 0640 reached through its group
  // has 0040 left after masking with 0060, which is not the whole mask, so the result is -1.
  if ((st.st_mode & bits) != bits) return -1;
  // At depth 0 a directory has still had its own bits tested, but its entries are not looked at.
  if (!S_ISDIR(st.st_mode) || depth <= 0) return 0;
  // A link back up the tree would otherwise be walked again and again, down to depth levels.
  if (!visited.insert({st.st_dev, st.st_ino}).second) return 0;
  return everyEntryPasses(path, [&](const String& entry) {
    return checkAccessBelow(entry, uid, gid, depth - 1, visited) == 0;
  });
}

// Builds the HTML hint for a directory error. The recursive chown it suggests matches checks that
// walk the whole tree: changing the top directory alone would let the next reload fail on a file
// below it.
String directoryHelp(const Config& config, const char* item, const String& path) {
  return String("Try one of") + "\n" + "<ul>" + "\n" + "<li>change " +
         "<a href=\"/config/directories.html\">" + item + "</a></li>" + "\n" +
         "<li>run<br>[chown " + config.userName() + " " + path + " -R]</li></ul>";
}

// The slashes are cut so that paths joined with "/" and an entry name, and those shown in
// messages, have no doubled separator.
String directory(const Config& config, const char* item) {
  return withoutTrailingSlashes(config.getActiveValue(item));
}

// Step 3: what the administrator needs to know about the machine when reading a log.
void recordEnvironment(Config& config, const EnvironmentOptions& options) {
  auto ignore = [](const String&) { return true; };
  // Each command gets its own try block: a tool that is missing or fails leaves a line in the log,
  // and the remaining ones still run. Without it an Exception from this mere record would end the
  // reload.
  auto run = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const Exception& e) {
      log(kLogSettings, "Config::reload(): " + e.getMessage());
    }
  };
  run([&] { runTool(options.unamePath, {"-a"}, options.limits, ignore, true); });
  run([&] { runTool(options.rpmPath, {"-q", "Quillon"}, options.limits, ignore, true); });
  for (const char* item : {"cdrecordInternalPath", "mkisofsInternalPath"}) {
    // The item is looked up inside the lambda, so an Exception from the look-up is logged like one
    // from the run itself.
    run([&] {
      runToolCommand(config.getActiveValue(item), {"-version"}, options.limits, ignore, true);
    });
  }
}

// Step 4. A missing table keeps the one read before.
void readMimeTypes(Config& config) {
  String path = withoutTrailingSlashes(config.configDir()) + "/" + "mime.types";
  FILE* f = fopen(path.bytes(), "rb");
  if (!f) return;
  std::string text;
  char buffer[4094];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
  fclose(f);
  // Reached for an empty file as well: unlike a missing one, it replaces the table with an empty
  // text.
  config.setMimeTypes(String(std::move(text)));
}

// Step 7 and 8.
void checkUserAndGroup(Config& config, const EnvironmentOptions& options) {
  // An empty std::function means that the process itself is asked; a caller can supply other ids
  // through the options.
  int euid = options.effectiveUid ? options.effectiveUid() : static_cast<int>(geteuid());
  int egid = options.effectiveGid ? options.effectiveGid() : static_cast<int>(getegid());
  // One mismatch is enough to refuse, even when the other id is right, because the later
  // permission checks reason with config.uid() and config.gid() and would otherwise judge rights
  // the process does not have.
  if (euid != config.uid() || egid != config.gid()) {
    throw Exception(
        ErrorKind::Configuration,
        "Cannot set user \"" + config.userName() + "\" and group \"" + config.groupName() + "\"",
        String("Restart ") + "Vedizodez" + " as root by" + " [" + "/etc/init.d" +
            "/Vedizodez restart]");
  }
  log(kLogDetails, String::seed + "Config::reload(): geteuid() = " + euid);
}

// Step 9.
void checkDirectories(Config& config) {
  // Stops at the first directory that is missing. Only existence is tested here; ownership and
  // access rights follow in checkPermissions, after the first commit.
  for (const char* item : {"logDir", "projectsDir", "spoolDir"}) {
    String path = directory(config, item);
    if (!exists(path))
      throw Exception(ErrorKind::Configuration, String(item) + " " + path + " does not exist");
    log(kLogDetails, String("Config::reload(): ") + item + " = " + path);
  }
}

// Step 10.
void checkToolsPresent(Config& config, const EnvironmentOptions& options) {
  // A program is looked for only when the feature that needs it is switched on, so a machine
  // without DVD or audio support does not need those tools. cdrecord, mkisofs and setScheduler are
  // checked regardless of these switches.
  ToolChecks tools(config, options.limits);
  const int internalRoot = ToolChecks::kInternalTool | ToolChecks::kRootTool;
  if (config.getActiveBoolean("cdrdao")) tools.checkTool("cdrdao", internalRoot);
  tools.checkTool("cdrecord", internalRoot);
  if (config.getActiveBoolean("DVDSupport")) {
    tools.checkTool("dvd+rw-format", 0);
    tools.checkTool("dvd+rw-mediainfo", 0);
    tools.checkTool("growisofs", 0);
    tools.testGrowisofs();
  }
  tools.checkTool("mkisofs", internalRoot);
  // The internal path of mkisofs is tested separately in simulation, by opening the file for
  // reading and without starting the program. The first failure throws, so fclose sees only a
  // valid handle.
  if (config.getActiveBoolean("simulation")) {
    String internal = config.getActiveValue("mkisofsInternalPath");
    FILE* f = fopen(internal.bytes(), "r");
    if (!f) {
      throw Exception(ErrorKind::Configuration, "Cannot read the required tool " + internal,
                      String("/config/error/") + "mkisofs" + ".html");
    }
    fclose(f);
  }
  // The decoders depend on two switches: with audioCDSupport off, MP3decoding and oggDecoding are
  // not even read. testDecoders uses the same nesting, so what it runs has been looked for here.
  if (config.getActiveBoolean("audioCDSupport")) {
    if (config.getActiveBoolean("MP3decoding")) tools.checkTool("mpg123", 0);
    if (config.getActiveBoolean("oggDecoding")) tools.checkTool("ogg123", 0);
    tools.checkTool("sox", 0);
  }
  tools.checkTool("setScheduler", ToolChecks::kRootTool);
  if (config.getActiveInt("verify") > 0) tools.checkTool("verify", ToolChecks::kRootTool);
}

// Steps 12 and 13.
void checkPermissions(Config& config) {
  checkFileAccess(config, "accounts", config.accountsFile());
  checkFileAccess(config, "config", config.configFile());
  checkFileAccess(config, "password", config.passwordFile());
  // Root is not bound by the permission bits, so the directory walks are skipped. The three calls
  // above need no such guard, as checkFileAccess makes the same test itself.
  if (config.uid() == 0) return;
  for (const char* item : {"logDir", "projectsDir"}) {
    String path = directory(config, item);
    if (checkAccess(path, config.uid(), config.gid(), 1024) != 0) {
      throw Exception(ErrorKind::Configuration,
                      String(item) + " " + path + " or a file below it" +
                          " is not read and/or writable by the user \"" + config.userName() + "\"",
                      directoryHelp(config, item, path));
    }
  }
  // The spool directory is held to a stricter rule than the two above: everything in it must
  // belong to the user, and being readable and writable through the group is not enough. Level 0
  // marks the top of the walk.
  String spool = directory(config, "spoolDir");
  if (checkOwner(spool, config.uid(), 0) != 0) {
    throw Exception(ErrorKind::Configuration,
                    "spoolDir " + spool + " or a file below it" + " is not owned by the user \"" +
                        config.userName() + "\"",
                    directoryHelp(config, "spoolDir", spool));
  }
}

// Step 14.
void testEnvironment(Config& config, const EnvironmentOptions& options) {
  ToolChecks tools(config, options.limits);
  tools.testMkisofs();
  testCdrecord(config, options.limits);
  tools.testCdrecordOptions();
  // The options are const here, so a copy takes the common limits; whatever limits the caller put
  // into detection are overwritten.
  WriterDetection::Options detection = options.detection;
  detection.limits = options.limits;
  WriterDetection(config, detection).detectWriters();
  tools.testRawDevices();
}

// Step 15.
void testDecoders(Config& config, const EnvironmentOptions& options) {
  if (!config.getActiveBoolean("audioCDSupport")) return;
  ToolChecks tools(config, options.limits);
  if (config.getActiveBoolean("MP3decoding")) tools.testMpg123();
  if (config.getActiveBoolean("oggDecoding")) {
    tools.testOgg123();
    // Read only after testOgg123 has run. A version such as "1.0rc3" contains "1.0rc" and is
    // refused, while a plain "1.0" passes.
    String version = config.toolVersions().ogg123Version;
    if (version.indexOf("1.0rc") >= 0) {
      throw Exception(ErrorKind::Configuration,
                      "ogg123 " + version + " does not work with Quillon. Get 1.0!",
                      "/config/error/ogg123.html");
    }
  }
  tools.testSox();
}

}  // namespace

// Each call starts with an empty set, so directories seen by an earlier check are walked again for
// this one.
int checkAccess(const String& path, int uid, int gid, int depth) {
  Visited visited;
  return checkAccessBelow(path, uid, gid, depth, visited);
}

// level counts upwards from 0 and decides how links are treated. From level 2 on lstat looks at
// the link itself, which is not a directory, so its own owner is compared and the walk ends there.
// That also ends loops without a set of visited directories: a link at level 1 back to the top is
// entered once, and when met again at level 2 it is not followed.
int checkOwner(const String& path, int uid, int level) {
  struct stat st;
  int rc = level < 2 ? stat(path.bytes(), &st) : lstat(path.bytes(), &st);
  if (rc != 0 || static_cast<int>(st.st_uid) != uid) return -1;
  if (!S_ISDIR(st.st_mode)) return 0;
  return everyEntryPasses(path, [&](const String& entry) {
    return checkOwner(withoutTrailingSlashes(entry), uid, level + 1) == 0;
  });
}

void checkFileAccess(const Config& config, const String& name, const String& pathIn) {
  if (config.uid() == 0) return;
  String path = withoutTrailingSlashes(pathIn);
  if (checkAccess(path, config.uid(), config.gid(), 1024) == 0) return;
  throw Exception(ErrorKind::Configuration,
                  "The user \"" + config.userName() + "\" cannot read and/or write the " + name +
                      " \"" + path + "\"",
                  String("Try") + "\n" + "<ul>" + "\n" + "<li>run<br>[chown " + config.userName() +
                      " " + path + "]</li></ul>");
}

// A daemon that runs as root only needs the file to exist. Otherwise three things must hold
// together: root owns it, the set-user-ID bit is on, and the daemon may execute it through its
// group or as anyone. Mode 4750 passes when the group is the daemon's and fails for another group;
// mode 0755 fails because the program would run with the caller's rights.
void checkRootTool(const Config& config, const String& path) {
  struct stat st;
  if (stat(path.bytes(), &st) != 0)
    throw Exception(ErrorKind::Configuration, "Cannot find " + path);
  if (config.uid() == 0) return;
  bool executable = ((st.st_mode & S_IXGRP) && static_cast<int>(st.st_gid) == config.gid()) ||
                    (st.st_mode & S_IXOTH);
  if (st.st_uid == 0 && (st.st_mode & S_ISUID) && executable) return;
  throw Exception(ErrorKind::Configuration, "Cannot run " + path + " as root",
                  String("Try") + "\n" + "<ul>" + "\n" + "<li>run<br>[chown root." +
                      config.groupName() + " " + path + "<br>" + "\n" + "chmod 4750 " + path +
                      "]</li></ul>");
}

void testCdrecord(Config& config, const ToolLimits& limits) {
  CdrecordVersionScan scan;
  int result =
      runTool(config.getToolPath("cdrecord"), {"-version"}, limits, [&](const String& line) {
        // Comparing the state before and after the line logs the version once, at the line that
        // completes it, and not again for the lines that follow.
        bool before = scan.found();
        scan.examine(line);
        if (!before && scan.found()) log(kLogRequests, "cdrecord: " + scan.version());
        return true;
      });
  // Stored before any of the tests below can throw, so the configuration holds a version text, if
  // only "unknown cdrecord", even when the build is refused.
  config.setCdrecordVersion(scan.found() ? scan.version() : String("unknown cdrecord"));
  if (!config.getActiveBoolean("simulation")) {
    ToolChecks(config, limits).checkForResMgrPatch("cdrecord");
  }
  // The exit result is judged only now, after the version has been recorded.
  if (result != 0) throw Exception(ErrorKind::Configuration, "Error running \"cdrecord -version\"");
  if (!config.getActiveBoolean("tryPatchedCdrecord") && scan.patchedBuild()) {
    throw Exception(ErrorKind::Configuration, "no original cdrecord",
                    "/config/error/noOriginalCdrecord.html");
  }
}

// Each lambda keeps its own copy of options, because the parameter is gone by the time a reload
// runs. The Config comes in as an argument instead of being captured. Within a stage the calls are
// made in the order written, and a throw skips those after it.
void installReloadChecks(Config& config, EnvironmentOptions options) {
  using Stage = Config::ReloadStage;
  config.addReloadCheck(Stage::Environment, [options](Config& c) {
    recordEnvironment(c, options);
    readMimeTypes(c);
  });
  config.addReloadCheck(Stage::BeforeCommit, [options](Config& c) {
    checkUserAndGroup(c, options);
    checkDirectories(c);
    checkToolsPresent(c, options);
  });
  // The tools are run only in this stage, after checkToolsPresent has looked for them in the one
  // before.
  config.addReloadCheck(Stage::AfterCommit, [options](Config& c) {
    checkPermissions(c);
    testEnvironment(c, options);
    testDecoders(c, options);
  });
}

}  // namespace vz
