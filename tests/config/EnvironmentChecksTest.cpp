// The reload with its environment checks: a good environment takes effect, and every failure of a
// step leaves its own text and help as the configuration error.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "EnvironmentTree.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using testing::EnvironmentTree;

// The counterpart to the failure table below: nothing is broken, so reload runs through to the
// end, and what it learned from the tools can be read from the config.
TEST(Reload, AGoodEnvironmentTakesEffect) {
  EnvironmentTree tree;
  tree.write("etc/mime.types", "text/html\t\thtml htm\n");
  auto config = tree.loaded("");
  config->reload();
  // Stops here on an error, because the versions and writers below mean nothing if a step has
  // failed, and the text shows which one it was.
  ASSERT_EQ(config->errorText().str(), "");
  EXPECT_EQ(config->errorSeverity(), 0);
  EXPECT_EQ(config->cdrecordVersion().str(), "Cdrecord 2.01");
  const ToolVersions& v = config->toolVersions();
  // What is kept differs by tool: growisofs and sox leave the bare number, while mkisofs and
  // cdrecord keep their name in front of it. The major version of sox is the part before the first
  // dot, 12 for 12.17.9.
  EXPECT_EQ(v.growisofsVersion.str(), "5.21");
  EXPECT_EQ(v.mkisofsVersion.str(), "mkisofs 2.01");
  EXPECT_FALSE(config->mkisofsWithUTF8());
  EXPECT_EQ(v.soxVersion.str(), "12.17.9");
  EXPECT_EQ(v.soxMajorVersion, 12);
  // The option test's file values are made active by the last commit.
  EXPECT_EQ(config->getActiveInt("gracetime"), 2);
  EXPECT_TRUE(config->getActiveBoolean("cdrecordWantsTAO"));
  // An assertion rather than an expectation, since the next lines index the first writer.
  ASSERT_EQ(config->writerCount(), 1);
  EXPECT_EQ(config->writers()[0].ident.str(), "VENDOR WRITER 52X 1.00");
  EXPECT_EQ(config->writers()[0].media.str(), "CD-R, CD-RW");
  // The extension htm is the second one on its line of the table written above, so extensions
  // after the first count too.
  EXPECT_EQ(config->getMimeType("index.htm").str(), "text/html");
}

// One row of the table below: arrange breaks something in an otherwise good tree, extraConfig adds
// lines to its configuration, and text and help are what reload must then leave as the error.
struct FailureCase {
  const char* name;
  std::function<void(EnvironmentTree&)> arrange;
  std::string extraConfig;
  // Built from the tree's root, which only exists once the tree does.
  std::function<std::string(const EnvironmentTree&)> text;
  // A plain string is enough, because none of these helps contains a path of the tree. Empty means
  // that the error must come without help.
  std::string help;
};

// Joins with a slash, so relative is given without a leading one: "spool" becomes the root
// followed by /spool.
std::string inRoot(const EnvironmentTree& t, const std::string& relative) {
  return t.root() + "/" + relative;
}

// Each row holds a single fault, so the text that appears belongs to the step under test. A new
// check in reload needs a row here and whatever it looks for in the good tree.
TEST(Reload, EveryFailingStepLeavesItsTextAndHelp) {
  // For rows whose fault lies in the configuration lines alone.
  auto nothing = [](EnvironmentTree&) {};
  // Versions are ordered by their parts, not as text or decimal fractions: growisofs 5.9 is
  // refused while the 5.21 of the good tree is accepted, because 9 is less than 21.
  const FailureCase cases[] = {
      {"spool directory missing",
       [](EnvironmentTree& t) { std::filesystem::remove_all(t.root() + "/spool"); }, "",
       [](const EnvironmentTree& t) {
         return "spoolDir " + inRoot(t, "spool") + " does not exist";
       },
       ""},
      {"projects directory missing", nothing, "projectsDir = /nonexistent/projects/\n",
       [](const EnvironmentTree&) {
         // The configured path ends in a slash and the reported one does not, so the value is
         // expected to lose it before it is used.
         return std::string("projectsDir /nonexistent/projects does not exist");
       },
       ""},
      {"internal cdrecord missing",
       [](EnvironmentTree& t) { std::filesystem::remove(t.root() + "/tools/cdrecord"); }, "",
       [](const EnvironmentTree& t) {
         // The cdrecord in the tools directory has a text and a help page of its own, unlike the
         // programs below, which share the form "The tool ... does not exist".
         return "Cannot read the required tool " + inRoot(t, "tools/cdrecord");
       },
       "/config/error/cdrecord.html"},
      {"growisofs missing",
       [](EnvironmentTree& t) { std::filesystem::remove(t.root() + "/bin/growisofs"); }, "",
       [](const EnvironmentTree& t) {
         return "The tool growisofs (" + inRoot(t, "bin/growisofs") + ") does not exist";
       },
       "/config/tools.html#growisofs"},
      {"growisofs too old",
       [](EnvironmentTree& t) { t.script("bin/growisofs", "echo 'growisofs 5.9, something'"); }, "",
       [](const EnvironmentTree&) { return std::string("growisofs 5.9 is to old"); },
       "/config/error/dvd+rw-tools.html"},
      {"growisofs silent", [](EnvironmentTree& t) { t.script("bin/growisofs", "exit 0"); }, "",
       [](const EnvironmentTree& t) {
         // The script ends with status 0 but prints nothing. Success alone is not enough; without
         // a version line the tool counts as one that cannot be run.
         return "Cannot run growisofs (" + inRoot(t, "bin/growisofs") + ")";
       },
       "/config/error/dvd+rw-tools.html"},
      {"setScheduler missing",
       [](EnvironmentTree& t) { std::filesystem::remove(t.root() + "/bin/setScheduler"); }, "",
       [](const EnvironmentTree& t) {
         return "The tool setScheduler (" + inRoot(t, "bin/setScheduler") + ") does not exist";
       },
       "/config/tools.html#setScheduler"},
      {"verifier missing",
       [](EnvironmentTree& t) { std::filesystem::remove(t.root() + "/bin/Ziruruzuv"); }, "",
       [](const EnvironmentTree& t) {
         // The text calls the tool verify, whatever its program file is named; the file shows up
         // only in the path.
         return "The tool verify (" + inRoot(t, "bin/Ziruruzuv") + ") does not exist";
       },
       "/config/tools.html#verify"},
      {"sox missing with audio on",
       [](EnvironmentTree& t) { std::filesystem::remove(t.root() + "/bin/sox"); }, "",
       [](const EnvironmentTree& t) {
         // No extra configuration is needed, as audio support is on here.
         // SwitchedOffToolsAreNotRequired turns it off and removes the same program without an
         // error.
         return "The tool sox (" + inRoot(t, "bin/sox") + ") does not exist";
       },
       "/config/tools.html#sox"},
      {"mkisofs silent", [](EnvironmentTree& t) { t.script("tools/mkisofs", "exit 0"); }, "",
       [](const EnvironmentTree&) { return std::string("Cannot run mkisofs"); }, ""},
      {"mkisofs fails",
       [](EnvironmentTree& t) { t.script("tools/mkisofs", "echo 'mkisofs 2.01'; exit 3"); }, "",
       [](const EnvironmentTree&) { return std::string("Error running mkisofs -version"); }, ""},
      {"cdrecord -version fails", [](EnvironmentTree& t) { t.data("version.rc", "1"); }, "",
       [](const EnvironmentTree&) { return std::string("Error running \"cdrecord -version\""); },
       ""},
      {"patched cdrecord",
       [](EnvironmentTree& t) {
         // The number is the same 2.01 as in the good tree; the refusal comes from the name, which
         // goes on after Cdrecord.
         t.data("version.txt", "Cdrecord-ProDVD-Clone 2.01 (x86) Copyright (C) 1995-2004\n");
       },
       "", [](const EnvironmentTree&) { return std::string("no original cdrecord"); },
       "/config/error/noOriginalCdrecord.html"},
      {"cdrecord with resource-manager patch",
       [](EnvironmentTree& t) {
         // The script is kept as it was and only gains a comment line, so it still answers every
         // call as before. The refusal can therefore come only from the name found in the program
         // file itself, not from its output.
         std::string text = t.read("tools/cdrecord");
         t.script("tools/cdrecord", text + "# built against libresmgr\n");
       },
       "", [](const EnvironmentTree&) { return std::string("cdrecord with resmgr patch"); },
       "/config/error/resmgrPatch.html"},
      {"inquiry fails", [](EnvironmentTree& t) { t.data("inq-0_0_0.rc", "1"); }, "",
       [](const EnvironmentTree&) { return std::string("Error running cdrecord dev=0,0,0 -inq"); },
       ""},
      {"no writer listed", nothing, "devices = nothing\n",
       [](const EnvironmentTree&) { return std::string("Cannot autodetect a writer."); },
       "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
       "mode</h3></a>!"},
      {"bus scan fails", nothing, "devices = auto\n",
       [](const EnvironmentTree&) { return std::string("Error running \"cdrecord -scanbus\""); },
       "Install a CD- or DVD-writer or try the <a href=\"/config/general.html\">simulation "
       "mode</h3></a>!"},
      {"raw device missing",
       [](EnvironmentTree& t) { std::filesystem::remove(t.root() + "/dev/cd0"); }, "",
       [](const EnvironmentTree& t) {
         // The device is checked although the fake cdrecord still lists the writer, so a
         // successful inquiry does not replace this step.
         return "The raw device " + inRoot(t, "dev/cd0") + " does not exist!";
       },
       ""},
      {"old ogg123", [](EnvironmentTree& t) { t.script("bin/ogg123", "echo 'ogg123 1.0rc3: x'"); },
       "oggDecoding = on\n",
       [](const EnvironmentTree&) {
         // A release candidate of 1.0 is not taken for 1.0. The check needs oggDecoding, which the
         // row switches on.
         return std::string("ogg123 1.0rc3 does not work with Quillon. Get 1.0!");
       },
       "/config/error/ogg123.html"},
      {"mpg123 silent", [](EnvironmentTree& t) { t.script("bin/mpg123", "exit 1"); },
       "MP3decoding = on\n",
       [](const EnvironmentTree& t) {
         return "Cannot run mpg123 (" + inRoot(t, "bin/mpg123") + ")";
       },
       "/config/error/mpg123.html"},
      {"sox silent", [](EnvironmentTree& t) { t.script("bin/sox", "exit 1"); }, "",
       [](const EnvironmentTree& t) { return "Cannot run sox (" + inRoot(t, "bin/sox") + ")"; },
       "/config/error/sox.html"},
  };
  // Every case gets a new tree, because the damage done by arrange is not undone and would show up
  // in the cases after it.
  for (const FailureCase& c : cases) {
    EnvironmentTree tree;
    c.arrange(tree);
    auto config = tree.loaded(c.extraConfig);
    config->reload();
    EXPECT_EQ(config->errorText().str(), c.text(tree)) << c.name;
    EXPECT_EQ(config->errorHelp().str(), c.help) << c.name;
    // All failures in the table carry the same severity, whether the fault is a missing directory
    // or an outdated tool.
    EXPECT_EQ(config->errorSeverity(), 100) << c.name;
  }
}

// Each removed program belongs to one setting: growisofs and dvd+rw-format to DVDSupport, sox to
// audioCDSupport and Ziruruzuv to verify, where 0 switches verifying off. Reload must skip the
// checks of all four.
TEST(Reload, SwitchedOffToolsAreNotRequired) {
  EnvironmentTree tree;
  for (const char* tool : {"bin/growisofs", "bin/dvd+rw-format", "bin/sox", "bin/Ziruruzuv"}) {
    std::filesystem::remove(tree.root() + "/" + tool);
  }
  auto config = tree.loaded("DVDSupport = off\naudioCDSupport = off\nverify = 0\n");
  config->reload();
  EXPECT_EQ(config->errorText().str(), "");
}

TEST(Reload, InSimulationNoInternalToolNorRawDeviceIsRequired) {
  EnvironmentTree tree;
  // The script is read before the original is removed and lives on under another name, so that a
  // writer can still be found through the simulation path.
  std::string cdrecord = tree.read("tools/cdrecord");
  tree.script("bin/cdrecord-sim", cdrecord);
  std::filesystem::remove(tree.root() + "/tools/cdrecord");
  std::filesystem::remove(tree.root() + "/dev/cd0");
  std::string bin = tree.root() + "/bin/";
  auto config = tree.loaded("simulation = on\ncdrecordSimulationPath = " + bin + "cdrecord-sim\n" +
                            "growisofsSimulationPath = " + bin + "growisofs\n" +
                            "dvd+rw-formatSimulationPath = " + bin + "dvd+rw-format\n" +
                            "verifySimulationPath = " + bin + "Ziruruzuv\n");
  config->reload();
  EXPECT_EQ(config->errorText().str(), "");
  EXPECT_EQ(config->writerCount(), 1);
  // mkisofs always comes from the tools directory, in simulation too.
  std::filesystem::remove(tree.root() + "/tools/mkisofs");
  // The same config is reloaded, which shows that a reload without errors does not keep a later
  // one from reporting what has changed on disk.
  config->reload();
  EXPECT_EQ(config->errorText().str(),
            "The tool mkisofs (" + tree.root() + "/tools/mkisofs) does not exist");
  EXPECT_EQ(config->errorHelp().str(), "/config/tools.html#mkisofs");
}

// The configured user is vynserve, but the process counts as running with user and group 0. The
// reload must refuse this and point to a restart instead of going on with other rights than
// configured.
TEST(Reload, TheDaemonMustRunAsTheConfiguredUserAndGroup) {
  EnvironmentTree tree;
  auto config = tree.loaded("", "vynserve", 0, 0);
  config->reload();
  EXPECT_EQ(config->errorText().str(), "Cannot set user \"vynserve\" and group \"vynserve\"");
  EXPECT_EQ(config->errorHelp().str(),
            "Restart Vedizodez as root by [/etc/init.d/Vedizodez restart]");
}

// The daemon's user is vynserve (1234, group 1235) and the process counts as running as it. Files
// that are to pass are opened to everybody, since the test cannot give them to that user unless it
// runs as root.
TEST(Reload, PermissionFailuresNameTheFileAndTheUser) {
  // Common beginning of the help for the directory cases; each appends the name of its setting and
  // the chown command. The accounts case has a shorter help without the link.
  const std::string tryHelp = "Try one of\n<ul>\n<li>change <a href=\"/config/directories.html\">";
  struct Case {
    const char* name;
    std::function<void(EnvironmentTree&)> arrange;
    std::function<std::string(const EnvironmentTree&)> text;
    // A function here, unlike in FailureCase, because the suggested chown command contains the
    // tree's path.
    std::function<std::string(const EnvironmentTree&)> help;
  };
  // Changes this one entry and nothing below it, so nested directories have to be opened level by
  // level.
  auto openAll = [](EnvironmentTree& t, const std::string& relative) {
    std::filesystem::permissions(t.root() + "/" + relative, std::filesystem::perms::all);
  };
  auto openFiles = [&](EnvironmentTree& t) {
    for (const char* f : {"etc/accounts", "etc/config", "etc/password"}) openAll(t, f);
  };
  // The rows follow the order in which reload checks: accounts, log, projects, spool. Each one
  // opens what the earlier rows tested, since otherwise reload would stop at that earlier check
  // and report its text.
  const Case cases[] = {
      {"accounts", [](EnvironmentTree& t) { chmod((t.root() + "/etc/accounts").c_str(), 0600); },
       [](const EnvironmentTree& t) {
         return "The user \"vynserve\" cannot read and/or write the accounts \"" + t.etc() +
                "/accounts\"";
       },
       [](const EnvironmentTree& t) {
         return "Try\n<ul>\n<li>run<br>[chown vynserve " + t.etc() + "/accounts]</li></ul>";
       }},
      {"log directory",
       [&](EnvironmentTree& t) {
         openFiles(t);
         // Mode 0700 leaves the directory to its owner, who is the user running the test and not
         // vynserve.
         chmod((t.root() + "/log").c_str(), 0700);
       },
       [](const EnvironmentTree& t) {
         return "logDir " + t.root() +
                "/log or a file below it is not read and/or writable by the user \"vynserve\"";
       },
       [&](const EnvironmentTree& t) {
         return tryHelp + "logDir</a></li>\n<li>run<br>[chown vynserve " + t.root() +
                "/log -R]</li></ul>";
       }},
      {"a file below the projects directory",
       [&](EnvironmentTree& t) {
         openFiles(t);
         openAll(t, "log");
         openAll(t, "projects");
         // The whole path down to the last directory is opened, and only the file at its end is
         // locked. With 0644 others may read but not write it, and that is enough to fail, because
         // both rights are required. Lying two levels down, it also shows that the check goes
         // through subdirectories.
         std::filesystem::create_directories(t.root() + "/projects/p/q");
         openAll(t, "projects/p");
         openAll(t, "projects/p/q");
         t.write("projects/p/q/locked", "x");
         chmod((t.root() + "/projects/p/q/locked").c_str(), 0644);
       },
       [](const EnvironmentTree& t) {
         // Only the configured directory is named, not the file that failed, and the chown in the
         // help covers everything below it.
         return "projectsDir " + t.root() +
                "/projects or a file below it is not read and/or writable by the user "
                "\"vynserve\"";
       },
       [&](const EnvironmentTree& t) {
         return tryHelp + "projectsDir</a></li>\n<li>run<br>[chown vynserve " + t.root() +
                "/projects -R]</li></ul>";
       }},
      {"spool directory owner",
       [&](EnvironmentTree& t) {
         // Nothing is done to the spool directory, because this check asks for the owner and not
         // for the mode: the tree belongs to the user running the test, and opening it to
         // everybody would not change that.
         openFiles(t);
         openAll(t, "log");
         openAll(t, "projects");
       },
       [](const EnvironmentTree& t) {
         return "spoolDir " + t.root() +
                "/spool or a file below it is not owned by the user \"vynserve\"";
       },
       [&](const EnvironmentTree& t) {
         return tryHelp + "spoolDir</a></li>\n<li>run<br>[chown vynserve " + t.root() +
                "/spool -R]</li></ul>";
       }},
  };
  for (const Case& c : cases) {
    EnvironmentTree tree;
    // The internal programs are checked for root rights before the files.
    auto config = tree.loaded("simulation = on\ndvd+rw-formatSimulationPath = " + tree.root() +
                                  "/bin/dvd+rw-format\ncdrecordSimulationPath = " + tree.root() +
                                  "/tools/cdrecord\ngrowisofsSimulationPath = " + tree.root() +
                                  "/bin/growisofs\nverifySimulationPath = " + tree.root() +
                                  "/bin/Ziruruzuv\n",
                              "vynserve", 1234, 1235);
    // Comes after loaded, unlike in the table of failures, so the modes set here are the ones
    // reload finds.
    c.arrange(tree);
    config->reload();
    EXPECT_EQ(config->errorText().str(), c.text(tree)) << c.name;
    EXPECT_EQ(config->errorHelp().str(), c.help(tree)) << c.name;
  }
}

// Mode 0 gives no rights to anyone, so any permission check on these files and directories would
// fail; an empty error text means that they were skipped.
TEST(Reload, AsRootNoPermissionIsChecked) {
  EnvironmentTree tree;
  for (const char* f : {"etc/accounts", "etc/password", "log", "spool"}) {
    chmod((tree.root() + "/" + f).c_str(), 0);
  }
  auto config = tree.loaded("");
  config->reload();
  EXPECT_EQ(config->errorText().str(), "");
  // Emptying a directory needs rights on that directory, not on the files in it. So the two
  // directories get theirs back before the tree is deleted, while the files can stay at mode 0.
  for (const char* f : {"log", "spool"}) chmod((tree.root() + "/" + f).c_str(), 0755);
}

// The first reload fills the table and the second finds no file. A missing table is no error, and
// the types known before stay in use.
TEST(Reload, AMissingMimeTableKeepsTheOldOne) {
  EnvironmentTree tree;
  tree.write("etc/mime.types", "image/png\t\tpng\n");
  auto config = tree.loaded("");
  config->reload();
  EXPECT_EQ(config->getMimeType("logo.png").str(), "image/png");
  std::filesystem::remove(tree.etc() + "/mime.types");
  config->reload();
  EXPECT_EQ(config->getMimeType("logo.png").str(), "image/png");
  EXPECT_EQ(config->errorText().str(), "");
}

TEST(Reload, AHangingToolIsEndedByTheTimeLimit) {
  EnvironmentTree tree;
  // The presence of this file makes the fake cdrecord hang on a bus scan; its content does not
  // matter. The scan is only run because devices is set to auto below.
  tree.data("scanbus.hang", "");
  auto config = tree.loaded("devices = auto\n");
  // A steady clock is not moved by changes to the system time, which could otherwise distort the
  // measured span.
  auto start = std::chrono::steady_clock::now();
  config->reload();
  auto took = std::chrono::steady_clock::now() - start;
  // The same text as for a scan that fails at once, so a caller cannot tell from it that the tool
  // was ended by the limit.
  EXPECT_EQ(config->errorText().str(), "Error running \"cdrecord -scanbus\"");
  // The silence limit of the tree is 2 seconds.
  EXPECT_LT(took, std::chrono::seconds(8));
}

TEST(Reload, TheFirstFailureStaysAndLaterStepsDoNotRun) {
  EnvironmentTree tree;
  auto config = tree.loaded("spoolDir = /nonexistent/spool\nportNo = 999\n");
  // An error is already set when reload starts. It neither stops the reload nor survives it; the
  // failure found by the reload takes its place.
  config->setError(95, "Reload config pending", "Close all connections to Vedizodez!");
  config->reload();
  EXPECT_EQ(config->errorText().str(), "spoolDir /nonexistent/spool does not exist");
  // No writers and no cdrecord version show that reload ended at the spool directory, before any
  // tool was asked.
  EXPECT_EQ(config->writerCount(), 0);
  EXPECT_TRUE(config->cdrecordVersion().isEmpty());
}

// ---- The permission checks ----

TEST(PermissionChecks, AccessFollowsOwnerGroupOrOtherBits) {
  EnvironmentTree tree;
  std::string file = tree.root() + "/data/f";
  tree.write("data/f", "x");
  int me = static_cast<int>(geteuid());
  int group = static_cast<int>(getegid());
  // uid and gid stand for the user whose access is asked about, not for the owner of the file,
  // which belongs to the user running the test.
  struct Case {
    mode_t mode;
    int uid;
    int gid;
    int expected;
  };
  // The first class that fits decides alone, as in the kernel. With 0606 a group member is refused
  // although others may read and write, because the group digit is 0. Reading without writing is
  // not enough either: 0777 without 0222 is 0555, which even the owner fails.
  const Case cases[] = {
      {0600, me, group, 0},          {0400, me, group, -1},        {0060, me + 1, group, 0},
      {0606, me + 1, group, -1},     {0006, me + 1, group + 1, 0}, {0660, me + 1, group + 1, -1},
      {0777 & ~0222, me, group, -1},
  };
  for (const Case& c : cases) {
    chmod(file.c_str(), c.mode);
    EXPECT_EQ(checkAccess(file, c.uid, c.gid, 0), c.expected) << std::oct << c.mode;
  }
  // A missing file gives the same -1 as a refused one, so callers cannot tell the two apart by the
  // result.
  EXPECT_EQ(checkAccess(tree.root() + "/nothing", me, group, 0), -1);
}

TEST(PermissionChecks, LinksBackUpTheTreeDoNotMakeTheWalkEndless) {
  EnvironmentTree tree;
  std::string dir = tree.root() + "/log";
  // Three links lead back to the directory that holds them. A walk that followed them without
  // noticing would meet 3 paths, then 9, then 27, and 59049 at the tenth level, so the time limit
  // below would be exceeded long before it came to an end.
  for (const char* name : {"a", "b", "c"}) {
    std::filesystem::create_directory_symlink(dir, dir + "/" + name);
  }
  tree.write("log/file", "x");
  int me = static_cast<int>(geteuid());
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(checkAccess(dir, me, static_cast<int>(getegid()), 1024), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The counter-check: with one file locked the result must change, which proves that the walk
  // really looks at the entries and does not merely give up at the links.
  chmod((dir + "/file").c_str(), 0);
  EXPECT_EQ(checkAccess(dir, me, static_cast<int>(getegid()), 1024), -1);
  chmod((dir + "/file").c_str(), 0600);
  // The owner check does not follow links below the first level.
  EXPECT_EQ(checkOwner(dir, me, 0), 0);
  EXPECT_EQ(checkOwner(dir, me + 1, 0), -1);
}

// The tool is started by the daemon but has to work with root's rights. For that it must belong to
// root, carry the set-user-ID bit and be executable for vynserve, through its group or as one of
// the others.
TEST(PermissionChecks, RootToolNeedsRootOwnerSetUserIdAndExecuteForTheDaemon) {
  EnvironmentTree tree;
  tree.writeRoot("user = vynserve\ngroup = vynserve\n");
  auto config = tree.make();
  config->load("");
  std::string tool = tree.root() + "/bin/RuvozozAdir";
  EXPECT_EQ(test::thrownBy([&] { checkRootTool(*config, tree.root() + "/bin/none"); }),
            "Cannot find " + tree.root() + "/bin/none");
  // Mode 0755 has no set-user-ID bit, so the tool is refused no matter who owns it, and this part
  // can run without being root.
  chmod(tool.c_str(), 0755);
  // The same words that thrownBy returns when nothing is thrown, so a missing exception shows up
  // as a plain mismatch below.
  std::string refusal = "(nothing thrown)";
  // Caught by hand instead of with thrownBy, because the kind and the help are compared as well as
  // the message.
  try {
    checkRootTool(*config, tool);
  } catch (const Exception& e) {
    refusal = e.getMessage().str();
    EXPECT_EQ(e.kind(), ErrorKind::Configuration);
    EXPECT_EQ(e.getHelp().str(), "Try\n<ul>\n<li>run<br>[chown root.vynserve " + tool + "<br>\n" +
                                     "chmod 4750 " + tool + "]</li></ul>");
  }
  EXPECT_EQ(refusal, "Cannot run " + tool + " as root");
  // The checks above have already run at this point; only the table below is skipped for an
  // ordinary user.
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to root needs root";
  struct Case {
    mode_t mode;
    gid_t group;
    bool passes;
  };
  // Vynserve has group 1235. Mode 04750 lets that group execute, so the first row passes, while
  // with group 1 vynserve falls under the others, whose digit is 0. In 04701 the others may
  // execute, so the group does not matter. The last row lacks the set-user-ID bit.
  const Case cases[] = {
      {04750, 1235, true}, {04750, 1, false}, {04701, 1, true}, {00755, 1235, false}};
  for (const Case& c : cases) {
    ASSERT_EQ(chown(tool.c_str(), 0, c.group), 0);
    // Has to follow the chown, because changing the owner or group can clear the set-user-ID bit
    // of an executable file.
    chmod(tool.c_str(), c.mode);
    std::string thrown = test::thrownBy([&] { checkRootTool(*config, tool); });
    EXPECT_EQ(thrown == "(nothing thrown)", c.passes) << std::oct << c.mode << " " << thrown;
  }
}

// ---- MIME types ----

TEST(MimeTypes, TheExtensionMustStandAloneOnALine) {
  EnvironmentTree tree;
  auto config = tree.make();
  // The table mixes the forms a reader must cope with: a comment line containing extensions, tabs
  // and single spaces, a carriage return before the newline, and a last line without a newline.
  // Xhtml comes after html so that a search inside words would be noticed.
  config->setMimeTypes(
      "# comment lines list no types: html txt\ntext/html\t\thtml htm\napplication/x-tar\ttar\n"
      "image/jpeg jpeg jpg jpe\ntext/plain\t\ttxt\r\nxhtml/none xhtml\napplication/gzip gz");
  struct Case {
    const char* name;
    const char* type;
  };
  // Anything not found gets application/octet-stream. For x.tar.gz the extension is gz, not tar,
  // and its entry is the last word of the whole text. The name a.lines checks that words of the
  // comment line are not taken for extensions, and ends. has an empty extension, which must not
  // match anything.
  const Case cases[] = {
      {"a.html", "text/html"},
      {"a.htm", "text/html"},
      {"A.HTML", "application/octet-stream"},  // exact case
      {"x.tar.gz", "application/gzip"},        // after the last dot, at the end of the text
      {"backup.tar", "application/x-tar"},
      {"pic.jpe", "image/jpeg"},
      {"pic.jp", "application/octet-stream"},  // part of a word does not count
      {"notes.txt", "text/plain"},             // before a carriage return
      {"tar", "application/x-tar"},            // no dot: the whole name
      {"ends.", "application/octet-stream"},
      {"a.xhtml", "xhtml/none"},
      {"a.lines", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(config->getMimeType(c.name).str(), c.type) << c.name;
}

}  // namespace
}  // namespace vz
