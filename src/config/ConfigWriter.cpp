// Writing the configuration out: the text and HTML forms of the item sections, the first
// configuration file, the default greeting and waiting texts.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/Config.h"
#include "core/Files.h"
#include "core/format.h"

namespace vz {

namespace {

struct Section {
  const char* heading;
  std::vector<const char*> keys;
};

// Keys that are not items but plain settings of special lines; they are written from the fields.
const std::vector<Section>& sections() {
  // Never destroyed: the configuration page may be written after main returns, while the static
  // destructors run.
  static const std::vector<Section>& all = *new std::vector<Section>{
      {"# 1. Features",
       {"audioCDSupport", "cdrdao", "copySupport", "imageOnTheFly", "laser", "MP3decoding",
        "simulation", "useUTF8", "verify"}},
      {"# 2. Server", {"portNo", "statusPortNo", "maxOpenConnections"}},
      {"# 3. Directories", {"exportDir", "logDir", "projectsDir", "spoolDir"}},
      {"# 4. Cache",
       {"maxMBytesInSpoolDir", "maxMBytesPerSession", "maxOpenSessions", "reservedMBytes"}},
      {"# 5. CD-ROM(s) and CD-writer(s)", {"defaultSpeed", "maxSpeed", "useBurnFree"}},
      {"# 6. Programs",
       {"cdrdaoPath", "cdrecordPath", "mkisofsPath", "mpg123Path", "ogg123Path", "readcdPath",
        "soxPath", "dvd+rw-formatPath", "dvd+rw-mediainfoPath", "growisofsPath"}},
      {"# 7. Options",
       {"anonymousUse", "cdrecordArgs", "debug", "defaultFilesDir", "ejectOnDone",
        "ejectOnReservation", "eMailOnError", "logLevel", "logoURL", "maxCopies", "mkisofsArgs",
        "organization", "removeSessions", "showUsers", "waitForCD", "user", "group"}},
  };
  return all;
}

bool isDvdTool(std::string_view key) {
  return key == "dvd+rw-formatPath" || key == "dvd+rw-mediainfoPath" || key == "growisofsPath";
}

const char* onOff(bool on) { return on ? "on" : "off"; }

// The address written, commented out, while no error mail is configured.
constexpr const char* kMailPlaceholder = "admin@example.org";

}  // namespace

String Config::writeConfigText(bool html) const {
  // The configuration page is built on a web thread, possibly while a reload runs: all of it
  // comes from one snapshot.
  const std::shared_ptr<const Settings> current = settings();
  const Settings& s = *current;
  const std::optional<String>& eMailOnError = s.eMailOnError();
  String out;
  for (const Section& section : sections()) {
    out += html ? String::seed + "<h2>" + section.heading + "</h2>\n"
                : String::seed + "\n" + section.heading + "\n\n";
    for (const char* key : section.keys) {
      std::string_view k(key);
      if (isDvdTool(k) && !s.getActiveBoolean(item::kDVDSupport)) continue;
      String value;
      if (k == "imageOnTheFly") {
        value = onOff(s.imageOnTheFly());
      } else if (k == "laser") {
        value = onOff(s.laser());
      } else if (k == "statusPortNo") {
        value = String::seed + s.statusPortNo();
      } else if (k == "maxSpeed") {
        value = String::seed + s.maxSpeed();
      } else if (k == "eMailOnError") {
        if (!eMailOnError) {
          out += html ? String::seed + "#eMailOnError = " + kMailPlaceholder + "<br>\n"
                      : String::seed + "#eMailOnError=" + kMailPlaceholder + "\n";
          continue;
        }
        value = *eMailOnError;
      } else if (k == "maxCopies") {
        value = String::seed + s.maxCopies();
      } else if (k == "organization") {
        value = s.organization();
      } else if (k == "removeSessions") {
        value = onOff(s.removeSessions());
      } else if (k == "waitForCD") {
        value = String::seed + s.waitForCD();
      } else if (k == "user") {
        value = s.userName();
      } else if (k == "group") {
        value = s.groupName();
      } else if (html && k.ends_with("Path")) {
        // The page shows the program that actually runs; the file keeps each key's own value so
        // that reading it back gives the same settings.
        value = s.getToolPath(String(k.substr(0, k.size() - 4)));
      } else {
        value = ConfigItem::toFileText(s.activeValue(key));
      }
      // Values hold paths, names and texts the administrator or a post supplied; on the page
      // they are text.
      out += html ? String::seed + key + " = " + htmlEscape(value.view()) + "<br>\n"
                  : String::seed + key + "=" + value + "\n";
    }
  }
  return out;
}

void Config::createFileAndGive(const String& path, const String& text, const char* failure) {
  // Made whole or not at all: the next start must never read a short file as the administrator's.
  // A link at path is the administrator's and is left alone.
  struct stat st;
  if (lstat(path.bytes(), &st) == 0 && S_ISLNK(st.st_mode)) throw Exception(failure);
  auto current = settings();
  NewFile how;
  how.mode = 0644;
  how.giveAway = true;
  how.uid = static_cast<uid_t>(current->uid());
  how.gid = static_cast<gid_t>(current->gid());
  replaceFile(path, text, how, failure);
}

void Config::createConfigFile() {
  createFileAndGive(
      configFile_,
      "# Configuration of Vedizodez\n# See config.html for details\n\n" + writeConfigText(false),
      "Cannot create configFile");
}

void Config::createGreetingFile() {
  String failure = "Cannot create " + greetingFile_;
  createFileAndGive(
      greetingFile_,
      "Welcome to Vedizodez.\n\n" + format("This is the contents of %s.\n", greetingFile_.bytes()),
      failure.bytes());
}

void Config::createWaitForCDFile() {
  String failure = "Cannot create " + waitForCDFile_;
  createFileAndGive(
      waitForCDFile_,
      String("The CD-writer No. $writerNo ($writerType) was reserved for $reservedMinutes "
             "minutes.\nPlease insert a CD-R(W) and wait until it is ejected!\n\n") +
          format("This is the contents of %s.\n", waitForCDFile_.bytes()),
      failure.bytes());
}

}  // namespace vz
