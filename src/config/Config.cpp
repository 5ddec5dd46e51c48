// The facade: the paths, the built-in items, the snapshot, and reading the configuration files.
//
// A file is read in pieces of at most 1023 characters; every piece is split into a name and a
// value and handed to parseLine. A faulty line never stops reading: the first faulty line of a
// load becomes the configuration error (kConfigErrorSeverity), later ones leave no trace.

#include "config/Config.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "core/Log.h"
#include "core/Process.h"

namespace vz {

namespace {

// Trailing "/" characters go; a path of one character stays as it is.
String stripSlashes(String path) {
  std::string s = path.str();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return String(std::move(s));
}

// The file name in dir, without a doubled "/" when dir is the root.
String fileIn(const String& dir, const char* name) {
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

// Follows links and accepts whatever is at the path, a directory too.
bool fileExists(const String& path) {
  struct stat st;
  return stat(path.bytes(), &st) == 0;
}

// strtol with base 10 over the whole value: leading blanks and a sign allowed, "" gives 0, anything
// after the number throws "invalid integer value".
long decimal(const String& value) {
  const char* text = value.bytes();
  char* end = nullptr;
  errno = 0;
  // A number beyond the range of long comes back as LONG_MAX or LONG_MIN, not as an error.
  long n = strtol(text, &end, 10);
  if (end && *end != 0) throw Exception("invalid integer value");
  return n;
}

// With a 64-bit long, 3000000000 becomes 2147483647 instead of wrapping to a negative number.
int clampToInt(long n) { return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX)); }

// False when /proc/version cannot be read, as on a system without /proc.
bool atapiRawDefault() {
  std::ifstream in("/proc/version");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  return line.starts_with("Linux version 2.6.");
}

}  // namespace

Config& Config::instance() {
  static Config* config = [] {
    // Held through a pointer that is not deleted, so no destructor runs at exit while other
    // threads still read it. The push flag set below makes commit() hand the settings on to Log
    // and Process.
    auto* c = new Config();  // lives for the whole process, read by every thread
    c->setPushToCore(true);
    return c;
  }();
  return *config;
}

// The order matters: the built-in items use configDir_ for a default, so the paths come first, and
// publish() comes last so that settings() has a snapshot holding every default from the start.
Config::Config(Getenv getenv) : getenv_(std::move(getenv)) {
  formPaths(String());
  registerBuiltInItems();
  publish();
}

const char* Config::env(const char* name) const { return getenv_ ? getenv_(name) : ::getenv(name); }

// Only an unset variable selects the fallback; one that is set to "" gives an empty path.
String Config::fromEnv(const char* variable, const char* fallback) const {
  const char* value = env(variable);
  return stripSlashes(String(value ? value : fallback));
}

String Config::passwordFile() const { return fileIn(configDir_, "password"); }
String Config::firstPasswordFile() const { return fileIn(configDir_, "firstPassword"); }

// Looks in BINDIR, then in the two usual directories, and takes the first place where the program
// exists. When it is nowhere, the BINDIR path is returned all the same, so the item still has a
// path to show. The search happens when the item is registered, not when the program is run.
String Config::belowBinDir(const char* program) const {
  String first = fromEnv("BINDIR", "/usr/bin") + "/" + program;
  if (fileExists(first)) return first;
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    String candidate = String(dir) + "/" + program;
    if (fileExists(candidate)) return candidate;
  }
  return first;
}

// Unlike belowBinDir, this does not check that the program exists.
String Config::belowToolsDir(const char* program) const {
  return fromEnv("TOOLSDIR", "/var/Vedizodez/bin") + "/" + program;
}

// Settles the file and the directory in rising precedence: CONFIGDIR, then VedizodezConfig, then
// the argument. VedizodezConfig moves both: "/srv/a/config" makes "/srv/a" the directory, and
// "/config" makes it "/".
void Config::formPaths(const String& configFileArg) {
  configDir_ = fromEnv("CONFIGDIR", "/etc/Vedizodez");
  configFile_ = fileIn(configDir_, "config");
  if (const char* file = env("VedizodezConfig")) {
    configFile_ = stripSlashes(String(file));
    int slash = configFile_.lastIndexOf("/");
    configDir_ = slash <= 0 ? String("/") : configFile_.substring(0, slash);
  }
  // The argument replaces the file alone. The accounts, greeting, waitForCD and password files
  // stay in the directory found above.
  if (!configFileArg.isEmpty()) configFile_ = stripSlashes(configFileArg);
  accountsFile_ = fileIn(configDir_, "accounts");
  greetingFile_ = fileIn(configDir_, "greeting");
  waitForCDFile_ = fileIn(configDir_, "waitForCD");
}

// Every item known by name starts here with its default, and the default also fixes the kind of
// its value. The typed helpers see to it that a string literal arrives as a String. A name that is
// not added here reaches parseDeviceLine or parseSpecialLine when a file uses it.
void Config::registerBuiltInItems() {
  auto add = [this](ConfigItem item) { table_.add(std::move(item)); };
  auto boolean = [&](const char* name, bool value) { add(ConfigItem(name, value)); };
  auto integer = [&](const char* name, int value) { add(ConfigItem(name, value)); };
  auto text = [&](const char* name, String value) { add(ConfigItem(name, std::move(value))); };

  boolean("anonymousUse", true);
  boolean("askForProjectInfo", false);
  boolean("ATAPIRawDeviceSupport", atapiRawDefault());
  boolean("audioCDSupport", true);
  text("binDir", fromEnv("BINDIR", "/usr/bin"));
  boolean("burnProof", false);
  boolean("cdrdao", false);
  text("cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc");
  text("cdrdaoInternalPath", belowToolsDir("cdrdao"));
  text("cdrdaoPath", belowBinDir("cdrdao"));
  text("cdrdaoSimulationPath", belowBinDir("cdrdao-dummy"));
  text("cdrecordArgs", "");
  text("cdrecordInternalPath", belowToolsDir("cdrecord"));
  text("cdrecordPath", belowBinDir("cdrecord"));
  text("cdrecordSimulationPath", belowBinDir("cdrecord-dummy"));
  boolean("cdrecordWantsTAO", false);
  boolean("copySupport", true);
  text("CSSFile", "/default.css");
  text("debug", "");
  text("defaultFilesDir", fileIn(configDir_, "default_files"));
  integer("defaultSpeed", 8);
  integer("defaultSpeedAudio", 4);
  integer("defaultSpeedCD-RW", 4);
  text("devices", "auto");
  text("dvd+rw-formatPath", belowBinDir("dvd+rw-format"));
  text("dvd+rw-formatSimulationPath", belowBinDir("dvd+rw-format-dummy"));
  text("dvd+rw-mediainfoPath", belowBinDir("dvd+rw-mediainfo"));
  boolean("DVDSupport", true);
  boolean("ejectOnDone", true);
  boolean("ejectOnReservation", true);
  boolean("exportArchive", true);
  text("exportDir", fromEnv("EXPORTDIR", "/var/Vedizodez/export"));
  integer("feature.calculateMD5", 2);
  integer("gracetime", item::kGracetimeDefault);
  text("growisofsPath", belowBinDir("growisofs"));
  text("growisofsSimulationPath", belowBinDir("growisofs-dummy"));
  integer("historyLength", 10);
  text("httpDir", fromEnv("HTTPDIR", "/var/Vedizodez/http"));
  integer("idleTimeout", 3600);
  boolean("importImageSupport", false);
  text("logDir", fromEnv("LOGDIR", "/var/log/Vedizodez"));
  integer("logLevel", 1);
  text("logoURL", "http://@SERVER@:@PORT@/penguin.png");
  boolean("managedAccounts", false);
  integer("maxMBytesInSpoolDir", 4000);
  integer("maxMBytesPerSession", 800);
  integer("maxConnectionsPerPeer", 32);
  integer("maxOpenConnections", 10);
  integer("maxOpenSessions", 3);
  text("mkisofsArgs", "-disable-deep-relocation");
  text("mkisofsInternalPath", belowToolsDir("mkisofs"));
  text("mkisofsPath", belowBinDir("mkisofs"));
  boolean("MP3decoding", false);
  text("mpg123Args", "-q -r 44100 -s --stereo -");
  text("mpg123Path", belowBinDir("mpg123"));
  text("ogg123Path", belowBinDir("ogg123"));
  boolean("oggDecoding", false);
  boolean("overburnSupport", false);
  text("overburnSupportArgs", "-dao -overburn");
  boolean("PAM", false);
  text("password", "");
  // The client's Settings start from the same port number; change both together, or a client
  // without configuration no longer finds the daemon.
  integer("portNo", 12411);
  text("projectsDir", fromEnv("PROJECTSDIR", "/var/Vedizodez/projects"));
  text("readcdInternalPath", belowToolsDir("readcd"));
  text("readcdPath", belowBinDir("readcd"));
  text("readcdSimulationPath", belowBinDir("readcd-dummy"));
  integer("reservedMBytes", 100);
  text("rootGatePath", belowBinDir("RuvozozAdir"));
  boolean("saveImageAs", true);
  text("setSchedulerPath", belowBinDir("setScheduler"));
  boolean("showUsers", true);
  boolean("simulation", false);
  text("soxPath", belowBinDir("sox"));
  text("spoolDir", fromEnv("SPOOLDIR", "/var/spool/Vedizodez"));
  boolean("SSL", true);
  boolean("supportForm", true);
  integer("transferLimitMB", 5000);
  boolean("tryPatchedCdrecord", false);
  boolean("useBurnFree", true);
  boolean("useUTF8", false);
  integer("verify", 2);
  text("verifyPath", belowBinDir("Ziruruzuv"));
  text("verifySimulationPath", belowBinDir("Ziruruzuv-dummy"));
  text("PelmoraDir", "Pelmora");
  boolean("writeProtection", true);
}

// ---- The table ----

int Config::findItem(const String& name) const { return table_.find(name.view()); }

int Config::indexOfItem(const String& name) const { return table_.indexOf(name.view()); }

int Config::itemCount() const { return table_.count(); }

int Config::addItem(ConfigItem item) {
  // A new item is active at once (its default), so readers must see it in a snapshot.
  std::lock_guard lock(editLock_);
  int index = table_.add(std::move(item));
  publishLocked();
  return index;
}

void Config::forEachItem(const std::function<void(const ConfigItem&)>& fn) const {
  table_.forEach(fn);
}

// The caller gets a copy, so changing it leaves the table as it was.
ConfigItem Config::getItem(const String& name) const { return table_.get(name.view()); }

// Reads one of an item's values, picked by the member pointer which, straight from the table. The
// local copy of the item must outlive the pointer that get_if returns into it. An item holding
// another kind of value throws, with operation naming the getter in the message.
template <typename T>
T Config::valueOf(const String& name, const ConfigItem::Value& (ConfigItem::*which)() const,
                  const char* operation) const {
  ConfigItem item = table_.get(name.view());
  const T* value = std::get_if<T>(&(item.*which)());
  if (!value) throw Exception(String("invalid item in ") + operation);
  return *value;
}

// The active getters read the published snapshot, so a value changed in the table shows up here
// only after commit().
String Config::getActiveValue(const String& name) const {
  return settings()->getActiveValue(name.view());
}

bool Config::getActiveBoolean(const String& name) const {
  return settings()->getActiveBoolean(name.view());
}

int Config::getActiveInt(const String& name) const { return settings()->getActiveInt(name.view()); }

// Reads the table and not the snapshot, so an edit that is not committed yet is visible.
bool Config::getEditorBoolean(const String& name) const {
  return valueOf<bool>(name, &ConfigItem::editorValue, "getEditorBoolean");
}

String Config::getDefaultValue(const String& name) const {
  return valueOf<String>(name, &ConfigItem::defaultValue, "getDefaultValue");
}

// This setter and those below change the table alone. Nothing is published, so readers of
// settings() notice nothing until commit().
void Config::setFileValue(const String& name, const String& text) {
  table_.change(name.view(), [&](ConfigItem& item) { item.setFileValue(text); });
}

void Config::setEditorValue(const String& name, const String& text) {
  table_.change(name.view(), [&](ConfigItem& item) { item.setEditorValue(text); });
}

void Config::setEditorMessage(const String& name, const String& message) {
  table_.change(name.view(), [&](ConfigItem& item) { item.setEditorMessage(message); });
}

void Config::setDefaultValue(const String& name, ConfigItem::Value value) {
  table_.change(name.view(), [&](ConfigItem& item) { item.setDefaultValue(std::move(value)); });
}

// An edited value takes two steps to reach the readers: this copy, then commit().
void Config::copyEditorToFile(const String& name) {
  table_.change(name.view(), [](ConfigItem& item) { item.copyEditorToFile(); });
}

void Config::copyFileToEditor(const String& name) {
  table_.change(name.view(), [](ConfigItem& item) { item.copyFileToEditor(); });
}

String Config::itemLine(int index) const { return table_.itemLine(index); }

String Config::itemLine(const String& name) const { return table_.get(name.view()).itemLine(); }

// Commits all items and publishes them under one hold of editLock_, so readers see the whole set
// change at once and no half-committed table.
void Config::commit() {
  {
    std::lock_guard lock(editLock_);
    table_.changeAll([](ConfigItem& item) { item.commit(); });
    publishLocked();
  }
  // Runs after editLock_ is released, so the work in Log and Process does not hold up other edits.
  if (pushToCore_) pushToCore(*settings());
}

// ---- The snapshot ----

std::shared_ptr<const Settings> Config::settings() const {
  // The lock covers only the copying of the pointer. A caller's snapshot stays alive and unchanged
  // while newer ones are published, so values that must agree with each other should be read from
  // one returned pointer.
  std::lock_guard lock(snapshotLock_);
  return snapshot_;
}

// The caller must hold editLock_, which keeps plain_ still during the copy. The new snapshot is
// built before snapshotLock_ is taken, so readers wait only for the pointer swap. Locks are taken
// in the order editLock_, then snapshotLock_; keep that order in new code.
void Config::publishLocked() {
  auto fresh = std::make_shared<const Settings>(table_.activeValues(), plain_);
  std::lock_guard lock(snapshotLock_);
  snapshot_ = std::move(fresh);
}

void Config::publish() {
  std::lock_guard lock(editLock_);
  publishLocked();
}

// Changes plain settings and publishes them at once, without commit(). The function runs while
// editLock_ is held, so it should only edit the struct it is given. Each call builds a whole new
// snapshot, so put related changes into one call.
void Config::editPlain(const std::function<void(PlainSettings&)>& change) {
  std::lock_guard lock(editLock_);
  change(plain_);
  publishLocked();
}

// Called from commit() only, so a new log level or directory reaches Log and Process with a commit
// and not with editPlain().
void Config::pushToCore(const Settings& settings) {
  Log& log = Log::instance();
  log.setLevel(settings.logLevel());
  log.setLogDir(settings.logDir());
  log.setSupportForm(settings.supportForm());
  log.setDebugTopics(settings.debug());
  // Cancel files of children live in a directory the daemon owns, never at guessable names in a
  // shared directory.
  Process::setCancelDir(settings.logDir() + "/cancel");
}

void Config::setMaxSpeed(int speed) {
  editPlain([&](PlainSettings& p) { p.maxSpeed = speed; });
}

void Config::setMkisofsWithUTF8(bool on) {
  editPlain([&](PlainSettings& p) { p.mkisofsWithUTF8 = on; });
}

// Reading the main file sets this number back to 0, and the device lines raise it again.
void Config::setHighestWriterNo(int no) {
  editPlain([&](PlainSettings& p) { p.highestWriterNo = no; });
}

void Config::setHaveReader(bool on) {
  editPlain([&](PlainSettings& p) { p.haveReader = on; });
}

void Config::setCdrecordVersion(String version) {
  editPlain([&](PlainSettings& p) { p.cdrecordVersion = std::move(version); });
}

void Config::setMimeTypes(String text) {
  editPlain([&](PlainSettings& p) { p.mimeTypes = std::move(text); });
}

void Config::setToolVersions(ToolVersions versions) {
  editPlain([&](PlainSettings& p) { p.toolVersions = std::move(versions); });
}

// ---- Program paths and device settings ----

String Config::getToolPath(const String& program) const { return settings()->getToolPath(program); }

// Turns the writer's index into the prefix its items have in the table.
int Config::getDeviceInt(int writerIndex, const String& property) {
  return getDeviceInt(writer(writerIndex).itemPrefix, property);
}

int Config::getDeviceInt(const String& itemPrefix, const String& property) {
  auto current = settings();
  int value = current->getDeviceInt(itemPrefix, property);
  // The table lists every property that was asked for; the next snapshot carries it with 0.
  String name = itemPrefix + "." + property;
  // The check looks at the snapshot, so until the next publish the same missing name can come here
  // repeatedly; addIfMissing leaves an item that is already there alone.
  if (!current->hasItem(name.view())) table_.addIfMissing(name);
  return value;
}

// ---- Loading ----

void Config::load(const String& configFileArg) {
  // An Exception from any step ends the load and is printed, not passed on. Nothing is rolled
  // back: what was already published stays in force, and steps not yet reached are left out.
  try {
    // Without an argument the paths formed by the constructor stay.
    if (!configFileArg.isEmpty()) formPaths(configFileArg);
    // The built-in user and group, or whatever owns id 0 when this machine has neither.
    PlainSettings start = settings()->plain();
    // Group and user are looked up separately, so a missing group does not cost the user its own
    // lookup.
    try {
      start.gid = groupId(start.groupName);
    } catch (const Exception&) {
      start.gid = 0;
      start.groupName = groupName(0);
    }
    try {
      start.uid = userId(start.userName);
    } catch (const Exception&) {
      start.uid = 0;
      start.userName = userName(0);
    }
    // Copies just these four fields, so other plain settings changed since the snapshot was taken
    // are not overwritten. It comes before the reading, so that "user" and "group" lines can
    // replace the defaults.
    editPlain([&](PlainSettings& p) {
      p.gid = start.gid;
      p.groupName = start.groupName;
      p.uid = start.uid;
      p.userName = start.userName;
    });
    readConfigFiles();
    auto current = settings();
    // Must follow the reading: the ids passed here may come from the root config file.
    editorPassword().makeFirst(current->uid(), current->gid());
  } catch (const Exception& e) {
    printf("Config::load(): %s\n", e.getMessage().bytes());
    fflush(stdout);
  }
}

void Config::writePassword(const String& password) {
  auto current = settings();
  editorPassword().write(password, current->uid(), current->gid());
}

// Creates the three files when they are missing or empty, then reads the main file and the root
// file and makes both active with a single commit. If the main file cannot be read, the exception
// leaves before that commit.
void Config::readConfigFiles() {
  struct stat st;
  if (stat(configFile_.bytes(), &st) != 0 || st.st_size == 0) createConfigFile();
  if (stat(greetingFile_.bytes(), &st) != 0 || st.st_size == 0) createGreetingFile();
  if (stat(waitForCDFile_.bytes(), &st) != 0 || st.st_size == 0) createWaitForCDFile();

  log(kLogSettings, "Reading config file " + configFile_ + "...");
  readingMainFile_ = true;
  readConfigFile(configFile_);
  log(kLogSettings, "Reading root config file " + rootConfigFile() + "...");
  // While this flag is off, a file that cannot be opened is passed over, "user" and "group" lines
  // count, and the items are not reset. The last point means that an item set in the main file is
  // refused as already set when the root file names it too.
  readingMainFile_ = false;
  readConfigFile(rootConfigFile());
  readingMainFile_ = true;
  commit();
}

void Config::readConfigFile(const String& path) {
  FILE* f = fopen(path.bytes(), "r");
  if (!f) {
    if (readingMainFile_) throw Exception("Cannot open the config file " + path);
    return;
  }
  if (readingMainFile_) {
    // Line number -1 marks an item as not yet set in this reading; parseLine relies on it to find
    // duplicates. The editor's values and messages are reset along with it.
    table_.changeAll([](ConfigItem& item) {
      item.setLineNo(-1);
      item.copyFileToEditor();
      item.setEditorMessage(String());
    });
    // The highest number has to restart at 0 because parseDeviceLine only ever raises it.
    editPlain([](PlainSettings& p) {
      p.writers.clear();
      p.highestWriterNo = 0;
    });
  }
  char buffer[kMaxLineLength + 1];
  int lineNo = 0;
  // lineNo counts pieces, not lines: a line of 1500 characters arrives as two pieces, so the line
  // after it is number 3 if the long one was first.
  while (fgets(buffer, sizeof(buffer), f)) {
    ++lineNo;
    // A NUL byte ends the piece, as it ends any C text.
    String name;
    String value;
    splitLine(std::string_view(buffer), name, value);
    // Skipped pieces have been counted already, so the numbers in messages still fit the file.
    if (name.isEmpty() && value.isEmpty()) continue;
    // Caught for each piece, so one faulty line does not keep the following ones from being read.
    try {
      parseLine(lineNo, name, value);
    } catch (const Exception& e) {
      recordParseError(path, lineNo, name, value, e.getMessage());
    }
  }
  // A directory opens but cannot be read; for the main file that is as bad as a missing file.
  bool failed = ferror(f) != 0;
  // The error state was taken first because f may not be used after fclose.
  fclose(f);
  // A read error halfway through the main file also ends here, before anything is committed. For
  // the root file it is passed over.
  if (failed && readingMainFile_) throw Exception("Cannot open the config file " + path);
}

void Config::recordParseError(const String& path, int lineNo, const String& name,
                              const String& value, const String& message) {
  String text = error_.recordLineError(String::seed + "Error in " + path + ": line " + lineNo +
                                       ": \"" + name + "=" + value + "\": " + message);
  if (!text.isEmpty()) log(kLogAlways, text);
}

// Tries the table first, then the "device." names, then the special words. A name that none of
// them knows ends in an exception, which readConfigFile records.
void Config::parseLine(int lineNo, const String& name, const String& value) {
  // These two names are accepted without effect, so a file that has them gives no error.
  if (name.equalsIgnoreCase("maxSpeed") || name.equalsIgnoreCase("maxVerifySpeed")) return;
  String effective = value;
  // "auto" stands for 3, the same number as the built-in default.
  if (name.equalsIgnoreCase("maxOpenSessions") && value.equalsIgnoreCase("auto")) effective = "3";
  bool known = table_.changeIfPresent(name.view(), [&](ConfigItem& item) {
    // Thrown before the value is touched, so the first line that sets an item wins.
    if (item.lineNo() >= 0) {
      throw Exception(String::seed + name + " already set in line " + item.lineNo());
    }
    // The value goes first: if it is refused with an exception, the line number is not set and a
    // later line may still set the item.
    item.setFileValue(effective);
    item.setLineNo(lineNo);
  });
  if (known) return;
  if (name.startsWith("device.")) {
    parseDeviceLine(name, effective);
  } else {
    parseSpecialLine(name, effective);
  }
}

// Adds an item for a device property that the table does not have yet. The item is committed on
// its own, but readers see it only with the next snapshot.
void Config::parseDeviceLine(const String& name, const String& value) {
  int defaultValue = 0;
  // A name with ".no" in it holds a writer's number: its default is 99 instead of 0, and the
  // number counts towards the highest one. Lines with 1, 3 and 2 leave 3.
  if (name.indexOf(".no") > 0) {
    defaultValue = 99;
    int no = String::parseInt(value.bytes());
    std::lock_guard lock(editLock_);
    if (no > plain_.highestWriterNo) plain_.highestWriterNo = no;
  }
  // The int default makes this an integer item, so the text from the file is stored as a number.
  ConfigItem item(name, defaultValue);
  item.setFileValue(value);
  item.commit();
  table_.add(std::move(item));
}

// Handles the words that are not table items, compared without regard to case. Values are
// converted before set() is called, so a bad value throws while plain_ is still unchanged and the
// lock is free.
void Config::parseSpecialLine(const String& name, const String& value) {
  auto is = [&](const char* word) { return name.equalsIgnoreCase(word); };
  // The plain settings a line gives take effect with the commit at the end of the reading.
  auto set = [&](const std::function<void(PlainSettings&)>& change) {
    // Unlike editPlain(), this does not publish.
    std::lock_guard lock(editLock_);
    change(plain_);
  };
  // Lets a yes/no word raise the log level but not lower it: a value of no, or a level already
  // above atMost, changes nothing. No line number is recorded, so a logLevel line further down is
  // not taken for a duplicate and replaces the level.
  auto raiseLevel = [&](int atMost, int level) {
    if (!String::parseBoolean(value.bytes()) || logLevel() > atMost) return;
    table_.change(item::kLogLevel,
                  [&](ConfigItem& item) { item.setFileValue(ConfigItem::Value(level)); });
  };
  // Accepted and logged, but the value is not used.
  if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
    log(kLogSettings, "CDwriters line found -> ignored");
  } else if (is("CDROM") || is("CDROMs")) {
    log(kLogSettings, "CDROMs line found");
  } else if (is("eMailOnError")) {
    set([&](PlainSettings& p) { p.eMailOnError = value; });
  } else if (is("group")) {
    // Only the root config file may choose the group; in the main file the line is passed over
    // without an error.
    if (readingMainFile_) return;
    // Looked up before the change, so an unknown group throws and leaves the old id and name
    // together.
    int gid = groupId(value);
    set([&](PlainSettings& p) {
      p.gid = gid;
      p.groupName = value;
    });
    log(kLogSettings, String::seed + "group = " + value + ", gid = " + gid);
  } else if (is("homeDir")) {
    // Acts at once on the whole process and on children started later. It is not part of the
    // snapshot and does not wait for the commit.
    setenv("HOME", value.bytes(), 1);
  } else if (is("imageFile")) {
    // Throwing turns the line into a configuration error whose text tells the user what to do with
    // it.
    throw Exception("now internal, remove line");
  } else if (is("imageOnTheFly")) {
    bool on = String::parseBoolean(value.bytes());
    set([&](PlainSettings& p) { p.imageOnTheFly = on; });
  } else if (is("laser")) {
    bool on = String::parseBoolean(value.bytes());
    set([&](PlainSettings& p) { p.laser = on; });
  } else if (is("logRequests")) {
    // The three log words form a ladder: each lifts the level by its own step and leaves a higher
    // level alone.
    raiseLevel(kLogSettings, kLogRequests);
  } else if (is("logVerbose")) {
    raiseLevel(kLogRequests, kLogVerbose);
  } else if (is("logSubProcess")) {
    raiseLevel(kLogVerbose, kLogDetails);
  } else if (is("maxCopies")) {
    // An empty value gives 0, and a number too large for int is held at INT_MAX.
    int copies = clampToInt(decimal(value));
    set([&](PlainSettings& p) { p.maxCopies = copies; });
  } else if (is("maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see Vedizodez/config.eg)");
  } else if (is("organization")) {
    set([&](PlainSettings& p) { p.organization = value; });
  } else if (is("removeSessions")) {
    bool on = String::parseBoolean(value.bytes());
    set([&](PlainSettings& p) { p.removeSessions = on; });
  } else if (is("statusPortNo")) {
    auto port = static_cast<uint16_t>(decimal(value) & 0xffff);
    set([&](PlainSettings& p) { p.statusPortNo = port; });
  } else if (is("user")) {
    // The same rule as for "group": only the root config file decides which user the daemon's ids
    // come from.
    if (readingMainFile_) return;
    int uid = userId(value);
    set([&](PlainSettings& p) {
      p.uid = uid;
      p.userName = value;
    });
    log(kLogSettings, String::seed + "user = " + value + ", uid = " + uid);
  } else if (is("waitForCD")) {
    int seconds = clampToInt(decimal(value));
    set([&](PlainSettings& p) { p.waitForCD = seconds; });
  } else {
    // A misspelt name ends here and is reported with its line, instead of being ignored.
    throw Exception("unknown symbol");
  }
}

}  // namespace vz
