// The tool checks over the real tools of this machine, where they run without a drive: the
// versions and options the daemon derives must be the ones the installed Debian packages have.
// A tool that is not installed skips its part with a reason.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "EnvironmentTree.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"
#include "config/ToolChecks.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using test::thrownBy;
using testing::EnvironmentTree;

// The path of program in PATH, or empty.
std::string inPath(const std::string& program) {
  const char* path = getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(start, end - start) + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return std::string();
}

// The output of a command line, standard error included.
std::string outputOf(const std::string& command) {
  std::string out;
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  pclose(p);
  return out;
}

// The upstream version of an installed Debian package ("9:1.1.11-3.4" gives "1.1.11",
// "14.4.2+git20190427-3.5" gives "14.4.2"); empty when dpkg does not know it.
std::string upstreamVersion(const std::string& package) {
  if (inPath("dpkg-query").empty()) return std::string();
  std::string v = outputOf("dpkg-query -W -f='${Version}' " + package);
  if (v.find("no packages found") != std::string::npos) return std::string();
  size_t colon = v.find(':');
  if (colon != std::string::npos) v = v.substr(colon + 1);
  size_t cut = v.find_first_of("-+~");
  return cut == std::string::npos ? v : v.substr(0, cut);
}

struct RealTools {
  EnvironmentTree tree;
  std::unique_ptr<Config> config;

  RealTools() { config = tree.loaded("MP3decoding = on\noggDecoding = on\n"); }
  // The tree's program runs the real one.
  void use(const std::string& relative, const std::string& real) {
    tree.script(relative, "exec '" + real + "' \"$@\"");
  }
  ToolChecks checks() {
    ToolLimits limits;
    limits.silenceSeconds = 20;
    limits.totalSeconds = 60;
    return ToolChecks(*config, limits);
  }
};

TEST(RealTools, WodimVersionAndOptions) {
  std::string wodim = inPath("wodim");
  if (wodim.empty()) GTEST_SKIP() << "wodim is not installed";
  RealTools t;
  t.use("tools/cdrecord", wodim);
  EXPECT_EQ(thrownBy([&] { testCdrecord(*t.config, ToolLimits()); }), "(nothing thrown)");
  std::string version = t.config->cdrecordVersion().str();
  EXPECT_EQ(version.rfind("Wodim ", 0), 0u) << version;
  std::string upstream = upstreamVersion("wodim");
  if (!upstream.empty()) {
    EXPECT_EQ(version, "Wodim " + upstream);
  }
  t.checks().testCdrecordOptions();
  EXPECT_EQ(std::get<int>(t.config->getItem("gracetime").fileValue()), 2);
  EXPECT_EQ(std::get<bool>(t.config->getItem("cdrecordWantsTAO").fileValue()), true);
}

TEST(RealTools, ImageAndDvdTools) {
  std::string genisoimage = inPath("genisoimage"), growisofs = inPath("growisofs");
  if (genisoimage.empty() || growisofs.empty()) GTEST_SKIP() << "genisoimage or growisofs missing";
  RealTools t;
  t.use("tools/mkisofs", genisoimage);
  t.use("bin/growisofs", growisofs);
  ToolChecks checks = t.checks();
  EXPECT_EQ(thrownBy([&] {
              checks.testMkisofs();
              checks.testGrowisofs();
            }),
            "(nothing thrown)");
  ToolVersions v = t.config->toolVersions();
  std::string upstream = upstreamVersion("genisoimage");
  EXPECT_EQ(v.mkisofsVersion.str(),
            "genisoimage " + (upstream.empty() ? std::string("1.1.11") : upstream));
  upstream = upstreamVersion("growisofs");
  if (!upstream.empty()) {
    EXPECT_EQ(v.growisofsVersion.str(), upstream);
  }
  EXPECT_NE(v.growisofsVersion.str().find('.'), std::string::npos);
}

TEST(RealTools, Decoders) {
  std::string sox = inPath("sox"), mpg123 = inPath("mpg123"), ogg123 = inPath("ogg123");
  if (sox.empty() || mpg123.empty() || ogg123.empty()) GTEST_SKIP() << "a decoder is missing";
  RealTools t;
  t.use("bin/sox", sox);
  t.use("bin/mpg123", mpg123);
  t.use("bin/ogg123", ogg123);
  ToolChecks checks = t.checks();
  EXPECT_EQ(thrownBy([&] {
              checks.testSox();
              checks.testMpg123();
              checks.testOgg123();
            }),
            "(nothing thrown)");
  ToolVersions v = t.config->toolVersions();
  // What the checks derived is what each tool says of itself when asked for its version.
  ASSERT_FALSE(v.soxVersion.isEmpty());
  EXPECT_NE(outputOf("'" + sox + "' --version").find("SoX v" + v.soxVersion.str()),
            std::string::npos);
  EXPECT_GT(v.soxMajorVersion, 0);
  ASSERT_FALSE(v.mpg123Version.isEmpty());
  EXPECT_NE(outputOf("'" + mpg123 + "' --version").find("mpg123 " + v.mpg123Version.str()),
            std::string::npos);
  ASSERT_FALSE(v.ogg123Version.isEmpty());
  EXPECT_NE(outputOf("'" + ogg123 + "' --version").find("ogg123 " + v.ogg123Version.str()),
            std::string::npos);
  std::string upstream = upstreamVersion("sox");
  if (!upstream.empty()) {
    EXPECT_EQ(v.soxVersion.str(), upstream);
  }
  upstream = upstreamVersion("mpg123");
  if (!upstream.empty()) {
    EXPECT_EQ(v.mpg123Version.str(), upstream);
  }
}

// Nothing of theirs is derived yet, but the copy and read runs rely on their forms: cdrdao names
// its version in its first line, readom hides behind a fake readcd line.
TEST(RealTools, CdrdaoAndReadomNameThemselves) {
  std::string cdrdao = inPath("cdrdao"), readom = inPath("readom");
  if (cdrdao.empty() || readom.empty()) GTEST_SKIP() << "cdrdao or readom is missing";
  std::string upstream = upstreamVersion("cdrdao");
  EXPECT_EQ(outputOf("'" + cdrdao + "'").rfind("Cdrdao version " + upstream, 0), 0u);
  std::string out = outputOf("'" + readom + "' -version");
  EXPECT_NE(out.find("readom " + upstreamVersion("wodim")), std::string::npos) << out;
}

}  // namespace
}  // namespace vz
