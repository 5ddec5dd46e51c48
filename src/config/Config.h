// All settings of the daemon: a table of named items (Boolean, Integer or String, each with
// default, editor, file and active value), the plain settings of the special lines of the
// configuration file, the writer table, the paths of the configuration files, and the configuration
// error state.
//
// There is one process-wide object, Config::instance(); tests construct their own objects with an
// injected environment. Look-ups return copies taken under a reader lock on the table, so the few
// writers (loading, the editor, getDeviceInt adding a device item) never move an item under a
// reader's feet. The error state has its own mutex. The plain settings (user, group, maxCopies,
// ...) are written only while no client is connected, as the reload rules require; web pages may
// still be served meanwhile, so the ones held as text are handed out as copies under a lock of
// their own, and the numbers and flags are read freely.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "config/ConfigError.h"
#include "config/ConfigItem.h"
#include "config/ToolVersions.h"
#include "config/WriterConfig.h"
#include "core/Exception.h"
#include "core/String.h"

#ifndef VZ_DEFAULT_EDITOR_PASSWORD
// Marks "no editor password chosen yet": a password file holding it (or none at all) makes the
// daemon choose a random password at start.
#define VZ_DEFAULT_EDITOR_PASSWORD "pondwren"
#endif

namespace vz {

class Config {
 public:
  // Environment look-up; returns nullptr for an unset variable.
  using Getenv = std::function<const char*(const char*)>;
  // A step of the reload that checks the environment; it fails by throwing Exception (message and
  // help become the configuration error).
  using ReloadCheck = std::function<void(Config&)>;
  // Where a check runs within reload().
  enum class ReloadStage {
    Environment,   // before the files are read: environment record, MIME table
    BeforeCommit,  // after reading, before the first commit: user and group, directories, tools
    AfterCommit,   // after the first commit: file permissions, tool tests, writer detection
  };

  static constexpr int kMaxWriters = 20;
  // The table grows as device items appear; past this many items further device items are refused
  // so that a runaway file cannot grow the table without bound.
  static constexpr int kMaxItems = 1000;
  static constexpr int kMaxLineLength = 1023;
  static constexpr const char* kDefaultEditorPassword = VZ_DEFAULT_EDITOR_PASSWORD;

  // The process-wide object; it pushes its log settings into the core log when it loads.
  static Config& instance();

  // Registers the built-in items and forms the paths from the environment.
  explicit Config(Getenv getenv = nullptr);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Start-up: user and group, the configuration files, the editor password. Never throws; a
  // failure is printed as "Config::load(): " + message on standard output.
  void load(const String& configFileArg);
  // Reads the main and the root file into the items and commits them.
  void readConfigFiles();
  // Reads one file line by line; for the main file a missing file throws.
  void readConfigFile(const String& path);
  // Splits one line into name and value (both empty for a comment or a blank line).
  static void splitLine(std::string_view line, String& name, String& value);
  void parseLine(int lineNo, const String& name, const String& value);

  // The reload that makes a configuration take effect. Never throws; failures become the error
  // state. Environment checks are added with addReloadCheck.
  void reload();
  void addReloadCheck(ReloadStage stage, ReloadCheck check);

  // Look-ups by item name (compared without regard to case). A missing item throws
  // name + " does not exist"; an item of another type "invalid item in <operation>".
  String getActiveValue(const String& name) const;
  bool getActiveBoolean(const String& name) const;
  int getActiveInt(const String& name) const;
  bool getEditorBoolean(const String& name) const;
  String getDefaultValue(const String& name) const;
  // A copy of the whole item, for pages that show more than one value.
  ConfigItem getItem(const String& name) const;
  bool hasItem(const String& name) const { return findItem(name) >= 0; }

  // Index of the item in the sorted table, or -1. Indices move when items are added.
  int findItem(const String& name) const;
  // Throws name + " does not exist" when there is no such item.
  int indexOfItem(const String& name) const;
  int itemCount() const;
  // Inserts at the sorted place; throws name + " already exists".
  int addItem(ConfigItem item);
  // Calls fn for every item in table order under the reader lock; fn must not call back into the
  // table's writers.
  void forEachItem(const std::function<void(const ConfigItem&)>& fn) const;

  // Changes by name; parse errors of the value propagate and leave the old value.
  void setFileValue(const String& name, const String& text);
  void setEditorValue(const String& name, const String& text);
  void setEditorMessage(const String& name, const String& message);
  // REQUIRES: value holds the item's type.
  void setDefaultValue(const String& name, ConfigItem::Value value);
  void copyEditorToFile(const String& name);
  void copyFileToEditor(const String& name);
  // name + "=" + the file value, Booleans as "on"/"off".
  String itemLine(int index) const;
  String itemLine(const String& name) const;
  // activeValue := fileValue for every item, then the cached fields are refreshed.
  void commit();

  // Path of an outside program: the internal, simulation or system path item of that name.
  String getToolPath(const String& program) const;
  // A writer's device setting; 0 while the writer's number is below 1. A missing property item is
  // created with value 0. An index outside the writer table throws.
  int getDeviceInt(int writerIndex, const String& property);
  int getDeviceInt(const String& itemPrefix, const String& property);

  // The stored editor password text (a salted hash once written by this daemon), or the default.
  String readPassword() const;
  // True when typed is the editor password.
  bool verifyPassword(const String& typed) const;
  // Stores the salted hash of password in the password file (mode 600). A first password file
  // left from the start that made one up goes, as it no longer tells the password.
  void writePassword(const String& password);
  // Where the first password the daemon made up is kept in clear for the administrator (mode
  // 600, the daemon's user) until a new password is set.
  String firstPasswordFile() const;
  // Whether the first password is also printed on standard output; by default only when that is
  // a terminal, so a service manager's journal never gets it. Tests choose.
  static void setShowFirstPassword(bool (*show)());

  // "/etc/passwd" and "/etc/group" as plain text.
  int userId(const String& name) const;
  int groupId(const String& name) const;
  String userName(int uid) const;
  String groupName(int gid) const;
  // Tests point the look-ups at their own files.
  void setUserDatabase(String passwdFile, String groupFile);

  // The configuration as text (the file body) or as HTML.
  String writeConfigText(bool html) const;
  void createConfigFile();
  void createGreetingFile();
  void createWaitForCDFile();

  // Error state. setError replaces the recorded error only with a strictly higher severity.
  void setError(int severity, const String& text, const String& help);
  String errorText() const;
  String errorHelp() const;
  int errorSeverity() const;
  bool inError() const { return errorSeverity() >= kConfigErrorSeverity; }

  // Paths.
  const String& configDir() const { return configDir_; }
  const String& configFile() const { return configFile_; }
  String rootConfigFile() const { return configFile_ + "-root"; }
  String passwordFile() const;
  const String& accountsFile() const { return accountsFile_; }
  const String& greetingFile() const { return greetingFile_; }
  const String& waitForCDFile() const { return waitForCDFile_; }

  // Plain settings.
  std::optional<String> eMailOnError() const;
  String groupName() const;
  int gid() const { return gid_.load(std::memory_order_relaxed); }
  String userName() const;
  int uid() const { return uid_.load(std::memory_order_relaxed); }
  bool imageOnTheFly() const { return imageOnTheFly_.load(std::memory_order_relaxed); }
  bool laser() const { return laser_.load(std::memory_order_relaxed); }
  int maxCopies() const { return maxCopies_.load(std::memory_order_relaxed); }
  int maxSpeed() const { return maxSpeed_.load(std::memory_order_relaxed); }
  void setMaxSpeed(int speed) { maxSpeed_.store(speed, std::memory_order_relaxed); }
  bool mkisofsWithUTF8() const { return mkisofsWithUTF8_.load(std::memory_order_relaxed); }
  void setMkisofsWithUTF8(bool on) { mkisofsWithUTF8_.store(on, std::memory_order_relaxed); }
  String organization() const;
  bool removeSessions() const { return removeSessions_.load(std::memory_order_relaxed); }
  uint16_t statusPortNo() const { return statusPortNo_.load(std::memory_order_relaxed); }
  int waitForCD() const { return waitForCD_.load(std::memory_order_relaxed); }
  bool readingMainFile() const { return readingMainFile_.load(std::memory_order_relaxed); }
  int highestWriterNo() const { return highestWriterNo_.load(std::memory_order_relaxed); }
  void setHighestWriterNo(int no) { highestWriterNo_.store(no, std::memory_order_relaxed); }
  bool haveReader() const { return haveReader_.load(std::memory_order_relaxed); }
  void setHaveReader(bool on) { haveReader_.store(on, std::memory_order_relaxed); }
  String cdrecordVersion() const;
  void setCdrecordVersion(String version);
  String mimeTypes() const;
  void setMimeTypes(String text);
  // The MIME type for the extension of a file name, from the "mime.types" table.
  String getMimeType(const String& fileName) const;
  // What the tool checks learnt of the outside programs at the last reload (a copy).
  ToolVersions toolVersions() const;
  void setToolVersions(ToolVersions versions);

  // The writer table (at most kMaxWriters records), filled by writer detection. A reload rebuilds
  // it while pages may be served, so readers get copies taken under plainLock_ and the table is
  // changed only through setWriters and addWriter.
  std::vector<WriterConfig> writers() const;
  // A copy of one record; an index outside the table throws "Internal error: no writer " + index.
  WriterConfig writer(int index) const;
  int writerCount() const;
  void setWriters(std::vector<WriterConfig> writers);
  // Appends a record unless the table is full; the new index, or -1.
  int addWriter(WriterConfig writer);
  // Whether writer index serves a request for the medium type at the speed (empty type: "CD-R",
  // speed 0: 1). Reading jobs ("CD", "DVD") go to pure readers whenever there is one.
  bool canWrite(int index, const String& type, int speed);
  // The DVD types some writer of the table writes, in table order, separated by ", ".
  String getSupportedMedia();

  // Cached copies of item values, refreshed at every load.
  String debug() const;
  int logLevel() const { return logLevel_.load(std::memory_order_relaxed); }
  int maxMBytesInSpoolDir() const { return maxMBytesInSpoolDir_.load(std::memory_order_relaxed); }
  int maxMBytesPerSession() const { return maxMBytesPerSession_.load(std::memory_order_relaxed); }
  int reservedMBytes() const { return reservedMBytes_.load(std::memory_order_relaxed); }
  bool supportForm() const { return supportForm_.load(std::memory_order_relaxed); }

  // Whether loading pushes level, log directory, supportForm and debug topics into the core log.
  // On for instance(), off for other objects unless a test turns it on.
  void setPushToCore(bool on) { pushToCore_ = on; }

 private:
  struct Registration;

  const char* env(const char* name) const;
  String belowBinDir(const char* program) const;
  String belowToolsDir(const char* program) const;
  String fromEnv(const char* variable, const char* fallback) const;
  void registerBuiltInItems();
  void formPaths(const String& configFileArg);

  // REQUIRES: tableLock_ held (shared or exclusive).
  int findLocked(std::string_view name) const;
  const ConfigItem& itemLocked(std::string_view name) const;
  ConfigItem& itemLocked(std::string_view name);
  int addLocked(ConfigItem item);
  template <typename T>
  T valueOf(const String& name, const ConfigItem::Value& (ConfigItem::*which)() const,
            const char* operation) const;
  void changeItem(const String& name, const std::function<void(ConfigItem&)>& change);

  void refreshCache();
  void recordParseError(const String& path, int lineNo, const String& name, const String& value,
                        const String& message);
  void parseSpecialLine(const String& name, const String& value);
  void parseDeviceLine(const String& name, const String& value);
  void createFileAndGive(const String& path, const String& text, const char* failure);
  void makeFirstPassword();
  void writeFirstPasswordFile(const String& plain);
  bool runChecks(ReloadStage stage);
  void failReload(const Exception& e);
  void logItems() const;

  Getenv getenv_;
  bool pushToCore_ = false;

  String configDir_;
  String configFile_;
  String accountsFile_;
  String greetingFile_;
  String waitForCDFile_;
  String passwdFile_ = "/etc/passwd";
  String groupFile_ = "/etc/group";

  mutable std::shared_mutex tableLock_;
  std::vector<std::unique_ptr<ConfigItem>> items_;  // sorted by strcasecmp of the names

  // Guards the writer table and the text-valued plain settings below (eMailOnError_, groupName_,
  // userName_, organization_, cdrecordVersion_, mimeTypes_, toolVersions_) against readers on
  // other threads. Taken alone, never together with another lock of this object. The number and
  // flag settings among them need no lock: they are atomics, read relaxed.
  mutable std::mutex plainLock_;
  std::vector<WriterConfig> writers_;
  std::atomic<bool> haveReader_{false};
  std::atomic<int> highestWriterNo_{0};
  std::optional<String> eMailOnError_;
  String groupName_ = "vynserve";
  std::atomic<int> gid_{0};
  String userName_ = "vynserve";
  std::atomic<int> uid_{0};
  std::atomic<bool> imageOnTheFly_{true};
  std::atomic<bool> laser_{true};
  std::atomic<int> maxCopies_{10};
  std::atomic<int> maxSpeed_{8};
  std::atomic<bool> mkisofsWithUTF8_{false};
  String organization_ = "unknown";
  std::atomic<bool> removeSessions_{false};
  std::atomic<uint16_t> statusPortNo_{0};
  std::atomic<int> waitForCD_{10};
  std::atomic<bool> readingMainFile_{true};
  String cdrecordVersion_;
  String mimeTypes_;
  ToolVersions toolVersions_;

  String debug_;  // guarded by tableLock_
  std::atomic<int> logLevel_{1};
  std::atomic<int> maxMBytesInSpoolDir_{4000};
  std::atomic<int> maxMBytesPerSession_{800};
  std::atomic<int> reservedMBytes_{100};
  std::atomic<bool> supportForm_{true};

  mutable std::mutex errorLock_;  // guards the three error fields
  String errorText_;
  String errorHelp_;
  int errorSeverity_ = 0;

  std::vector<std::pair<ReloadStage, ReloadCheck>> checks_;
};

}  // namespace vz
