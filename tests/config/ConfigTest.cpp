/*
 * Checks the configuration from single lines up to whole loads: splitting, parsing, defaults,
 * environment, tool paths, devices, users and use by several threads. Most tests write a main and
 * perhaps a root file into a temporary tree, make a Config on it, load it and compare active
 * values and the recorded error. The environment and the program files must be in place before the
 * Config is made, since its defaults are formed then. Values pass from editor to file to active
 * form, and only a commit makes them active. HOME and the Log are shared by the whole process, so
 * tests that change them put values back.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "core/Log.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;
using testing::ConfigTree;

// A loaded configuration made from the given main (and root) file in a fresh tree.
struct Loaded {
  // Declared before config so that it is destroyed after it; the directory then outlives the
  // configuration that points into it.
  ConfigTree tree;
  std::unique_ptr<Config> config;

  // An empty root text means that no root file is written at all, which differs from writing an
  // empty one.
  explicit Loaded(const std::string& main, const std::string& root = std::string()) {
    tree.writeConfig(main);
    if (!root.empty()) tree.writeRoot(root);
    config = tree.make();
    config->load("");
  }
  std::string path(const char* file) const { return tree.etc() + "/" + file; }
};

// ---- Splitting ----

struct SplitCase {
  const char* line;
  const char* name;
  const char* value;
};

// A # starts a comment only in the first column. A run of blanks, tabs and equals signs separates
// name and value, so "portNo==  =12411" gives 12411, while later equals signs and inner blanks
// stay in the value. Trailing blanks and the newline are cut, but a carriage return is kept.
TEST(ConfigSplitLine, SplitsNameAndValue) {
  const SplitCase cases[] = {
      {"# a comment\n", "", ""},
      {"#portNo=1\n", "", ""},
      {" # not a comment\n", "#", "not a comment"},
      {"", "", ""},
      {"\n", "", ""},
      {"   \t\n", "", ""},
      {"portNo=12411\n", "portNo", "12411"},
      {"portNo = 12411 \t \n", "portNo", "12411"},
      {"portNo==  =12411\n", "portNo", "12411"},
      {"portNo 12411\n", "portNo", "12411"},
      {"\t portNo\t12411", "portNo", "12411"},
      {"cdrecordArgs=driveropts=burnfree\n", "cdrecordArgs", "driveropts=burnfree"},
      {"organization = Big  Company Ltd.  \n", "organization", "Big  Company Ltd."},
      {"simulation\n", "simulation", ""},
      {"=value\n", "", "value"},
      {"name=value\r\n", "name", "value\r"},
  };
  for (const SplitCase& c : cases) {
    // Filled beforehand to prove that splitLine overwrites both strings, even when the line gives
    // it nothing to store.
    String name("x");
    String value("y");
    Config::splitLine(c.line, name, value);
    EXPECT_EQ(name.str(), c.name) << "line: " << c.line;
    EXPECT_EQ(value.str(), c.value) << "line: " << c.line;
  }
}

// ---- Errors of single lines ----

struct ErrorCase {
  const char* main;
  const char* root;     // nullptr: no root file
  const char* file;     // "config" or "config-root"
  const char* message;  // the text after the file name
};

TEST(ConfigParseLine, RecordsEveryErrorTextWithFileAndLine) {
  // Line numbers count blank lines too, and names are quoted as written, so PORTNO stays in
  // capitals though it matches portNo. Integer items report "invalid integer <12x>", while
  // settings kept outside the item table, such as maxCopies, report "invalid integer value". The
  // main and root files share the record of lines already set, which makes a repeat across them an
  // error.
  const ErrorCase cases[] = {
      {"bogus=1\n", nullptr, "config", ": line 1: \"bogus=1\": unknown symbol"},
      {"  # note\n", nullptr, "config", ": line 1: \"#=note\": unknown symbol"},
      {"=value\n", nullptr, "config", ": line 1: \"=value\": unknown symbol"},
      {"portNo=1\n\nportNo=2\n", nullptr, "config",
       ": line 3: \"portNo=2\": portNo already set in line 1"},
      {"portNo=1\n", "PORTNO=2\n", "config-root",
       ": line 1: \"PORTNO=2\": PORTNO already set in line 1"},
      {"portNo=12x\n", nullptr, "config", ": line 1: \"portNo=12x\": invalid integer <12x>"},
      {"verify=sometimes\n", nullptr, "config",
       ": line 1: \"verify=sometimes\": invalid integer <sometimes>"},
      {"simulation=yes\n", nullptr, "config", ": line 1: \"simulation=yes\": invalid boolean"},
      {"laser=maybe\n", nullptr, "config", ": line 1: \"laser=maybe\": invalid boolean"},
      {"imageOnTheFly=2\n", nullptr, "config", ": line 1: \"imageOnTheFly=2\": invalid boolean"},
      {"removeSessions=\n", nullptr, "config", ": line 1: \"removeSessions=\": invalid boolean"},
      {"logRequests=loud\n", nullptr, "config", ": line 1: \"logRequests=loud\": invalid boolean"},
      {"maxCopies=5x\n", nullptr, "config", ": line 1: \"maxCopies=5x\": invalid integer value"},
      {"statusPortNo=80 a\n", nullptr, "config",
       ": line 1: \"statusPortNo=80 a\": invalid integer value"},
      {"waitForCD=1.5\n", nullptr, "config", ": line 1: \"waitForCD=1.5\": invalid integer value"},
      {"imageFile=/tmp/x.iso\n", nullptr, "config",
       ": line 1: \"imageFile=/tmp/x.iso\": now internal, remove line"},
      {"maxStoreMBs=100\n", nullptr, "config",
       ": line 1: \"maxStoreMBs=100\": : use maxMBytesInSpoolDir (see Vedizodez/config.eg)"},
      {"# fine\n", "user=nobody\n", "config-root",
       ": line 1: \"user=nobody\": Unknown user: nobody"},
      {"# fine\n", "group=nogroup\n", "config-root",
       ": line 1: \"group=nogroup\": Unknown group: nogroup"},
      {"device.hdc.no=three\n", nullptr, "config",
       ": line 1: \"device.hdc.no=three\": invalid integer <three>"},
  };
  for (const ErrorCase& c : cases) {
    // The null pointer is turned into an empty text here, because a std::string must not be made
    // from a null pointer.
    Loaded l(c.main, c.root ? c.root : "");
    EXPECT_EQ(l.config->errorSeverity(), 100) << c.main;
    EXPECT_EQ(l.config->errorText().str(), "Error in " + l.path(c.file) + c.message) << c.main;
    EXPECT_TRUE(l.config->inError());
  }
}

TEST(ConfigParseLine, OnlyTheFirstFaultyLineIsReportedAndReadingGoesOn) {
  Loaded l("portNo=4711\nbogus=1\nsimulation=perhaps\nmaxOpenConnections=7\n");
  EXPECT_EQ(l.config->errorText().str(),
            "Error in " + l.path("config") + ": line 2: \"bogus=1\": unknown symbol");
  EXPECT_EQ(l.config->getActiveInt("portNo"), 4711);
  EXPECT_EQ(l.config->getActiveInt("maxOpenConnections"), 7);
  EXPECT_FALSE(l.config->getActiveBoolean("simulation"));
}

TEST(ConfigParseLine, FaultyDuplicateKeepsTheFirstValue) {
  Loaded l("portNo=1\nportNo=2\n", "portNo=3\n");
  // Both repeats fail, the one in the main file and the one in the root file, so neither 2 nor 3
  // reaches the item.
  EXPECT_EQ(l.config->getActiveInt("portNo"), 1);
}

// ---- Values of lines ----

struct ValueCase {
  const char* line;
  // A function rather than an expected text, because the settings are read through getters of
  // different types.
  std::function<void(const Config&)> check;
};

TEST(ConfigParseLine, SetsItemsAndSpecialSettings) {
  // Names and words such as AUTO and TRUE match in any case. An empty waitForCD counts as 0, and
  // leading blanks and a plus sign are accepted. statusPortNo keeps 16 bits: 65617 - 65536 = 81.
  const ValueCase cases[] = {
      {"MaxOpenSessions=AUTO",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3); }},
      {"maxopensessions auto",
       [](const Config& c) { EXPECT_EQ(c.getActiveInt("maxOpenSessions"), 3); }},
      {"PORTNO=99", [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), 99); }},
      {"verify=off", [](const Config& c) { EXPECT_EQ(c.getActiveInt("verify"), 0); }},
      {"verify=on", [](const Config& c) { EXPECT_EQ(c.getActiveInt("verify"), 1); }},
      {"portNo=  -12", [](const Config& c) { EXPECT_EQ(c.getActiveInt("portNo"), -12); }},
      {"simulation=TRUE", [](const Config& c) { EXPECT_TRUE(c.getActiveBoolean("simulation")); }},
      {"SSL=0", [](const Config& c) { EXPECT_FALSE(c.getActiveBoolean("SSL")); }},
      {"cdrecordArgs=driveropts=burnfree -v",
       [](const Config& c) {
         EXPECT_EQ(c.getActiveValue("cdrecordArgs").str(), "driveropts=burnfree -v");
       }},
      {"httpdir /srv/http",
       [](const Config& c) { EXPECT_EQ(c.getActiveValue("httpDir").str(), "/srv/http"); }},
      {"maxSpeed=52", [](const Config& c) { EXPECT_EQ(c.maxSpeed(), 8); }},
      {"maxVerifySpeed=52", [](const Config& c) { EXPECT_EQ(c.maxSpeed(), 8); }},
      {"waitForCD=", [](const Config& c) { EXPECT_EQ(c.waitForCD(), 0); }},
      {"waitForCD= +25", [](const Config& c) { EXPECT_EQ(c.waitForCD(), 25); }},
      {"maxCopies=3", [](const Config& c) { EXPECT_EQ(c.maxCopies(), 3); }},
      {"statusPortNo=65617", [](const Config& c) { EXPECT_EQ(c.statusPortNo(), 81); }},
      {"imageOnTheFly=off", [](const Config& c) { EXPECT_FALSE(c.imageOnTheFly()); }},
      {"laser=off", [](const Config& c) { EXPECT_FALSE(c.laser()); }},
      {"removeSessions=on", [](const Config& c) { EXPECT_TRUE(c.removeSessions()); }},
      {"organization=Physics Lab",
       [](const Config& c) { EXPECT_EQ(c.organization().str(), "Physics Lab"); }},
      {"eMailOnError=admin@example.org",
       [](const Config& c) {
         // An assertion that ends the check, because reading an empty optional in the next line
         // would be undefined.
         ASSERT_TRUE(c.eMailOnError().has_value());
         EXPECT_EQ(c.eMailOnError()->str(), "admin@example.org");
       }},
      {"CDwriters=0,0,0", [](const Config& c) { EXPECT_EQ(c.errorSeverity(), 0); }},
      {"cdrecordDevArg=0,0,0", [](const Config& c) { EXPECT_EQ(c.errorSeverity(), 0); }},
      {"CDROMs=/dev/hdc", [](const Config& c) { EXPECT_EQ(c.errorSeverity(), 0); }},
      // Both ignored in the main file.
      {"user=root", [](const Config& c) { EXPECT_EQ(c.uid(), 1234); }},
      {"group=root", [](const Config& c) { EXPECT_EQ(c.gid(), 1235); }},
  };
  for (const ValueCase& c : cases) {
    Loaded l(std::string(c.line) + "\n");
    // The checks are shared lambdas, so a failure inside one would not say which line was loaded;
    // the trace adds it.
    SCOPED_TRACE(c.line);
    c.check(*l.config);
    if (l.config->errorSeverity() != 0) ADD_FAILURE() << l.config->errorText().bytes();
  }
}

TEST(ConfigParseLine, UserAndGroupOfTheRootFileAreTaken) {
  // The same two lines are ignored in the main file, where the ids stay 1234 and 1235. Here they
  // come from the root file, so both ids become 0 and the names follow.
  Loaded l("# main\n", "user=root\ngroup=root\n");
  EXPECT_EQ(l.config->uid(), 0);
  EXPECT_EQ(l.config->gid(), 0);
  EXPECT_EQ(l.config->userName().str(), "root");
  EXPECT_EQ(l.config->groupName().str(), "root");
  EXPECT_EQ(l.config->errorSeverity(), 0) << l.config->errorText().bytes();
}

TEST(ConfigParseLine, HomeDirSetsTheEnvironment) {
  const char* old = getenv("HOME");
  // Copied into a string, because setenv may overwrite or release the storage that the pointer
  // from getenv refers to.
  std::string saved = old ? old : "";
  Loaded l("homeDir=/srv/vedizodez-home\n");
  EXPECT_STREQ(getenv("HOME"), "/srv/vedizodez-home");
  if (old) setenv("HOME", saved.c_str(), 1);
}

TEST(ConfigParseLine, UnknownDefaultUserFallsBackToIdZero) {
  ConfigTree tree;
  // These files replace the tree's user database with one that lacks the default user and group.
  // The names are then looked up for id 0, which is why the group is "wheel" and not a fixed
  // "root".
  tree.write("passwd", "root:x:0:0:root:/root:/bin/sh\n");
  tree.write("group", "wheel:x:0:\n");
  tree.writeConfig("# empty\n");
  auto config = tree.make();
  config->load("");
  EXPECT_EQ(config->uid(), 0);
  EXPECT_EQ(config->userName().str(), "root");
  EXPECT_EQ(config->gid(), 0);
  EXPECT_EQ(config->groupName().str(), "wheel");
  EXPECT_EQ(config->errorSeverity(), 0);
}

TEST(ConfigParseLine, ARemovedLineKeepsItsValueAtTheNextLoad) {
  Loaded l("portNo=5000\nlogLevel=3\n");
  l.tree.writeConfig("logLevel=2\n");
  // A second read on the same object. The line numbers of the first read no longer count, so
  // logLevel may be set again without an "already set" error, while portNo, now absent from the
  // file, keeps 5000.
  l.config->readConfigFiles();
  EXPECT_EQ(l.config->getActiveInt("portNo"), 5000);
  EXPECT_EQ(l.config->getActiveInt("logLevel"), 2);
  EXPECT_EQ(l.config->errorSeverity(), 0) << l.config->errorText().bytes();
}

TEST(ConfigParseLine, MissingMainFileIsReportedOnStandardOutput) {
  ConfigTree tree;
  auto config = tree.make();
  // The file cannot be created where its directory is missing; load says so and keeps defaults.
  ::testing::internal::CaptureStdout();
  // load catches the failure and prints it, so the caller gets a usable configuration with its
  // defaults, here port 12411.
  config->load(tree.etc() + "/no-such-dir/config");
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Config::load(): Cannot create configFile\n");
  EXPECT_EQ(config->getActiveInt("portNo"), 12411);
}

TEST(ConfigParseLine, ReadingAMissingMainFileThrows) {
  ConfigTree tree;
  auto config = tree.make();
  // Unlike load, readConfigFile passes the failure on, so code that calls it directly has to
  // expect an exception.
  EXPECT_EQ(thrownBy([&] { config->readConfigFile((tree.etc() + "/absent").c_str()); }),
            "Cannot open the config file " + tree.etc() + "/absent");
}

// ---- Legacy keys ----

struct LegacyCase {
  int previousLevel;  // logLevel of the load before
  const char* line;
  int level;
};

TEST(ConfigLegacyKeys, RaiseTheLogLevelAgainstThePreviousLoad) {
  // Each key stands for a level: logRequests 3, logVerbose 4, logSubProcess 5. The result is the
  // greater of that and the previous level, so 1 with logRequests gives 3, but 6 with
  // logSubProcess stays 6. A key that is off changes nothing.
  const LegacyCase cases[] = {
      {1, "logRequests=on", 3},   {2, "logRequests=on", 3},   {3, "logRequests=on", 3},
      {1, "logRequests=off", 1},  {1, "logVerbose=true", 4},  {3, "logVerbose=1", 4},
      {4, "logVerbose=on", 4},    {1, "logSubProcess=on", 5}, {4, "logSubProcess=on", 5},
      {6, "logSubProcess=on", 6},
  };
  for (const LegacyCase& c : cases) {
    SCOPED_TRACE(c.line);
    Loaded l("logLevel=" + std::to_string(c.previousLevel) + "\n");
    // The rest of the case is meaningless unless the previous level was really taken, so it stops
    // here if not.
    ASSERT_EQ(l.config->logLevel(), c.previousLevel);
    // The item keeps the level of its own line unless the legacy line comes after it.
    l.tree.writeConfig(std::string(c.line) + "\n");
    l.config->readConfigFiles();
    EXPECT_EQ(l.config->getActiveInt("logLevel"), c.level);
    EXPECT_EQ(l.config->logLevel(), c.level);
    EXPECT_EQ(l.config->errorSeverity(), 0) << l.config->errorText().bytes();
  }
}

TEST(ConfigLegacyKeys, AreCountedBeforeALaterLogLevelLine) {
  // The legacy line leaves the item's line number alone, so a logLevel line may still follow.
  Loaded l("logRequests=on\nlogLevel=2\n");
  EXPECT_EQ(l.config->getActiveInt("logLevel"), 2);
  EXPECT_EQ(l.config->errorSeverity(), 0) << l.config->errorText().bytes();
}

TEST(ConfigLegacyKeys, LevelAndSettingsArePushedIntoTheLog) {
  ConfigTree tree;
  tree.writeConfig("logVerbose=on\nsupportForm=off\ndebug=Process::start\n");
  auto config = tree.make();
  // Switched on before load, since the load is what passes level, support form, topics and
  // directory on to the Log.
  config->setPushToCore(true);
  Log& log = Log::instance();
  int before = log.getLevel();
  config->load("");
  EXPECT_EQ(log.getLevel(), 4);
  EXPECT_FALSE(log.getSupportForm());
  EXPECT_EQ(log.getDebugTopics().str(), "Process::start");
  EXPECT_EQ(log.getLogDir().str(), "/var/log/Vedizodez");
  // The Log is a single shared instance, so its values must not leak into tests that run later in
  // the same process.
  log.setLevel(before);
  log.setSupportForm(true);
  log.setDebugTopics("");
}

// ---- Look-ups ----

TEST(ConfigLookups, ThrowTheirErrorTexts) {
  ConfigTree tree;
  auto config = tree.make();
  struct Case {
    // The call is wrapped so that it runs inside thrownBy and not while the table is being built.
    std::function<void()> call;
    const char* message;
  };
  // Two kinds of failure: an item of another type, and a name that is not in the table. verify is
  // an integer item although files may set it with on and off, so reading it as a boolean fails.
  // PortNo collides with portNo because names compare without case.
  const Case cases[] = {
      {[&] { config->getActiveValue("portNo"); }, "invalid item in getActiveValue"},
      {[&] { config->getActiveBoolean("portNo"); }, "invalid item in getActiveBoolean"},
      {[&] { config->getActiveInt("httpDir"); }, "invalid item in getActiveInt"},
      {[&] { config->getEditorBoolean("verify"); }, "invalid item in getEditorBoolean"},
      {[&] { config->getDefaultValue("SSL"); }, "invalid item in getDefaultValue"},
      {[&] { config->getActiveValue("HttpDirectory"); }, "HttpDirectory does not exist"},
      {[&] { config->getActiveInt("nothing"); }, "nothing does not exist"},
      {[&] { config->indexOfItem("nothing"); }, "nothing does not exist"},
      {[&] { config->addItem(ConfigItem("PortNo", 1)); }, "PortNo already exists"},
  };
  for (const Case& c : cases) EXPECT_EQ(thrownBy(c.call), c.message);
}

TEST(ConfigLookups, NamesCompareWithoutCaseAndTableStaysSorted) {
  ConfigTree tree;
  auto config = tree.make();
  EXPECT_EQ(config->getActiveValue("HttpDir"), config->getActiveValue("httpDir"));
  EXPECT_EQ(config->findItem("nothing"), -1);
  EXPECT_EQ(config->findItem("SSL"), config->findItem("ssl"));
  // The built-in items, the daemon's connection bounds idleTimeout and maxConnectionsPerPeer
  // among them.
  EXPECT_EQ(config->itemCount(), 85);
  // The names are chosen to sort before and after the existing ones, so the first must land at
  // index 0 and the second at the last index.
  config->addItem(ConfigItem("aaaFirst", true));
  config->addItem(ConfigItem("zzzLast", 1));
  EXPECT_EQ(config->findItem("AAAFIRST"), 0);
  EXPECT_EQ(config->findItem("zzzlast"), config->itemCount() - 1);
  std::string previous;
  config->forEachItem([&](const ConfigItem& item) {
    std::string lower = item.name().toLowerCase().str();
    // Strictly less, so two names that differ only in case would fail as well. The empty start
    // value sorts before any name.
    EXPECT_LT(previous, lower);
    previous = lower;
  });
}

struct DefaultCase {
  const char* name;
  // A null pointer marks an item whose default depends on the temporary tree; the loop skips it
  // and its path is compared afterwards.
  const char* text;  // the default in file form
};

TEST(ConfigDefaults, BuiltInItemsHaveTheirDefaults) {
  ConfigTree tree;
  auto config = tree.make();
  const std::string bin = tree.root() + "/bin/";
  const std::string tools = tree.root() + "/tools/";
  const DefaultCase cases[] = {
      {"anonymousUse", "on"},
      {"askForProjectInfo", "off"},
      {"cdrdaoArgs", "--source-driver generic-mmc-raw --driver generic-mmc"},
      {"CSSFile", "/default.css"},
      {"debug", ""},
      {"defaultSpeedCD-RW", "4"},
      {"devices", "auto"},
      {"exportDir", "/var/Vedizodez/export"},
      {"feature.calculateMD5", "2"},
      {"gracetime", "9"},
      {"httpDir", "/var/Vedizodez/http"},
      {"logDir", "/var/log/Vedizodez"},
      {"logLevel", "1"},
      {"logoURL", "http://@SERVER@:@PORT@/penguin.png"},
      {"maxMBytesInSpoolDir", "4000"},
      {"maxOpenSessions", "3"},
      {"mkisofsArgs", "-disable-deep-relocation"},
      {"mpg123Args", "-q -r 44100 -s --stereo -"},
      {"overburnSupportArgs", "-dao -overburn"},
      {"password", ""},
      {"portNo", "12411"},
      {"projectsDir", "/var/Vedizodez/projects"},
      {"spoolDir", "/var/spool/Vedizodez"},
      {"transferLimitMB", "5000"},
      {"verify", "2"},
      {"PelmoraDir", "Pelmora"},
      {"writeProtection", "on"},
      {"defaultFilesDir", nullptr},
      {"cdrecordInternalPath", nullptr},
  };
  for (const DefaultCase& c : cases) {
    if (!c.text) continue;
    ConfigItem item = config->getItem(c.name);
    EXPECT_EQ(ConfigItem::toFileText(item.defaultValue()).str(), c.text) << c.name;
    // Nothing has been loaded, so the active value still equals the default and no line number is
    // recorded.
    EXPECT_EQ(ConfigItem::toFileText(item.activeValue()).str(), c.text) << c.name;
    EXPECT_EQ(item.lineNo(), -1);
  }
  EXPECT_EQ(config->getActiveValue("defaultFilesDir").str(), tree.etc() + "/default_files");
  EXPECT_EQ(config->getActiveValue("cdrecordInternalPath").str(), tools + "cdrecord");
  EXPECT_EQ(config->getActiveValue("rootGatePath").str(), bin + "RuvozozAdir");

  std::ifstream version("/proc/version");
  std::string line;
  // The default depends on the running kernel, so the expected value is worked out from the same
  // system file. Where that file cannot be read, false is expected.
  bool is26 = version && std::getline(version, line) && line.starts_with("Linux version 2.6.");
  EXPECT_EQ(config->getActiveBoolean("ATAPIRawDeviceSupport"), is26);
  // These settings are not in the item table, so their defaults are read through their own
  // getters.
  EXPECT_EQ(config->maxCopies(), 10);
  EXPECT_EQ(config->waitForCD(), 10);
  EXPECT_EQ(config->organization().str(), "unknown");
  EXPECT_EQ(config->settings()->maxMBytesPerSession(), 800);
  EXPECT_EQ(config->settings()->reservedMBytes(), 100);
  EXPECT_TRUE(config->settings()->supportForm());
}

// ---- Environment and paths ----

struct EnvCase {
  const char* variable;
  const char* value;
  const char* item;
  const char* expected;
};

TEST(ConfigEnvironment, DirectoryItemsFollowTheirVariables) {
  // Trailing slashes are removed, even two of them, so "/srv/log//" gives "/srv/log", but a lone
  // "/" stays as it is. TOOLSDIR is checked through tool paths, which must have exactly one slash
  // before the program name.
  const EnvCase cases[] = {
      {"LOGDIR", "/srv/log//", "logDir", "/srv/log"},
      {"SPOOLDIR", "/srv/spool", "spoolDir", "/srv/spool"},
      {"PROJECTSDIR", "/srv/projects/", "projectsDir", "/srv/projects"},
      {"EXPORTDIR", "/srv/export", "exportDir", "/srv/export"},
      {"HTTPDIR", "/srv/http", "httpDir", "/srv/http"},
      {"BINDIR", "/opt/vz/bin/", "binDir", "/opt/vz/bin"},
      {"TOOLSDIR", "/opt/vz/tools", "mkisofsInternalPath", "/opt/vz/tools/mkisofs"},
      {"TOOLSDIR", "/opt/vz/tools/", "readcdInternalPath", "/opt/vz/tools/readcd"},
      {"LOGDIR", "/", "logDir", "/"},
  };
  for (const EnvCase& c : cases) {
    ConfigTree tree;
    // Set before make, because the directories are already fixed when the Config is made; no load
    // follows here.
    tree.env()[c.variable] = c.value;
    auto config = tree.make();
    EXPECT_EQ(config->getActiveValue(c.item).str(), c.expected) << c.variable;
  }
}

TEST(ConfigEnvironment, ProgramsBelowBinDirAreSearched) {
  ConfigTree tree;
  // The program must exist before the Config is made, since the search takes place while the
  // defaults are formed.
  tree.write("bin/cdrecord-dummy", "#!/bin/sh\n");
  auto config = tree.make();
  // Present in BINDIR.
  EXPECT_EQ(config->getActiveValue("cdrecordSimulationPath").str(),
            tree.root() + "/bin/cdrecord-dummy");
  // Missing there but installed on the system.
  struct stat st;
  // Depends on the machine, so the system path is checked only where the program is installed
  // there.
  if (stat("/usr/bin/sox", &st) == 0) {
    EXPECT_EQ(config->getActiveValue("soxPath").str(), "/usr/bin/sox");
  }
  // Nowhere: the BINDIR path stays.
  EXPECT_EQ(config->getActiveValue("verifySimulationPath").str(),
            tree.root() + "/bin/Ziruruzuv-dummy");
  // Below TOOLSDIR nothing is searched.
  EXPECT_EQ(config->getActiveValue("cdrdaoInternalPath").str(), tree.root() + "/tools/cdrdao");
}

TEST(ConfigEnvironment, ConfigurationFilePaths) {
  struct Case {
    const char* configDir;     // CONFIGDIR or nullptr
    const char* fileVariable;  // VedizodezConfig or nullptr
    const char* argument;      // load argument
    const char* dir;
    const char* file;
  };
  // A path in VedizodezConfig wins over CONFIGDIR and also moves the directory to its own:
  // "/opt/other/vz.conf" gives "/opt/other". Without a slash in it the directory becomes "/". A
  // load argument changes only the file, so the directory stays "/srv/conf".
  const Case cases[] = {
      {nullptr, nullptr, "", "/etc/Vedizodez", "/etc/Vedizodez/config"},
      {"/srv/conf/", nullptr, "", "/srv/conf", "/srv/conf/config"},
      {"/srv/conf", "/opt/other/vz.conf", "", "/opt/other", "/opt/other/vz.conf"},
      {nullptr, "/vz.conf", "", "/", "/vz.conf"},
      {nullptr, "vz.conf", "", "/", "vz.conf"},
      {"/srv/conf", nullptr, "/opt/mine.conf", "/srv/conf", "/opt/mine.conf"},
  };
  for (const Case& c : cases) {
    ConfigTree tree;
    // Removed first, so that a case without configDir meets the built-in directory and not the one
    // of the tree.
    tree.env().erase("CONFIGDIR");
    if (c.configDir) tree.env()["CONFIGDIR"] = c.configDir;
    if (c.fileVariable) tree.env()["VedizodezConfig"] = c.fileVariable;
    auto config = tree.make();
    // load() would read the files; the paths are formed the same way up front.
    if (*c.argument) {
      ::testing::internal::CaptureStdout();
      // load may print that the file is missing; the output is caught and dropped because only the
      // paths matter here.
      config->load(c.argument);
      ::testing::internal::GetCapturedStdout();
    }
    EXPECT_EQ(config->configDir().str(), c.dir);
    EXPECT_EQ(config->configFile().str(), c.file);
    EXPECT_EQ(config->rootConfigFile().str(), std::string(c.file) + "-root");
    // For "/" the second character is the terminating NUL, so no slash is added and the result is
    // "/accounts", not "//accounts".
    EXPECT_EQ(config->accountsFile().str(),
              std::string(c.dir) + (c.dir[1] ? "/" : "") + "accounts");
    EXPECT_EQ(config->passwordFile().str(),
              std::string(c.dir) + (c.dir[1] ? "/" : "") + "password");
  }
}

// ---- Program paths ----

TEST(ConfigToolPath, PicksInternalSimulationOrSystemPath) {
  struct Case {
    const char* program;
    const char* withoutSimulation;
    const char* withSimulation;
  };
  // Where both columns name the same key, as for mkisofs and sox, the simulation setting makes no
  // difference and the usual program is run.
  const Case cases[] = {
      {"cdrecord", "cdrecordInternalPath", "cdrecordSimulationPath"},
      {"cdrdao", "cdrdaoInternalPath", "cdrdaoSimulationPath"},
      {"mkisofs", "mkisofsInternalPath", "mkisofsInternalPath"},
      {"readcd", "readcdInternalPath", "readcdSimulationPath"},
      {"sox", "soxPath", "soxPath"},
      {"growisofs", "growisofsPath", "growisofsSimulationPath"},
      {"dvd+rw-format", "dvd+rw-formatPath", "dvd+rw-formatSimulationPath"},
      {"dvd+rw-mediainfo", "dvd+rw-mediainfoPath", "dvd+rw-mediainfoPath"},
      {"verify", "verifyPath", "verifySimulationPath"},
      {"mpg123", "mpg123Path", "mpg123Path"},
  };
  for (bool simulation : {false, true}) {
    Loaded l(simulation ? "simulation=on\n" : "simulation=off\n");
    for (const Case& c : cases) {
      const char* key = simulation ? c.withSimulation : c.withoutSimulation;
      // Compared with the item's own value instead of a fixed path, so the result does not depend
      // on which programs this machine has.
      EXPECT_EQ(l.config->getToolPath(c.program), l.config->getActiveValue(key))
          << c.program << " simulation " << simulation;
    }
  }
  Loaded l("# defaults\n");
  // The program name plus "Path" is the last key tried, which is why the message names an item
  // that nobody asked for.
  EXPECT_EQ(thrownBy([&] { l.config->getToolPath("nosuchtool"); }),
            "nosuchtoolPath does not exist");
}

// ---- Device lines ----

TEST(ConfigDevices, DeviceLinesMakeIntegerItems) {
  // The two devices differ in their .no value: 3 leaves the writer on, 0 switches it off whatever
  // speeds it lists.
  Loaded l("device.hdc.no=3\ndevice.hdc.CD-R=16\ndevice.sr0.no=0\ndevice.sr0.DVD-R=8\n");
  ASSERT_EQ(l.config->errorSeverity(), 0) << l.config->errorText().bytes();
  ConfigItem no = l.config->getItem("device.hdc.no");
  EXPECT_TRUE(no.isInteger());
  // A .no item starts with the default 99 and the other properties with 0, so a property that is
  // not configured means no speed.
  EXPECT_EQ(std::get<int>(no.defaultValue()), 99);
  EXPECT_EQ(std::get<int>(no.activeValue()), 3);
  EXPECT_EQ(no.lineNo(), -1);
  EXPECT_EQ(std::get<int>(l.config->getItem("device.hdc.CD-R").defaultValue()), 0);
  EXPECT_EQ(l.config->highestWriterNo(), 3);

  struct Case {
    const char* prefix;
    const char* property;
    int value;
  };
  // getDeviceInt looks at the .no item first. For device.sr0 it is 0, so DVD-R reads as 0 even
  // though its own item holds 8.
  const Case cases[] = {
      {"device.hdc", "CD-R", 16},
      {"device.hdc", "no", 3},
      {"device.hdc", "DVD", 0},    // made on the spot
      {"device.sr0", "DVD-R", 0},  // switched off
  };
  for (const Case& c : cases) {
    EXPECT_EQ(l.config->getDeviceInt(c.prefix, c.property), c.value) << c.property;
  }
  // The look-up of a missing property is not a pure read: it added the item, so itemCount grows
  // with such calls.
  EXPECT_TRUE(l.config->hasItem("device.hdc.DVD"));
  // Only missing properties are made on the spot. A device without a .no item is an error, and the
  // message names that item.
  EXPECT_EQ(thrownBy([&] { l.config->getDeviceInt("device.none", "CD-R"); }),
            "device.none.no does not exist");

  // The index form goes through this list: index 0 leads to the prefix "device.hdc" and so to 16,
  // and index 1 is past its end and throws.
  l.config->setWriters({WriterConfig{"0,0,0", "device.hdc", "/dev/hdc", "", "", ""}});
  EXPECT_EQ(l.config->getDeviceInt(0, "CD-R"), 16);
  EXPECT_THROW(l.config->getDeviceInt(1, "CD-R"), Exception);
}

TEST(ConfigDevices, DeviceLinesAreKeptAcrossLoads) {
  Loaded l("device.hdc.no=3\n");
  l.tree.writeConfig("device.hdc.no=2\ndevice.hdd.no=1\n");
  // The second read finds device.hdc.no already in the table and must update it, while
  // device.hdd.no is new and has to be added.
  l.config->readConfigFiles();
  EXPECT_EQ(l.config->getActiveInt("device.hdc.no"), 2);
  EXPECT_EQ(l.config->getActiveInt("device.hdd.no"), 1);
  EXPECT_EQ(l.config->highestWriterNo(), 1);
  EXPECT_EQ(l.config->errorSeverity(), 0) << l.config->errorText().bytes();
}

// ---- Users and groups ----

TEST(ConfigUsers, ReadThePasswdAndGroupFiles) {
  ConfigTree tree;
  auto config = tree.make();
  EXPECT_EQ(config->userId("vynserve"), 1234);
  EXPECT_EQ(config->groupId("vynserve"), 1235);
  EXPECT_EQ(config->userName(1234).str(), "vynserve");
  EXPECT_EQ(config->groupName(0).str(), "root");
  // An id without an entry gives its number as text and no exception, unlike an unknown name.
  EXPECT_EQ(config->userName(4242).str(), "4242");
  // Names must match in full: "vyn" is only the start of an entry, and "vynserve2" is longer than
  // one.
  EXPECT_EQ(thrownBy([&] { config->userId("vyn"); }), "Unknown user: vyn");
  EXPECT_EQ(thrownBy([&] { config->groupId("vynserve2"); }), "Unknown group: vynserve2");
  // Comes last because it replaces the database for the rest of the test. With no files to read,
  // even "root" is unknown.
  config->setUserDatabase((tree.root() + "/missing").c_str(), (tree.root() + "/missing").c_str());
  EXPECT_THROW(config->userId("root"), Exception);
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

TEST(ConfigDevices, ItemsAddedWhileOtherThreadsReadAreSafe) {
  testing::ConfigTree tree;
  // The .no item must exist and not be 0, or the readers would get an exception or 0 instead of
  // 24.
  tree.writeConfig("device.w.no=1\ndevice.w.CD-R=24\n");
  auto config = tree.make();
  config->load("");
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        EXPECT_EQ(config->getActiveInt("portNo"), 12411);
        EXPECT_EQ(config->getDeviceInt("device.w", "CD-R"), 24);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < 2; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 200; ++i) {
        // The thread number keeps the names of the two writers apart. Each writer asks for 50
        // names four times: the first request adds the item and the later ones must find it, even
        // though other items have moved in the sorted table.
        String property = String::seed + "p" + (i % 50) + "x" + w;
        EXPECT_EQ(config->getDeviceInt("device.w", property), 0);
      }
    });
  }
  // The writers are joined first so that the readers keep running during all additions. The flag
  // must be set before the readers are joined, or their loops would never end.
  for (auto& t : writers) t.join();
  stop = true;
  for (auto& t : readers) t.join();
  // 85 built-in items, 2 from the device lines and 2 times 50 from the writers. A higher count
  // would mean that a name was added twice.
  EXPECT_EQ(config->itemCount(), 85 + 2 + 100);
}

// Web pages read the text settings while a reload on another thread replaces them.
TEST(ConfigPlainSettings, TextSettingsAreReadWholeWhileAReloadReplacesThem) {
  testing::ConfigTree tree;
  auto config = tree.make();
  // The two values differ in length and in letters, so a read that mixed old and new text would
  // equal neither of them.
  const std::string organizations[] = {std::string(300, 'a'), std::string(500, 'b')};
  const String tables[] = {String(std::string(3000, 'x')), String(std::string(5000, 'y'))};
  tree.writeConfig("organization=" + organizations[0] + "\n");
  config->load("");
  // Both settings have one of the expected values before the readers start; otherwise a reader
  // could meet a default and fail.
  config->setMimeTypes(tables[0]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (!stop) {
        // Kept in a local so that both comparisons look at one result; two calls could fall on
        // either side of a replacement.
        String table = config->mimeTypes();
        EXPECT_TRUE(table == tables[0] || table == tables[1]);
        std::string organization = config->organization().str();
        EXPECT_TRUE(organization == organizations[0] || organization == organizations[1]);
        EXPECT_EQ(config->userName().str(), "vynserve");
        EXPECT_NE(config->writeConfigText(true).indexOf("organization = "), -1);
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    // The thread that writes the file is also the one that reads it, so it is never read half
    // written. The readers touch only the Config.
    tree.writeConfig("organization=" + organizations[i % 2] + "\n");
    config->readConfigFiles();
    config->setMimeTypes(tables[i % 2]);
  }
  stop = true;
  for (auto& t : readers) t.join();
  // Each of the 200 reads sets organization again, which must not count as a repeated line.
  EXPECT_EQ(config->errorSeverity(), 0) << config->errorText().bytes();
}

}  // namespace
}  // namespace vz

namespace vz {
namespace {

TEST(ConfigItemValues, EditorFileAndLineTexts) {
  testing::ConfigTree tree;
  auto config = tree.make();
  struct Case {
    const char* name;
    const char* editorText;
    const char* line;  // itemLine after copyEditorToFile
  };
  // Each text passes from the editor value to the file value and then to the line. Booleans ignore
  // case and outer blanks and are written as on or off, a plain text keeps its blanks, and verify
  // turns off into 0.
  const Case cases[] = {
      {"simulation", " On ", "simulation=on"},
      {"SSL", "false", "SSL=off"},
      {"verify", "off", "verify=0"},
      {"portNo", "-7", "portNo=-7"},
      {"cdrecordArgs", " -v ", "cdrecordArgs= -v "},
      {"password", "typed secret", "password="},  // what was typed never reaches the file
  };
  for (const Case& c : cases) {
    config->setEditorValue(c.name, c.editorText);
    // Without this copy itemLine would still show the old value, because it is made from the file
    // value.
    config->copyEditorToFile(c.name);
    EXPECT_EQ(config->itemLine(c.name).str(), c.line);
    // The index is looked up afresh, since it is a position in the sorted table and shifts when
    // items are added.
    EXPECT_EQ(config->itemLine(config->indexOfItem(c.name)).str(), c.line);
  }
  // A value that does not parse leaves the old one.
  EXPECT_EQ(thrownBy([&] { config->setFileValue("portNo", "12 "); }), "invalid integer <12 >");
  EXPECT_EQ(config->itemLine("portNo").str(), "portNo=-7");
  EXPECT_EQ(thrownBy([&] { config->setEditorValue("SSL", "yes"); }), "invalid boolean");
  // Still false from the table above, so the rejected "yes" changed nothing.
  EXPECT_FALSE(config->getEditorBoolean("SSL"));
  // The active values change only with a commit.
  EXPECT_TRUE(config->getActiveBoolean("SSL"));
  // The file value of SSL has been off since the table above; the commit copies it to the active
  // value.
  config->commit();
  EXPECT_FALSE(config->getActiveBoolean("SSL"));
  // toString gives "false" where the file form of the same value is "off", so the two are not
  // interchangeable.
  EXPECT_EQ(ConfigItem::toString(config->getItem("SSL").activeValue()).str(), "false");
}

}  // namespace
}  // namespace vz
