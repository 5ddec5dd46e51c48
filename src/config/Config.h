// The configuration of the daemon: the facade that owns the item table, the reader and writer of
// the configuration files, the user and group look-up, the editor password, the error state and
// the settings in force.
//
// What it hands out is the Settings snapshot: settings() returns the snapshot published last, and
// a reader keeps that pointer for one operation. A load, a reload, the editor or a reload check
// that changes something builds a new snapshot and publishes it; none changes one that is held.
// The getters of single values below answer from the current snapshot and are kept for callers
// that read one value; an operation that reads several takes settings() once instead.
//
// There is one process-wide object, Config::instance(); tests construct their own objects with an
// injected environment. Changes (loading, the reload checks, the editor) are made by one thread
// at a time under editLock_; readers never wait for them.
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
#include "config/EditorPassword.h"
#include "config/ItemNames.h"
#include "config/ItemTable.h"
#include "config/Settings.h"
#include "config/ToolVersions.h"
#include "config/UserDatabase.h"
#include "config/WriterConfig.h"
#include "core/Exception.h"
#include "core/String.h"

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
    AfterReload,   // at the end of every reload: what is rebuilt from the settings in force
  };

  static constexpr int kMaxWriters = WriterTable::kMaxWriters;
  static constexpr int kMaxItems = ItemTable::kMaxItems;
  static constexpr int kMaxLineLength = 1023;
  static constexpr const char* kDefaultEditorPassword = EditorPassword::kDefault;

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
  static void splitLine(std::string_view line, String& name, String& value) {
    ItemTable::splitLine(line, name, value);
  }
  void parseLine(int lineNo, const String& name, const String& value);

  // The reload that makes a configuration take effect. Never throws; failures become the error
  // state. Environment checks are added with addReloadCheck. Reloads run one at a time: a call
  // made while one runs waits for it, and calls that waited together are served by one reload
  // that starts after they were made.
  void reload();
  // Calls of reload() that have not returned yet, the running one included.
  int reloadsAskedFor() const { return reloadsAskedFor_.load(); }
  void addReloadCheck(ReloadStage stage, ReloadCheck check);

  // The settings in force; keep the pointer for the whole operation.
  std::shared_ptr<const Settings> settings() const;

  // Look-ups by item name (compared without regard to case). A missing item throws
  // name + " does not exist"; an item of another type "invalid item in <operation>". Active
  // values come from the current snapshot, the editor and default values from the table.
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
  // Calls fn for every item in table order under the table's reader lock; fn must not call back
  // into the table's writers.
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
  // activeValue := fileValue for every item, then a new snapshot is published and the log settings
  // are pushed into core.
  void commit();

  // Path of an outside program: the internal, simulation or system path item of that name.
  String getToolPath(const String& program) const;
  // A writer's device setting; 0 while the writer's number is below 1. A missing property item is
  // created with value 0. An index outside the writer table throws.
  int getDeviceInt(int writerIndex, const String& property);
  int getDeviceInt(const String& itemPrefix, const String& property);

  // The stored editor password text (a salted hash once written by this daemon), or the default.
  String readPassword() const { return editorPassword().read(); }
  // True when typed is the editor password.
  bool verifyPassword(const String& typed) const { return editorPassword().verify(typed); }
  // Stores the salted hash of password in the password file (mode 600). A first password file
  // left from the start that made one up goes, as it no longer tells the password.
  void writePassword(const String& password);
  // Where the first password the daemon made up is kept in clear for the administrator (mode
  // 600, the daemon's user) until a new password is set.
  String firstPasswordFile() const;
  // Whether the first password is also printed on standard output; by default only when that is
  // a terminal, so a service manager's journal never gets it. Tests choose.
  static void setShowFirstPassword(bool (*show)()) { EditorPassword::setShowFirst(show); }

  // "/etc/passwd" and "/etc/group" as plain text.
  int userId(const String& name) const { return users_.userId(name); }
  int groupId(const String& name) const { return users_.groupId(name); }
  String userName(int uid) const { return users_.userName(uid); }
  String groupName(int gid) const { return users_.groupName(gid); }
  // Tests point the look-ups at their own files.
  void setUserDatabase(String passwdFile, String groupFile) {
    users_.setFiles(std::move(passwdFile), std::move(groupFile));
  }

  // The configuration as text (the file body) or as HTML.
  String writeConfigText(bool html) const;
  void createConfigFile();
  void createGreetingFile();
  void createWaitForCDFile();

  // Error state. setError replaces the recorded error only with a strictly higher severity.
  void setError(int severity, const String& text, const String& help) {
    error_.set(severity, text, help);
  }
  String errorText() const { return error_.text(); }
  String errorHelp() const { return error_.help(); }
  int errorSeverity() const { return error_.severity(); }
  bool inError() const { return errorSeverity() >= kConfigErrorSeverity; }

  // Paths.
  const String& configDir() const { return configDir_; }
  const String& configFile() const { return configFile_; }
  String rootConfigFile() const { return configFile_ + "-root"; }
  String passwordFile() const;
  const String& accountsFile() const { return accountsFile_; }
  const String& greetingFile() const { return greetingFile_; }
  const String& waitForCDFile() const { return waitForCDFile_; }

  // Plain settings, from the current snapshot. The setters are for the reload checks; each
  // publishes a new snapshot.
  std::optional<String> eMailOnError() const { return settings()->eMailOnError(); }
  String groupName() const { return settings()->groupName(); }
  int gid() const { return settings()->gid(); }
  String userName() const { return settings()->userName(); }
  int uid() const { return settings()->uid(); }
  bool imageOnTheFly() const { return settings()->imageOnTheFly(); }
  bool laser() const { return settings()->laser(); }
  int maxCopies() const { return settings()->maxCopies(); }
  int maxSpeed() const { return settings()->maxSpeed(); }
  void setMaxSpeed(int speed);
  bool mkisofsWithUTF8() const { return settings()->mkisofsWithUTF8(); }
  void setMkisofsWithUTF8(bool on);
  String organization() const { return settings()->organization(); }
  bool removeSessions() const { return settings()->removeSessions(); }
  uint16_t statusPortNo() const { return settings()->statusPortNo(); }
  int waitForCD() const { return settings()->waitForCD(); }
  int highestWriterNo() const { return settings()->highestWriterNo(); }
  void setHighestWriterNo(int no);
  bool haveReader() const { return settings()->haveReader(); }
  void setHaveReader(bool on);
  String cdrecordVersion() const { return settings()->cdrecordVersion(); }
  void setCdrecordVersion(String version);
  String mimeTypes() const { return settings()->mimeTypes(); }
  void setMimeTypes(String text);
  // The MIME type for the extension of a file name, from the "mime.types" table.
  String getMimeType(const String& fileName) const { return settings()->getMimeType(fileName); }
  // What the tool checks learnt of the outside programs at the last reload.
  ToolVersions toolVersions() const { return settings()->toolVersions(); }
  void setToolVersions(ToolVersions versions);

  // The writer table (at most kMaxWriters records), filled by writer detection.
  std::vector<WriterConfig> writers() const { return settings()->writers(); }
  // A copy of one record; an index outside the table throws "Internal error: no writer " + index.
  WriterConfig writer(int index) const { return settings()->writer(index); }
  int writerCount() const { return settings()->writerCount(); }
  void setWriters(std::vector<WriterConfig> writers);
  // Appends a record unless the table is full; the new index, or -1.
  int addWriter(WriterConfig writer);
  // Whether writer index serves a request for the medium type at the speed (empty type: "CD-R",
  // speed 0: 1). Reading jobs ("CD", "DVD") go to pure readers whenever there is one. Answered
  // from one snapshot; device items it asks for and does not find are made (value 0).
  bool canWrite(int index, const String& type, int speed);
  // The DVD types some writer of the table writes, in table order, separated by ", ".
  String getSupportedMedia();

  // The debug topics in force.
  String debug() const { return settings()->debug(); }
  int logLevel() const { return settings()->logLevel(); }

  // Whether loading pushes level, log directory, supportForm and debug topics into the core log.
  // On for instance(), off for other objects unless a test turns it on.
  void setPushToCore(bool on) { pushToCore_ = on; }

 private:
  const char* env(const char* name) const;
  String belowBinDir(const char* program) const;
  String belowToolsDir(const char* program) const;
  String fromEnv(const char* variable, const char* fallback) const;
  void registerBuiltInItems();
  void formPaths(const String& configFileArg);

  template <typename T>
  T valueOf(const String& name, const ConfigItem::Value& (ConfigItem::*which)() const,
            const char* operation) const;

  // Changes the working copy of the plain settings and publishes the result.
  void editPlain(const std::function<void(PlainSettings&)>& change);
  // REQUIRES: editLock_ held. Builds a snapshot of the table and plain_ and makes it current.
  void publishLocked();
  void publish();
  void pushToCore(const Settings& settings);

  void recordParseError(const String& path, int lineNo, const String& name, const String& value,
                        const String& message);
  void parseSpecialLine(const String& name, const String& value);
  void parseDeviceLine(const String& name, const String& value);
  void createFileAndGive(const String& path, const String& text, const char* failure);
  void reloadSteps();
  bool runChecks(ReloadStage stage);
  void failReload(const Exception& e);
  void logItems() const;
  EditorPassword editorPassword() const {
    return EditorPassword(passwordFile(), firstPasswordFile());
  }

  Getenv getenv_;
  bool pushToCore_ = false;

  String configDir_;
  String configFile_;
  String accountsFile_;
  String greetingFile_;
  String waitForCDFile_;
  UserDatabase users_;

  ItemTable table_;
  ConfigErrorState error_;

  // Lock order: editLock_, then the table's lock, then snapshotLock_. editLock_ serialises the
  // changes of the plain settings and the publications; readers never take it.
  mutable std::mutex editLock_;
  PlainSettings plain_;              // the working copy, guarded by editLock_
  bool readingMainFile_ = true;      // only the loading thread reads and writes it
  mutable std::mutex snapshotLock_;  // guards the pointer only, never held while building
  std::shared_ptr<const Settings> snapshot_;

  std::vector<std::pair<ReloadStage, ReloadCheck>> checks_;

  std::mutex reloadLock_;                    // held for the whole of a reload
  std::atomic<uint64_t> reloadsStarted_{0};  // changed only under reloadLock_
  std::atomic<int> reloadsAskedFor_{0};
};

}  // namespace vz
