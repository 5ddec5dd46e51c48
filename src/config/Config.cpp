// The item table, the paths, and reading the configuration files.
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

#include "config/Password.h"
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

bool fileExists(const String& path) {
  struct stat st;
  return stat(path.bytes(), &st) == 0;
}

bool lessIgnoreCase(std::string_view a, std::string_view b) {
  // strcasecmp over the bytes; names never contain NUL.
  size_t n = std::min(a.size(), b.size());
  int c = strncasecmp(a.data(), b.data(), n);
  if (c != 0) return c < 0;
  return a.size() < b.size();
}

int compareIgnoreCase(std::string_view a, std::string_view b) {
  if (lessIgnoreCase(a, b)) return -1;
  if (lessIgnoreCase(b, a)) return 1;
  return 0;
}

// strtol with base 10 over the whole value: leading blanks and a sign allowed, "" gives 0, anything
// after the number throws "invalid integer value".
long decimal(const String& value) {
  const char* text = value.bytes();
  char* end = nullptr;
  errno = 0;
  long n = strtol(text, &end, 10);
  if (end && *end != 0) throw Exception("invalid integer value");
  return n;
}

// A copy of a field that other threads may replace, taken under the lock that guards it.
template <typename T>
T copyUnder(std::mutex& lock, const T& field) {
  std::lock_guard guard(lock);
  return field;
}

int clampToInt(long n) { return static_cast<int>(std::clamp<long>(n, INT_MIN, INT_MAX)); }

bool atapiRawDefault() {
  std::ifstream in("/proc/version");
  std::string line;
  if (!in || !std::getline(in, line)) return false;
  return line.starts_with("Linux version 2.6.");
}

// Reads a text file of "a:b:c..." lines; calls match for each line's fields until it returns true.
bool scanColonFile(const String& path,
                   const std::function<bool(const std::vector<std::string>&)>& match) {
  FILE* f = fopen(path.bytes(), "r");
  if (!f) return false;
  char buffer[Config::kMaxLineLength + 1];
  bool found = false;
  while (!found && fgets(buffer, sizeof(buffer), f)) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    std::vector<std::string> fields;
    size_t start = 0;
    for (;;) {
      size_t colon = line.find(':', start);
      fields.push_back(line.substr(start, colon == std::string::npos ? colon : colon - start));
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
    found = match(fields);
  }
  fclose(f);
  return found;
}

int idOfName(const String& file, const String& name, const char* unknown) {
  long id = 0;
  bool found = scanColonFile(file, [&](const std::vector<std::string>& f) {
    if (f.empty() || f[0] != name.str()) return false;
    id = f.size() > 2 ? strtol(f[2].c_str(), nullptr, 10) : 0;
    return true;
  });
  if (!found) throw Exception(String(unknown) + name);
  return clampToInt(id);
}

String nameOfId(const String& file, int id) {
  String decimalId = String::seed + id;
  String name = decimalId;
  scanColonFile(file, [&](const std::vector<std::string>& f) {
    if (f.size() < 3 || f[2] != decimalId.str()) return false;
    name = String(f[0]);
    return true;
  });
  return name;
}

}  // namespace

Config& Config::instance() {
  static Config* config = [] {
    auto* c = new Config();  // lives for the whole process, read by every thread
    c->setPushToCore(true);
    return c;
  }();
  return *config;
}

Config::Config(Getenv getenv) : getenv_(std::move(getenv)) {
  formPaths(String());
  registerBuiltInItems();
}

const char* Config::env(const char* name) const { return getenv_ ? getenv_(name) : ::getenv(name); }

String Config::fromEnv(const char* variable, const char* fallback) const {
  const char* value = env(variable);
  return stripSlashes(String(value ? value : fallback));
}

String Config::passwordFile() const { return fileIn(configDir_, "password"); }
String Config::firstPasswordFile() const { return fileIn(configDir_, "firstPassword"); }

String Config::belowBinDir(const char* program) const {
  String first = fromEnv("BINDIR", "/usr/bin") + "/" + program;
  if (fileExists(first)) return first;
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    String candidate = String(dir) + "/" + program;
    if (fileExists(candidate)) return candidate;
  }
  return first;
}

String Config::belowToolsDir(const char* program) const {
  return fromEnv("TOOLSDIR", "/var/Vedizodez/bin") + "/" + program;
}

void Config::formPaths(const String& configFileArg) {
  configDir_ = fromEnv("CONFIGDIR", "/etc/Vedizodez");
  configFile_ = fileIn(configDir_, "config");
  if (const char* file = env("VedizodezConfig")) {
    configFile_ = stripSlashes(String(file));
    int slash = configFile_.lastIndexOf("/");
    configDir_ = slash <= 0 ? String("/") : configFile_.substring(0, slash);
  }
  if (!configFileArg.isEmpty()) configFile_ = stripSlashes(configFileArg);
  accountsFile_ = fileIn(configDir_, "accounts");
  greetingFile_ = fileIn(configDir_, "greeting");
  waitForCDFile_ = fileIn(configDir_, "waitForCD");
}

void Config::registerBuiltInItems() {
  auto add = [this](ConfigItem item) { addItem(std::move(item)); };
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
  integer("gracetime", 9);
  text("growisofsPath", belowBinDir("growisofs"));
  text("growisofsSimulationPath", belowBinDir("growisofs-dummy"));
  integer("historyLength", 10);
  text("httpDir", fromEnv("HTTPDIR", "/var/Vedizodez/http"));
  integer("idleTimeout", 3600);
  boolean("importImageSupport", false);
  text("logDir", fromEnv("LOGDIR", "/var/log/Vedizodez"));
  integer("logLevel", 1);
  logLevel_ = 1;
  text("logoURL", "http://@SERVER@:@PORT@/penguin.png");
  boolean("managedAccounts", false);
  integer("maxMBytesInSpoolDir", 4000);
  maxMBytesInSpoolDir_ = 4000;
  integer("maxMBytesPerSession", 800);
  maxMBytesPerSession_ = 800;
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
  integer("portNo", 12411);
  text("projectsDir", fromEnv("PROJECTSDIR", "/var/Vedizodez/projects"));
  text("readcdInternalPath", belowToolsDir("readcd"));
  text("readcdPath", belowBinDir("readcd"));
  integer("reservedMBytes", 100);
  reservedMBytes_ = 100;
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

int Config::findLocked(std::string_view name) const {
  auto it = std::lower_bound(items_.begin(), items_.end(), name,
                             [](const std::unique_ptr<ConfigItem>& item, std::string_view key) {
                               return lessIgnoreCase(item->name().view(), key);
                             });
  if (it == items_.end() || compareIgnoreCase((*it)->name().view(), name) != 0) return -1;
  return static_cast<int>(it - items_.begin());
}

const ConfigItem& Config::itemLocked(std::string_view name) const {
  int index = findLocked(name);
  if (index < 0) throw Exception(String(name) + " does not exist");
  return *items_[index];
}

ConfigItem& Config::itemLocked(std::string_view name) {
  return const_cast<ConfigItem&>(static_cast<const Config*>(this)->itemLocked(name));
}

int Config::addLocked(ConfigItem item) {
  if (findLocked(item.name().view()) >= 0) throw Exception(item.name() + " already exists");
  if (static_cast<int>(items_.size()) >= kMaxItems) {
    throw Exception("too many configuration items");
  }
  auto it = std::lower_bound(items_.begin(), items_.end(), item.name().view(),
                             [](const std::unique_ptr<ConfigItem>& i, std::string_view key) {
                               return lessIgnoreCase(i->name().view(), key);
                             });
  it = items_.insert(it, std::make_unique<ConfigItem>(std::move(item)));
  return static_cast<int>(it - items_.begin());
}

int Config::findItem(const String& name) const {
  std::shared_lock lock(tableLock_);
  return findLocked(name.view());
}

int Config::indexOfItem(const String& name) const {
  std::shared_lock lock(tableLock_);
  int index = findLocked(name.view());
  if (index < 0) throw Exception(name + " does not exist");
  return index;
}

int Config::itemCount() const {
  std::shared_lock lock(tableLock_);
  return static_cast<int>(items_.size());
}

int Config::addItem(ConfigItem item) {
  std::unique_lock lock(tableLock_);
  return addLocked(std::move(item));
}

void Config::forEachItem(const std::function<void(const ConfigItem&)>& fn) const {
  std::shared_lock lock(tableLock_);
  for (const auto& item : items_) fn(*item);
}

ConfigItem Config::getItem(const String& name) const {
  std::shared_lock lock(tableLock_);
  return itemLocked(name.view());
}

template <typename T>
T Config::valueOf(const String& name, const ConfigItem::Value& (ConfigItem::*which)() const,
                  const char* operation) const {
  std::shared_lock lock(tableLock_);
  const ConfigItem& item = itemLocked(name.view());
  const T* value = std::get_if<T>(&(item.*which)());
  if (!value) throw Exception(String("invalid item in ") + operation);
  return *value;
}

String Config::getActiveValue(const String& name) const {
  return valueOf<String>(name, &ConfigItem::activeValue, "getActiveValue");
}

bool Config::getActiveBoolean(const String& name) const {
  return valueOf<bool>(name, &ConfigItem::activeValue, "getActiveBoolean");
}

int Config::getActiveInt(const String& name) const {
  return valueOf<int>(name, &ConfigItem::activeValue, "getActiveInt");
}

bool Config::getEditorBoolean(const String& name) const {
  return valueOf<bool>(name, &ConfigItem::editorValue, "getEditorBoolean");
}

String Config::getDefaultValue(const String& name) const {
  return valueOf<String>(name, &ConfigItem::defaultValue, "getDefaultValue");
}

void Config::changeItem(const String& name, const std::function<void(ConfigItem&)>& change) {
  std::unique_lock lock(tableLock_);
  change(itemLocked(name.view()));
}

void Config::setFileValue(const String& name, const String& text) {
  changeItem(name, [&](ConfigItem& item) { item.setFileValue(text); });
}

void Config::setEditorValue(const String& name, const String& text) {
  changeItem(name, [&](ConfigItem& item) { item.setEditorValue(text); });
}

void Config::setEditorMessage(const String& name, const String& message) {
  changeItem(name, [&](ConfigItem& item) { item.setEditorMessage(message); });
}

void Config::copyEditorToFile(const String& name) {
  changeItem(name, [](ConfigItem& item) { item.copyEditorToFile(); });
}

void Config::copyFileToEditor(const String& name) {
  changeItem(name, [](ConfigItem& item) { item.copyFileToEditor(); });
}

String Config::itemLine(int index) const {
  std::shared_lock lock(tableLock_);
  if (index < 0 || index >= static_cast<int>(items_.size())) {
    throw Exception(String::seed + "invalid item index " + index);
  }
  return items_[index]->itemLine();
}

String Config::itemLine(const String& name) const {
  std::shared_lock lock(tableLock_);
  return itemLocked(name.view()).itemLine();
}

void Config::commit() {
  {
    std::unique_lock lock(tableLock_);
    for (auto& item : items_) item->commit();
  }
  refreshCache();
}

void Config::refreshCache() {
  String debugTopics = getActiveValue("debug");
  int level = getActiveInt("logLevel");
  maxMBytesInSpoolDir_ = getActiveInt("maxMBytesInSpoolDir");
  maxMBytesPerSession_ = getActiveInt("maxMBytesPerSession");
  reservedMBytes_ = getActiveInt("reservedMBytes");
  bool support = getActiveBoolean("supportForm");
  logLevel_ = level;
  supportForm_ = support;
  {
    std::unique_lock lock(tableLock_);
    debug_ = debugTopics;
  }
  if (pushToCore_) {
    Log& log = Log::instance();
    log.setLevel(level);
    log.setLogDir(getActiveValue("logDir"));
    log.setSupportForm(support);
    log.setDebugTopics(debugTopics);
    // Cancel files of children live in a directory the daemon owns, never at guessable names in a
    // shared directory.
    Process::setCancelDir(getActiveValue("logDir") + "/cancel");
  }
}

String Config::debug() const {
  std::shared_lock lock(tableLock_);
  return debug_;
}

// ---- Program paths and device settings ----

String Config::getToolPath(const String& program) const {
  String key;
  if (program == "mkisofs" || program == "readcd") {
    key = program + "InternalPath";
  } else if (getActiveBoolean("simulation")) {
    key = program + "SimulationPath";
    if (!hasItem(key)) key = program + "Path";
  } else if (program == "cdrdao" || program == "cdrecord") {
    key = program + "InternalPath";
  } else {
    key = program + "Path";
  }
  return getActiveValue(key);
}

int Config::getDeviceInt(int writerIndex, const String& property) {
  return getDeviceInt(writer(writerIndex).itemPrefix, property);
}

int Config::getDeviceInt(const String& itemPrefix, const String& property) {
  int no = getActiveInt(itemPrefix + ".no");
  String name = itemPrefix + "." + property;
  int value = 0;
  if (findItem(name) >= 0) {
    value = getActiveInt(name);
  } else {
    // Another thread may have made it meanwhile; addLocked would then refuse it.
    std::unique_lock lock(tableLock_);
    if (findLocked(name.view()) < 0 && static_cast<int>(items_.size()) < kMaxItems) {
      addLocked(ConfigItem(name, 0));
    }
  }
  return no < 1 ? 0 : value;
}

// ---- Users and groups ----

void Config::setUserDatabase(String passwdFile, String groupFile) {
  passwdFile_ = std::move(passwdFile);
  groupFile_ = std::move(groupFile);
}

int Config::userId(const String& name) const {
  return idOfName(passwdFile_, name, "Unknown user: ");
}

int Config::groupId(const String& name) const {
  return idOfName(groupFile_, name, "Unknown group: ");
}

String Config::userName(int uid) const { return nameOfId(passwdFile_, uid); }

String Config::groupName(int gid) const { return nameOfId(groupFile_, gid); }

// ---- Loading ----

void Config::load(const String& configFileArg) {
  try {
    if (!configFileArg.isEmpty()) formPaths(configFileArg);
    try {
      gid_ = groupId(groupName());
    } catch (const Exception&) {
      gid_ = 0;
      String name = groupName(0);
      std::lock_guard lock(plainLock_);
      groupName_ = name;
    }
    try {
      uid_ = userId(userName());
    } catch (const Exception&) {
      uid_ = 0;
      String name = userName(0);
      std::lock_guard lock(plainLock_);
      userName_ = name;
    }
    readConfigFiles();
    makeFirstPassword();
  } catch (const Exception& e) {
    printf("Config::load(): %s\n", e.getMessage().bytes());
    fflush(stdout);
  }
}

namespace {

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
std::atomic<bool (*)()> showFirstPassword{stdoutIsTerminal};

}  // namespace

void Config::setShowFirstPassword(bool (*show)()) {
  showFirstPassword.store(show ? show : stdoutIsTerminal);
}

void Config::makeFirstPassword() {
  String stored = readPassword();
  if (stored == kDefaultEditorPassword) {
    String fresh = password::randomLetters(8);
    writePassword(fresh);
    // Kept where only the daemon's user and root can read it, never in the log or the journal.
    writeFirstPasswordFile(fresh);
    if (showFirstPassword.load()()) {
      printf("Password of the configuration editor: %s (stored as a hash in %s)\n", fresh.bytes(),
             passwordFile().bytes());
      fflush(stdout);
    }
  } else if (!password::isHash(stored)) {
    // A password file written in clear by an older version: keep the password, store its hash.
    writePassword(stored);
    log(kLogSettings, "Config::load(): the editor password file now holds a hash");
  }
}

void Config::readConfigFiles() {
  struct stat st;
  if (stat(configFile_.bytes(), &st) != 0 || st.st_size == 0) createConfigFile();
  if (stat(greetingFile_.bytes(), &st) != 0 || st.st_size == 0) createGreetingFile();
  if (stat(waitForCDFile_.bytes(), &st) != 0 || st.st_size == 0) createWaitForCDFile();

  log(kLogSettings, "Reading config file " + configFile_ + "...");
  readingMainFile_ = true;
  readConfigFile(configFile_);
  log(kLogSettings, "Reading root config file " + rootConfigFile() + "...");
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
    {
      std::unique_lock lock(tableLock_);
      for (auto& item : items_) {
        item->setLineNo(-1);
        item->copyFileToEditor();
        item->setEditorMessage(String());
      }
    }
    setWriters({});
    highestWriterNo_ = 0;
  }
  char buffer[kMaxLineLength + 1];
  int lineNo = 0;
  while (fgets(buffer, sizeof(buffer), f)) {
    ++lineNo;
    // A NUL byte ends the piece, as it ends any C text.
    String name;
    String value;
    splitLine(std::string_view(buffer), name, value);
    if (name.isEmpty() && value.isEmpty()) continue;
    try {
      parseLine(lineNo, name, value);
    } catch (const Exception& e) {
      recordParseError(path, lineNo, name, value, e.getMessage());
    }
  }
  // A directory opens but cannot be read; for the main file that is as bad as a missing file.
  bool failed = ferror(f) != 0;
  fclose(f);
  if (failed && readingMainFile_) throw Exception("Cannot open the config file " + path);
}

void Config::recordParseError(const String& path, int lineNo, const String& name,
                              const String& value, const String& message) {
  String text;
  {
    std::lock_guard lock(errorLock_);
    if (errorSeverity_ >= kConfigErrorSeverity) return;
    errorText_ += String::seed + "Error in " + path + ": line " + lineNo + ": \"" + name + "=" +
                  value + "\": " + message;
    errorSeverity_ = kConfigErrorSeverity;
    text = errorText_;
  }
  log(kLogAlways, text);
}

void Config::splitLine(std::string_view line, String& name, String& value) {
  name = String();
  value = String();
  if (line.empty() || line[0] == '#') return;
  size_t p = 0;
  auto at = [&](size_t i) { return i < line.size() ? line[i] : '\0'; };
  while (at(p) == ' ' || at(p) == '\t') ++p;
  size_t start = p;
  while (p < line.size() && at(p) != '\n' && at(p) != '\t' && at(p) != ' ' && at(p) != '=') ++p;
  name = String(line.substr(start, p - start));
  while (at(p) == ' ' || at(p) == '\t' || at(p) == '=') ++p;
  size_t end = line.find('\n', p);
  if (end == std::string_view::npos) end = line.size();
  while (end > p && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
  value = String(line.substr(p, end - p));
}

void Config::parseLine(int lineNo, const String& name, const String& value) {
  if (name.equalsIgnoreCase("maxSpeed") || name.equalsIgnoreCase("maxVerifySpeed")) return;
  String effective = value;
  if (name.equalsIgnoreCase("maxOpenSessions") && value.equalsIgnoreCase("auto")) effective = "3";
  {
    std::unique_lock lock(tableLock_);
    int index = findLocked(name.view());
    if (index >= 0) {
      ConfigItem& item = *items_[index];
      if (item.lineNo() >= 0) {
        throw Exception(String::seed + name + " already set in line " + item.lineNo());
      }
      item.setFileValue(effective);
      item.setLineNo(lineNo);
      return;
    }
  }
  if (name.startsWith("device.")) {
    parseDeviceLine(name, effective);
  } else {
    parseSpecialLine(name, effective);
  }
}

void Config::parseDeviceLine(const String& name, const String& value) {
  int defaultValue = 0;
  if (name.indexOf(".no") > 0) {
    defaultValue = 99;
    int no = String::parseInt(value.bytes());
    if (no > highestWriterNo_) highestWriterNo_ = no;
  }
  std::unique_lock lock(tableLock_);
  int index = addLocked(ConfigItem(name, defaultValue));
  ConfigItem& item = *items_[index];
  item.setFileValue(value);
  item.commit();
}

void Config::parseSpecialLine(const String& name, const String& value) {
  auto is = [&](const char* word) { return name.equalsIgnoreCase(word); };
  auto raiseLevel = [&](int atMost, int level) {
    if (!String::parseBoolean(value.bytes()) || logLevel() > atMost) return;
    std::unique_lock lock(tableLock_);
    itemLocked("logLevel").setFileValue(ConfigItem::Value(level));
  };
  if (is("cdrecordDevArg") || is("CDwriter") || is("CDwriters")) {
    log(kLogSettings, "CDwriters line found -> ignored");
  } else if (is("CDROM") || is("CDROMs")) {
    log(kLogSettings, "CDROMs line found");
  } else if (is("eMailOnError")) {
    std::lock_guard lock(plainLock_);
    eMailOnError_ = value;
  } else if (is("group")) {
    if (readingMainFile_) return;
    gid_ = groupId(value);
    {
      std::lock_guard lock(plainLock_);
      groupName_ = value;
    }
    log(kLogSettings, String::seed + "group = " + value + ", gid = " + gid_);
  } else if (is("homeDir")) {
    setenv("HOME", value.bytes(), 1);
  } else if (is("imageFile")) {
    throw Exception("now internal, remove line");
  } else if (is("imageOnTheFly")) {
    imageOnTheFly_ = String::parseBoolean(value.bytes());
  } else if (is("laser")) {
    laser_ = String::parseBoolean(value.bytes());
  } else if (is("logRequests")) {
    raiseLevel(2, 3);
  } else if (is("logVerbose")) {
    raiseLevel(3, 4);
  } else if (is("logSubProcess")) {
    raiseLevel(4, 5);
  } else if (is("maxCopies")) {
    maxCopies_ = clampToInt(decimal(value));
  } else if (is("maxStoreMBs")) {
    throw Exception(": use maxMBytesInSpoolDir (see Vedizodez/config.eg)");
  } else if (is("organization")) {
    std::lock_guard lock(plainLock_);
    organization_ = value;
  } else if (is("removeSessions")) {
    removeSessions_ = String::parseBoolean(value.bytes());
  } else if (is("statusPortNo")) {
    statusPortNo_ = static_cast<uint16_t>(decimal(value) & 0xffff);
  } else if (is("user")) {
    if (readingMainFile_) return;
    uid_ = userId(value);
    {
      std::lock_guard lock(plainLock_);
      userName_ = value;
    }
    log(kLogSettings, String::seed + "user = " + value + ", uid = " + uid_);
  } else if (is("waitForCD")) {
    waitForCD_ = clampToInt(decimal(value));
  } else {
    throw Exception("unknown symbol");
  }
}

// ---- Plain settings held as text ----

std::optional<String> Config::eMailOnError() const { return copyUnder(plainLock_, eMailOnError_); }
String Config::groupName() const { return copyUnder(plainLock_, groupName_); }
String Config::userName() const { return copyUnder(plainLock_, userName_); }
String Config::organization() const { return copyUnder(plainLock_, organization_); }
String Config::cdrecordVersion() const { return copyUnder(plainLock_, cdrecordVersion_); }
String Config::mimeTypes() const { return copyUnder(plainLock_, mimeTypes_); }

void Config::setCdrecordVersion(String version) {
  std::lock_guard lock(plainLock_);
  cdrecordVersion_ = std::move(version);
}

void Config::setMimeTypes(String text) {
  std::lock_guard lock(plainLock_);
  mimeTypes_ = std::move(text);
}

// ---- Editor password ----

String Config::readPassword() const {
  FILE* f = fopen(passwordFile().bytes(), "r");
  if (!f) return kDefaultEditorPassword;
  std::string text;
  int c;
  while ((c = fgetc(f)) != EOF && c >= 32) text += static_cast<char>(c);
  fclose(f);
  return String(std::move(text));
}

bool Config::verifyPassword(const String& typed) const {
  String stored = readPassword();
  if (password::isHash(stored)) return password::verify(typed, stored);
  // Without a password file there is no password: the built-in marker never opens the editor.
  if (stored == kDefaultEditorPassword) return false;
  // Only a file that was never converted (load converts it) is compared in clear.
  return typed == stored;
}

// ---- Error state ----

void Config::setError(int severity, const String& text, const String& help) {
  std::lock_guard lock(errorLock_);
  if (severity <= errorSeverity_) return;
  errorText_ = text;
  errorHelp_ = help;
  errorSeverity_ = severity;
}

String Config::errorText() const { return copyUnder(errorLock_, errorText_); }
String Config::errorHelp() const { return copyUnder(errorLock_, errorHelp_); }
int Config::errorSeverity() const { return copyUnder(errorLock_, errorSeverity_); }

}  // namespace vz
