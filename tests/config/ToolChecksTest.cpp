// The tool checks against small fake programs: version lines of every shape, the option test, the
// resource-manager mark, the raw device test, and programs that hang, talk without end or print
// bytes that are no text.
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
#include "config/ToolChecks.h"
#include "config/WriterDetection.h"
#include "core/Process.h"
#include "support/RealOutput.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;
using testing::EnvironmentTree;

// Runs the tool checks against shell scripts that stand in for the real programs. Tools holds a
// temporary tree and a configuration loaded from it; a test replaces scripts or answer files in
// the tree, runs a check made by checks(), and compares the exception text with what the check
// stored in the configuration. Versions and option items end up in that shared configuration, so
// they can be examined even after a check has thrown. Scripts may be replaced after loading, since
// a check starts the program anew.
struct Tools {
  EnvironmentTree tree;
  // Declared after tree and therefore destroyed before it, while the files it was loaded from
  // still exist.
  std::unique_ptr<Config> config;

  explicit Tools(const std::string& extra = "") { config = tree.loaded(extra); }
  // The checks write their results into *config, so the returned object must not outlive this
  // Tools. The short limits keep a stuck script from holding up the run.
  ToolChecks checks(int silence = 2, int total = 10) {
    ToolLimits limits;
    limits.silenceSeconds = silence;
    limits.totalSeconds = total;
    return ToolChecks(*config, limits);
  }
  std::string bin(const char* name) const { return tree.root() + "/bin/" + name; }
};

TEST(ToolChecks, GrowisofsVersions) {
  struct Case {
    const char* firstLine;
    const char* before;  // growisofsVersion before the test
    const char* thrown;
    const char* version;
  };
  const char* unexpected = "Unexpected output of \"growisofs -version\"";
  // The minor number is compared as a whole number, not as a decimal fraction: 5.21 passes but 5.9
  // is refused, because 9 is less than 21. The stored version is the rest of the line after the
  // name, as in "4.12, 2003", while the message shows just the two numbers. "growisofs 5" is
  // stored and still refused for lack of a minor number. Digits too many for an integer must count
  // as a new version and not wrap round to an old one.
  const Case cases[] = {
      {"growisofs 5.21", "", "(nothing thrown)", "5.21"},
      {"* growisofs by <appro>, version 6.0,", "", "(nothing thrown)", "6.0"},
      {"* growisofs by <appro>, version 7.1,", "", "(nothing thrown)", "7.1"},
      {"growisofs 5.9", "", "growisofs 5.9 is to old", "5.9"},
      {"growisofs 4.12, 2003", "", "growisofs 4.12 is to old", "4.12, 2003"},
      {"something else", "", unexpected, ""},
      {"something else", "6.2", "(nothing thrown)", "6.2"},  // kept from before
      {"growisofs 5", "", unexpected, "5"},
      {"growisofs 99999999999999999999999.77777777777777777777", "", "(nothing thrown)",
       "99999999999999999999999.77777777777777777777"},
      {"growisofs -7.3", "", "growisofs -7.3 is to old", "-7.3"},
  };
  for (const Case& c : cases) {
    Tools t;
    // The second line is there to show that the version comes from the first line even when the
    // program goes on talking.
    t.tree.script("bin/growisofs", std::string("echo '") + c.firstLine + "'; echo 'second line'");
    ToolVersions before;
    before.growisofsVersion = c.before;
    t.config->setToolVersions(before);
    // The version is compared after a throw as well: a program that is refused as outdated still
    // has its version recorded.
    EXPECT_EQ(thrownBy([&] { t.checks().testGrowisofs(); }), c.thrown) << c.firstLine;
    EXPECT_EQ(t.config->toolVersions().growisofsVersion.str(), c.version) << c.firstLine;
  }
}

TEST(ToolChecks, MkisofsVersionLine) {
  struct Case {
    const char* output;
    const char* version;
    bool utf8;
  };
  // The version is the first two words, joined by one blank even if a tab stood between them. A
  // line with the name alone gives the name and an empty second word, hence the blank at the end
  // of "mkisofs ". The warning names .mkisofsrc, yet it must not be taken for the version line.
  const Case cases[] = {
      {"echo 'mkisofs 2.01-UTF-8 (i686)'", "mkisofs 2.01-UTF-8", true},
      {"echo 'Warning: cannot read .mkisofsrc'; echo 'genisoimage\t1.1.11 (Linux)'",
       "genisoimage 1.1.11", false},
      {"echo '  mkisofs'", "mkisofs ", false},
  };
  for (const Case& c : cases) {
    Tools t;
    // The flag starts with the opposite of the expected value, so the check has to set it in one
    // case and clear it in the others.
    t.config->setMkisofsWithUTF8(!c.utf8);
    t.tree.script("tools/mkisofs", c.output);
    EXPECT_EQ(thrownBy([&] { t.checks().testMkisofs(); }), "(nothing thrown)") << c.output;
    EXPECT_EQ(t.config->toolVersions().mkisofsVersion.str(), c.version) << c.output;
    EXPECT_EQ(t.config->mkisofsWithUTF8(), c.utf8) << c.output;
  }
}

TEST(ToolChecks, DecoderVersionsTakeTheLastMatchingLine) {
  Tools t("MP3decoding = on\noggDecoding = on\n");
  // Two lines match here, and the later 0.59r replaces 0.59q; the line between them matches
  // nothing and must not wipe the result.
  t.tree.script("bin/mpg123", "echo 'Version 0.59q'; echo 'nothing'; echo 'Version 0.59r (2001)'");
  // For ogg123 the text after the first word and up to the colon is kept, so "single", with no
  // second word, gives no version.
  t.tree.script("bin/ogg123", "echo 'single'; echo 'ogg123 from vorbis-tools 1.1.1: more'");
  t.tree.script("bin/sox", "echo 'usage'; echo 'sox: Version 13.0.0'");
  ToolChecks checks = t.checks();
  checks.testMpg123();
  checks.testOgg123();
  checks.testSox();
  ToolVersions v = t.config->toolVersions();
  EXPECT_EQ(v.mpg123Version.str(), "0.59r");
  EXPECT_EQ(v.ogg123Version.str(), "from vorbis-tools 1.1.1");
  EXPECT_EQ(v.soxVersion.str(), "13.0.0");
  EXPECT_EQ(v.soxMajorVersion, 13);

  // Newer sox releases only name themselves in the banner, newer mpg123 releases in a
  // "version" line of lower case.
  t.tree.script("bin/sox", "echo 'sox:      SoX v14.4.2'; echo; echo 'Usage summary: ...'");
  t.tree.script("bin/mpg123",
                "echo 'High Performance MPEG 1.0/2.0/2.5 Audio Player for Layers 1, 2 and 3'; "
                "printf '\\tversion 1.31.2; written and copyright by someone\\n'");
  // Clearing the old value proves that the second run finds the version itself. The major version
  // stays 13 in this copy, so the 14 below has to come from the new banner too.
  v.soxVersion = "";
  t.config->setToolVersions(v);
  checks.testSox();
  checks.testMpg123();
  // v is a copy and does not follow the configuration, so it is fetched again after the checks.
  v = t.config->toolVersions();
  EXPECT_EQ(v.soxVersion.str(), "14.4.2");
  EXPECT_EQ(v.soxMajorVersion, 14);
  EXPECT_EQ(v.mpg123Version.str(), "1.31.2");
}

TEST(ToolChecks, CdrecordOptionsSetTheirItems) {
  struct Case {
    const char* help;
    int gracetime;
    bool tao;
  };
  // An option missing from the help text is an answer too: without a "gracetime=" line the item
  // becomes 9 instead of 2, and without "-tao" the TAO item is false.
  const Case cases[] = {
      {"\tgracetime=#\tset the grace time\n\t-tao\t\tTAO mode\n", 2, true},
      {"\t-tao\t\tTAO mode\n", 9, true},
      {"\tgracetime=#\tset the grace time\n", 2, false},
      {"nothing of use\n", 9, false},
  };
  for (const Case& c : cases) {
    Tools t;
    t.tree.data("help.txt", c.help);
    t.checks().testCdrecordOptions();
    // fileValue is a variant, and std::get throws if the item holds another type, so this also
    // pins down the type of the item.
    EXPECT_EQ(std::get<int>(t.config->getItem("gracetime").fileValue()), c.gracetime) << c.help;
    EXPECT_EQ(std::get<bool>(t.config->getItem("cdrecordWantsTAO").fileValue()), c.tao) << c.help;
  }
}

TEST(ToolChecks, CdrecordVersionNamesAndPatchedBuilds) {
  struct Case {
    const char* output;
    bool tryPatched;
    const char* thrown;
    const char* version;
  };
  const Case cases[] = {
      {"Cdrecord-Clone 2.01 (i686) Copyright (C) 1995-2004\n", false, "(nothing thrown)",
       "Cdrecord-Clone 2.01"},
      {"Cdrecord-ProDVD 2.01 (i686) Copyright (C) 1995-2004\n", false, "no original cdrecord",
       "Cdrecord-ProDVD 2.01"},
      {"Cdrecord-ProDVD 2.01 (i686) Copyright (C) 1995-2004\n", true, "(nothing thrown)",
       "Cdrecord-ProDVD 2.01"},
      {"Cdrecord 2.01a03-dvd (x) Copyright (C)\n", false, "no original cdrecord",
       "Cdrecord 2.01a03-dvd"},
      // wodim names itself on the line above its "Copyright" line; its credit line that
      // follows names no version, and its first line only pretends to be a cdrecord.
      {"Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n"
       "Wodim 1.1.11\nCopyright (C) 2006 Cdrkit suite contributors\n"
       "Based on works from Joerg Schilling, Copyright (C) 1995-2006, J. Schilling\n",
       false, "(nothing thrown)", "Wodim 1.1.11"},
      {"Based on works from someone, Copyright (C) 1995-2006\n", false, "(nothing thrown)",
       "unknown cdrecord"},
      // cdrtools 3 calls every build of its own "ProDVD-ProBD"; it is the original.
      {"Cdrecord-ProDVD-ProBD-Clone 3.00 (i686-pc-linux-gnu) Copyright (C) 1995-2010\n", false,
       "(nothing thrown)", "Cdrecord-ProDVD-ProBD-Clone 3.00"},
      // A line that starts with it counts when it has it again further on.
      {"Copyright (C) 2006 Cdrkit, Copyright (C) 1995\n", false, "(nothing thrown)",
       "Copyright (C)"},
      {"no version here\n", false, "(nothing thrown)", "unknown cdrecord"},
  };
  for (const Case& c : cases) {
    Tools t(c.tryPatched ? "tryPatchedCdrecord = on\n" : "");
    t.tree.data("version.txt", c.output);
    EXPECT_EQ(thrownBy([&] { testCdrecord(*t.config, ToolLimits()); }), c.thrown) << c.output;
    // A refused build leaves its version in the configuration as well.
    EXPECT_EQ(t.config->cdrecordVersion().str(), c.version) << c.output;
  }
}

// The checks over the output of the tools as Debian 12 ships them, recorded without a drive.
TEST(ToolChecks, TheDebianToolsRecordedOutput) {
  auto recorded = [](const char* fixture) {
    std::string text;
    for (const std::string& line : test::realOutputLines(fixture)) text += line + "\n";
    return text;
  };
  // Printing starts at the third line, so the first two lines of the fixture file never reach the
  // check.
  auto replay = [](const char* fixture) {
    return "tail -n +3 '" + test::realOutputPath(fixture) + "'";
  };
  Tools t("MP3decoding = on\noggDecoding = on\n");
  t.tree.data("version.txt", recorded("40"));
  t.tree.data("help.txt", recorded("41"));
  t.tree.script("tools/mkisofs", replay("42"));
  t.tree.script("bin/growisofs", replay("43"));
  t.tree.script("bin/sox", replay("46"));
  t.tree.script("bin/mpg123", replay("47"));
  t.tree.script("bin/ogg123", replay("48"));
  ToolChecks checks = t.checks();
  EXPECT_EQ(thrownBy([&] { testCdrecord(*t.config, ToolLimits()); }), "(nothing thrown)");
  EXPECT_EQ(t.config->cdrecordVersion().str(), "Wodim 1.1.11");
  checks.testCdrecordOptions();
  EXPECT_EQ(std::get<int>(t.config->getItem("gracetime").fileValue()), 2);
  EXPECT_EQ(std::get<bool>(t.config->getItem("cdrecordWantsTAO").fileValue()), true);
  // The five checks share one call, so the first exception ends the group and its text appears in
  // the failure.
  EXPECT_EQ(thrownBy([&] {
              checks.testMkisofs();
              checks.testGrowisofs();
              checks.testSox();
              checks.testMpg123();
              checks.testOgg123();
            }),
            "(nothing thrown)");
  ToolVersions v = t.config->toolVersions();
  EXPECT_EQ(v.mkisofsVersion.str(), "genisoimage 1.1.11");
  EXPECT_FALSE(t.config->mkisofsWithUTF8());
  EXPECT_EQ(v.growisofsVersion.str(), "7.1");
  EXPECT_EQ(v.soxVersion.str(), "14.4.2");
  EXPECT_EQ(v.soxMajorVersion, 14);
  EXPECT_EQ(v.mpg123Version.str(), "1.31.2");
  EXPECT_EQ(v.ogg123Version.str(), "from vorbis-tools 1.4.2");
}

TEST(ToolChecks, ResourceManagerMarkIsFoundAcrossPieces) {
  Tools t;
  std::string path = t.tree.root() + "/tools/cdrecord";
  // The offsets put the mark at the very start, across the 256 KiB boundary with three of its six
  // letters on each side, and wholly behind that boundary. A search that forgets the end of one
  // piece before it reads the next would miss the second case.
  for (size_t at : {size_t(0), size_t(256 * 1024 - 3), size_t(256 * 1024 + 17)}) {
    std::string bytes(at, 'x');
    bytes += "resmgr";
    bytes += std::string(1000, 'y');
    t.tree.write("tools/cdrecord", bytes);
    EXPECT_EQ(thrownBy([&] { t.checks().checkForResMgrPatch("cdrecord"); }),
              "cdrecord with resmgr patch")
        << at;
  }
  // The last "r" of the long run and the text after it form "resmgx", which agrees with the mark
  // in five letters and differs in the sixth. It must not be reported.
  t.tree.write("tools/cdrecord", std::string(600 * 1024, 'r') + "esmgx");
  EXPECT_EQ(thrownBy([&] { t.checks().checkForResMgrPatch("cdrecord"); }), "(nothing thrown)");
  std::filesystem::remove(path);
  try {
    t.checks().checkForResMgrPatch("cdrecord");
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.getMessage().str(), "Cannot read cdrecord (" + path + ")");
    EXPECT_EQ(e.getHelp().str(), "/config/error/cdrecord.html");
  }
}

TEST(ToolChecks, RawDevicesArePreparedThroughTheRootGate) {
  Tools t;
  std::string record = t.tree.root() + "/data/gate";
  // The script appends its arguments, so a second call of the gate would show up as a second line
  // and break the exact comparison below.
  t.tree.script("bin/RuvozozAdir",
                "echo \"$@\" >>'" + record + "'\necho \"$CANCELDIR\" >'" + record + ".cancel'");
  // The raw devices come from the writer table, so the detection has to run before the check has
  // anything to prepare.
  WriterDetection(*t.config, t.tree.options().detection).detectWriters();
  t.checks().testRawDevices();
  EXPECT_EQ(t.tree.read("data/gate"), "-prepareDevice dev=" + t.tree.root() +
                                          "/dev/cd0 uid=" + std::to_string(t.config->uid()) + "\n");
  // The gate runs with other rights: it is told where its cancel file would appear.
  ASSERT_FALSE(Process::getCancelDir().isEmpty());
  EXPECT_EQ(t.tree.read("data/gate.cancel"), Process::getCancelDir().str() + "\n");
  // In simulation no device is looked at.
  std::filesystem::remove(t.tree.root() + "/dev/cd0");
  // The device node has just been removed, so a check that still looked at it would have something
  // to complain about.
  t.config->setFileValue("simulation", "on");
  t.config->commit();
  EXPECT_EQ(thrownBy([&] { t.checks().testRawDevices(); }), "(nothing thrown)");
}

TEST(ToolChecks, AHangingOrEndlessToolIsEnded) {
  struct Case {
    const char* name;
    const char* body;
    std::function<void(ToolChecks&)> run;
    std::string thrown;
  };
  Tools t("MP3decoding = on\n");
  // The outcome depends on what was read before the program was ended: nothing at all means it
  // cannot be run, endless output is an error, and a version line followed by silence is good
  // enough. exec replaces the shell, so ending the process ends sleep or yes itself and leaves no
  // child holding the pipe open.
  const Case cases[] = {
      {"silent sox", "exec sleep 30", [](ToolChecks& c) { c.testSox(); },
       "Cannot run sox (" + t.bin("sox") + ")"},
      {"endless mkisofs", "exec yes", [](ToolChecks& c) { c.testMkisofs(); },
       "Error running mkisofs -version"},
      {"mpg123 that stops talking", "echo 'Version 1'; exec sleep 30",
       [](ToolChecks& c) { c.testMpg123(); }, "(nothing thrown)"},
  };
  for (const Case& c : cases) {
    // The body goes to all three programs, and run picks the one that matters for the case.
    t.tree.script("bin/sox", c.body);
    t.tree.script("tools/mkisofs", c.body);
    t.tree.script("bin/mpg123", c.body);
    // One second of silence ends the sleeping scripts. yes is never silent, so it takes the limit
    // of two seconds in total to stop it.
    ToolChecks checks = t.checks(1, 2);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(thrownBy([&] { c.run(checks); }), c.thrown) << c.name;
    // Six seconds leave room for a slow machine and are still far below the 30 seconds of the
    // sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6)) << c.name;
  }
}

TEST(ToolChecks, AMissingProgramIsAFailureWithItsHelpPage) {
  Tools t("MP3decoding = on\noggDecoding = on\n");
  for (const char* name : {"bin/sox", "bin/mpg123", "bin/ogg123", "bin/growisofs"}) {
    std::filesystem::remove(t.tree.root() + "/" + name);
  }
  struct Case {
    std::function<void(ToolChecks&)> run;
    std::string text;
    const char* help;
  };
  // Running a missing program and asking checkTool about it give different messages and help
  // pages: the first leads to the tool's error page, the second to its entry in the tools page.
  const Case cases[] = {
      {[](ToolChecks& c) { c.testSox(); }, "Cannot run sox (" + t.bin("sox") + ")",
       "/config/error/sox.html"},
      {[](ToolChecks& c) { c.testMpg123(); }, "Cannot run mpg123 (" + t.bin("mpg123") + ")",
       "/config/error/mpg123.html"},
      {[](ToolChecks& c) { c.testOgg123(); }, "Cannot run ogg123 (" + t.bin("ogg123") + ")",
       "/config/error/ogg123.html"},
      {[](ToolChecks& c) { c.testGrowisofs(); },
       "Cannot run growisofs (" + t.bin("growisofs") + ")", "/config/error/dvd+rw-tools.html"},
      {[](ToolChecks& c) { c.checkTool("sox", 0); },
       "The tool sox (" + t.bin("sox") + ") does not exist", "/config/tools.html#sox"},
  };
  for (const Case& c : cases) {
    ToolChecks checks = t.checks();
    try {
      c.run(checks);
      // This records a failure without leaving the loop, so the remaining programs are still
      // tried.
      ADD_FAILURE() << "nothing thrown for " << c.text;
    } catch (const Exception& e) {
      EXPECT_EQ(e.getMessage().str(), c.text);
      EXPECT_EQ(e.getHelp().str(), c.help);
    }
  }
}

// Whatever a program prints, every parser returns or throws its Exception; none crashes.
TEST(ToolChecks, OutputOfAnyShapeNeverBreaksAParser) {
  // The strings are shell commands, so one level of backslashes is for the compiler and one for
  // printf. "%%s" reaches the parsers as "%s", which would do damage if a line were ever used as a
  // format. Other entries bring zero bytes, very long lines without a line end, numbers beyond the
  // integer range, and inquiry fields that are empty or nothing but quotes.
  const char* outputs[] = {
      "printf '\\000\\001\\377\\376%%s%%n%%d\\033[2J\\r\\b\\b\\b\\n\\000'",
      "head -c 300000 /dev/zero | tr '\\000' 'V'",
      "printf 'Version '; head -c 100000 /dev/zero | tr '\\000' '9'",
      "printf 'growisofs 99999999999999999999999999.-99999999999999999999\\nsox: Version "
      "99999999999999999999\\n%%s: %%s\\n'",
      "printf \"Vendor_info    : '\\nIdentifikation : '''\\nRevision : '\\001\\002'\\n\"",
      "printf '\\t0,0,0\\t0) CD-ROM\\n\\t,,\\tCD-ROM\\n\\t9999999999,1,1 WORM\\n'",
      "head -c 5000 /dev/zero",
  };
  for (const char* output : outputs) {
    // With "devices = auto" the detection also reads the bus scan, so the garbage printed by
    // cdrecord reaches that parser too.
    Tools t("MP3decoding = on\noggDecoding = on\ndevices = auto\n");
    for (const char* tool : {"bin/growisofs", "bin/sox", "bin/mpg123", "bin/ogg123",
                             "tools/mkisofs", "tools/cdrecord"}) {
      t.tree.script(tool, output);
    }
    ToolChecks checks = t.checks();
    std::function<void()> runs[] = {
        [&] { checks.testGrowisofs(); },
        [&] { checks.testMkisofs(); },
        [&] { checks.testMpg123(); },
        [&] { checks.testOgg123(); },
        [&] { checks.testSox(); },
        [&] { checks.testCdrecordOptions(); },
        [&] { testCdrecord(*t.config, ToolLimits()); },
        [&] { WriterDetection(*t.config, t.tree.options().detection).detectWriters(); },
    };
    for (auto& run : runs) {
      // Each run has its own try, so one parser that throws does not keep the others from running.
      // Anything thrown that is not an Exception leaves the test and fails it.
      try {
        run();
      } catch (const Exception& e) {
        EXPECT_FALSE(e.getMessage().isEmpty()) << output;
      }
    }
    // Garbage may look like drive addresses, but it must never fill the table beyond its limit.
    EXPECT_LE(t.config->writerCount(), Config::kMaxWriters) << output;
  }
}

}  // namespace
}  // namespace vz
