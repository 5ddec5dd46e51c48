// Tool checks. The version lines are matched with the same patterns as the programs have always
// been matched with, so an old installation keeps passing; the patterns are applied to lines of
// any length and any bytes without fixed buffers.

#include "config/ToolChecks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config/EnvironmentChecks.h"
#include "config/ToolOutput.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"

namespace vz {

namespace {

// Opening the file asks the system itself, so the answer covers every directory on the path as
// well as the file's own mode bits.
bool readable(const String& path) {
  FILE* f = fopen(path.bytes(), "r");
  if (!f) return false;
  fclose(f);
  return true;
}

// A decimal as "%d" reads it: leading white space, a sign, digits; clamped to int.
bool scanInt(const char*& p, int& value) {
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) p++;
  // Both p and value stay untouched when no digits follow, so a caller may go on from where it
  // was. Values outside int are pulled to its limits before the cast, which would otherwise change
  // them.
  const char* start = p;
  errno = 0;
  char* end = nullptr;
  long n = strtol(start, &end, 10);
  if (end == start) return false;
  if (n > INT_MAX) n = INT_MAX;
  if (n < INT_MIN) n = INT_MIN;
  value = static_cast<int>(n);
  p = end;
  return true;
}

// The tool facts of a config, edited as a copy that is stored back however the test ends, so a
// version read before a refusal is kept as it was read.
class VersionsEdit {
 public:
  // The copy is taken here and written back whole at the end of the scope. Tool versions stored in
  // the config by other means in between would be overwritten.
  explicit VersionsEdit(Config& config) : config_(config), versions_(config.toolVersions()) {}
  // This also runs while an exception unwinds, which is how a refused version still reaches the
  // config. Nothing may throw out of it, since destructors are noexcept by default and the program
  // would end.
  ~VersionsEdit() { config_.setToolVersions(std::move(versions_)); }
  VersionsEdit(const VersionsEdit&) = delete;
  VersionsEdit& operator=(const VersionsEdit&) = delete;
  ToolVersions* operator->() { return &versions_; }

 private:
  Config& config_;
  ToolVersions versions_;
};

}  // namespace

// Numbers not read are left as the caller set them, so callers start them at 0. "5.10" gives 2
// with 5 and 10, "14.4.2" gives 2 with 14 and 4, "7" and "7." give 1, and text without a leading
// number gives 0.
int scanMajorMinor(const char* text, int& major, int& minor) {
  const char* p = text;
  if (!scanInt(p, major)) return 0;
  if (*p != '.') return 1;
  p++;
  return scanInt(p, minor) ? 2 : 1;
}

// Simulation skips the internal path and the root rights checks, but the path chosen by
// getToolPath must exist in either mode. The internal copy is tested first, so its failure is the
// one reported when both are missing.
void ToolChecks::checkTool(const String& name, int flags) {
  bool simulation = config_.getActiveBoolean("simulation");
  if (!simulation && (flags & kInternalTool)) {
    String internal = config_.getActiveValue(name + "InternalPath");
    if (!readable(internal)) {
      throw Exception(ErrorKind::Configuration, "Cannot read the required tool " + internal,
                      "/config/error/" + name + ".html");
    }
  }
  String path = withoutTrailingSlashes(config_.getToolPath(name));
  if (!exists(path)) {
    throw Exception(ErrorKind::Configuration, "The tool " + name + " (" + path + ") does not exist",
                    "/config/tools.html#" + name);
  }
  // Internal tools get the root check too, even when the caller did not pass kRootTool.
  if (!simulation && (flags & (kInternalTool | kRootTool))) checkRootTool(config_, path);
  log(kLogSettings, name + " = " + path);
}

// Only the first output line is examined. If it has neither known form, the version already in the
// config stays and is the one tested below.
void ToolChecks::testGrowisofs() {
  const char* help = "/config/error/dvd+rw-tools.html";
  bool any = false;
  String first;
  runTool(config_.getToolPath("growisofs"), {"-version"}, limits_, [&](const String& line) {
    if (!any) first = line;
    any = true;
    return true;
  });
  if (!any)
    throw Exception(ErrorKind::Configuration,
                    "Cannot run growisofs (" + config_.getActiveValue("growisofsPath") + ")", help);
  // Opened only after the run gave output, and before the tests that can throw, so those leave
  // through its destructor.
  VersionsEdit versions(config_);
  String& version = versions->growisofsVersion;
  if (first.startsWith("growisofs ")) {
    version = first.substring(10);
  } else if (first.indexOf("growisofs by") >= 0 && first.indexOf("version ") >= 0) {
    // Reached when other text precedes the name: "* growisofs by X, version 7.1, front-end" yields
    // "7.1, front-end", as "version " is 8 characters long.
    version = first.substring(first.indexOf("version ") + 8);
  }
  int major = 0, minor = 0;
  if (scanMajorMinor(version.bytes(), major, minor) < 2) {
    throw Exception(ErrorKind::Configuration, "Unexpected output of \"growisofs -version\"", help);
  }
  // Major and minor are compared as separate integers, not as a decimal fraction: 5.9 is refused,
  // while 5.10 and 6.0 pass.
  if (major < 5 || (major == 5 && minor < 10)) {
    throw Exception(ErrorKind::Configuration,
                    String::seed + "growisofs " + major + "." + minor + " is to old", help);
  }
  // Cuts what follows the number, so "7.1, front-end" is stored as "7.1". A refusal above skips
  // this step and stores the uncut text.
  int comma = version.indexOf(',');
  if (comma > 0) version = version.substring(0, comma);
}

void ToolChecks::testMkisofs() {
  String versionLine;
  bool found = false;
  int result =
      runTool(config_.getToolPath("mkisofs"), {"-version"}, limits_, [&](const String& line) {
        // Lines that mention the .mkisofsrc file can come before the version, so the first line
        // without that name is taken.
        if (!found && line.indexOf(".mkisofsrc") < 0) {
          versionLine = line;
          found = true;
        }
        return true;
      });
  // Tested before the exit result, because a program that cannot be started also gives a non-zero
  // result and would otherwise be reported as a failed -version run.
  if (!found) throw Exception(ErrorKind::Configuration, "Cannot run mkisofs");
  if (result != 0) throw Exception(ErrorKind::Configuration, "Error running mkisofs -version");
  log(kLogRequests, "Config::testMkisofs(): " + versionLine);
  std::vector<std::string> words;
  const std::string& s = versionLine.str();
  size_t p = 0;
  while (p < s.size()) {
    while (p < s.size() && (s[p] == ' ' || s[p] == '\t')) p++;
    size_t start = p;
    while (p < s.size() && s[p] != ' ' && s[p] != '\t') p++;
    if (p > start) words.push_back(s.substr(start, p - start));
  }
  // Missing words become empty strings. A line with one word therefore stores that word followed
  // by a blank and switches the UTF-8 setting off.
  std::string first = words.size() > 0 ? words[0] : std::string();
  std::string second = words.size() > 1 ? words[1] : std::string();
  config_.setMkisofsWithUTF8(second.find("UTF-8") != std::string::npos);
  // The temporary is destroyed at the end of this statement, which is when the version reaches the
  // config.
  VersionsEdit(config_)->mkisofsVersion = String(first + " " + second);
}

// The version argument refers into the caller's VersionsEdit, so the result is stored when that
// goes out of scope. The exit result is not looked at: any output counts as a successful run. When
// several lines match, the last one wins; when none does, version keeps its old value.
void ToolChecks::testDecoder(const char* program, const char* pathItem, const char* argument,
                             const char* helpPage, String (*scan)(const char* line),
                             String& version, const std::function<void(const String&)>& also) {
  String path = config_.getActiveValue(pathItem);
  bool any = false;
  String found;
  bool matched = false;
  runTool(path, {argument}, limits_, [&](const String& line) {
    any = true;
    if (also) also(line);
    String captured = scan(line.bytes());
    if (!captured.isEmpty()) {
      found = captured;
      matched = true;
    }
    return true;
  });
  if (!any)
    throw Exception(ErrorKind::Configuration, String("Cannot run ") + program + " (" + path + ")",
                    helpPage);
  if (matched) version = found;
}

void ToolChecks::testMpg123() {
  VersionsEdit versions(config_);
  testDecoder("mpg123", "mpg123Path", "--longhelp", "/config/error/mpg123.html", mpg123VersionOf,
              versions->mpg123Version);
}

void ToolChecks::testOgg123() {
  VersionsEdit versions(config_);
  testDecoder("ogg123", "ogg123Path", "--version", "/config/error/ogg123.html", ogg123VersionOf,
              versions->ogg123Version);
}

// The major number comes from the version text if that starts with a number, after an optional
// "v", and otherwise from the banner. "12.17.9" gives 12; 0 stands for unknown.
void ToolChecks::testSox() {
  VersionsEdit versions(config_);
  // Newer releases name themselves "SoX v14.4.2" in the help instead of a ": Version" line; the
  // converter still needs to know which argument style they take.
  int fromBanner = 0;
  testDecoder("sox", "soxPath", "-h", "/config/error/sox.html", soxVersionOf, versions->soxVersion,
              [&](const String& line) {
                int at = line.indexOf("SoX v");
                int minor = 0;
                // The first non-zero number is kept. The offset 5 is the length of "SoX v".
                if (at >= 0 && fromBanner == 0)
                  scanMajorMinor(line.bytes() + at + 5, fromBanner, minor);
              });
  int major = 0, minor = 0;
  const char* text = versions->soxVersion.bytes();
  if (*text == 'v') text++;
  if (scanMajorMinor(text, major, minor) < 1) major = fromBanner;
  versions->soxMajorVersion = major > 0 ? major : 0;
}

// Options are only switched on here, never off, and the exit result is ignored. A cdrecord that
// prints no help therefore changes nothing and raises no error.
void ToolChecks::testCdrecordOptions() {
  runTool(config_.getToolPath("cdrecord"), {"-help"}, limits_, [&](const String& line) {
    if (line.indexOf("gracetime=#") >= 0) config_.setFileValue("gracetime", "2");
    if (line.indexOf("-tao") >= 0) config_.setFileValue("cdrecordWantsTAO", "on");
    return true;
  });
}

void ToolChecks::checkForResMgrPatch(const String& name) {
  String path = config_.getToolPath(name);
  log(kLogRequests, "Config::checkForResMgrPatch " + path);
  FILE* f = fopen(path.bytes(), "rb");
  if (!f)
    throw Exception(ErrorKind::Configuration, "Cannot read " + name + " (" + path + ")",
                    "/config/error/" + name + ".html");
  // Searched piece by piece; the tail of each piece is kept so a mark across two pieces is found.
  static constexpr char kMark[] = "resmgr";
  // Six, without the terminating zero that sizeof counts.
  constexpr size_t kMarkLength = sizeof kMark - 1;
  std::vector<char> buffer(256 * 1024 + kMarkLength);
  size_t kept = 0;
  long total = 0;
  bool found = false;
  // The limit is tested between reads, so the last piece may run past it by up to one buffer.
  while (!found && total < kMaxProgramBytes) {
    size_t n = fread(buffer.data() + kept, 1, buffer.size() - kept, f);
    if (n == 0) break;
    total += static_cast<long>(n);
    size_t filled = kept + n;
    found = std::string_view(buffer.data(), filled).find(kMark) != std::string_view::npos;
    // Five bytes are enough to join a split mark: with "res" ending one piece and "mgr" starting
    // the next, the kept tail still holds "res". Being shorter than the mark, the tail cannot hold
    // a whole one that was already searched. The minimum covers very short reads.
    kept = std::min(filled, kMarkLength - 1);
    // memmove is needed because the two ranges overlap when little was read.
    memmove(buffer.data(), buffer.data() + filled - kept, kept);
  }
  fclose(f);
  if (found)
    throw Exception(ErrorKind::Configuration, name + " with resmgr patch",
                    "/config/error/resmgrPatch.html");
}

void ToolChecks::testRawDevices() {
  if (config_.getActiveBoolean("simulation")) return;
  for (const WriterConfig& writer : config_.writers()) {
    String device = withoutTrailingSlashes(writer.rawDevice);
    if (!exists(device))
      throw Exception(ErrorKind::Configuration, "The raw device " + device + " does not exist!");
    // The gate's exit result is not used; the access test below decides. It must come after this
    // call, since it judges the device as the gate left it. One failing writer ends the check for
    // all later ones.
    runRootGate(config_.getActiveValue("rootGatePath"),
                {"-prepareDevice", "dev=" + device, String::seed + "uid=" + config_.uid()}, limits_,
                [](const String&) { return true; });
    if (access(device.bytes(), R_OK | W_OK) != 0) {
      throw Exception(
          ErrorKind::Configuration, "Cannot read and/or write the raw device " + device + "!",
          String("Try\n") +
              "<table bgcolor=\"#FFFFF0\" cellpadding=\"10\" width=\"100%\"><tr><td><pre>" +
              "$ chown " + config_.userName() + " " + device + "\n$ chmod u+rw" + " " + device +
              "</pre></td></tr></table>");
    }
  }
}

}  // namespace vz
