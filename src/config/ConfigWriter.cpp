// Writing the configuration out: the text and HTML forms of the item sections, the first
// configuration file, the default greeting and waiting texts, and the editor password file.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "config/Config.h"
#include "config/Password.h"
#include "core/format.h"

namespace vz {

namespace {

struct Section {
  const char* heading;
  std::vector<const char*> keys;
};

// Keys that are not items but plain settings of special lines; they are written from the fields.
const std::vector<Section>& sections() {
  // Never destroyed: the configuration page may be written while exit() runs.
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

void writeAll(int fd, const String& text, const String& failure) {
  const char* p = text.bytes();
  size_t left = static_cast<size_t>(text.length());
  while (left > 0) {
    ssize_t n = write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw Exception(failure);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

String Config::writeConfigText(bool html) const {
  // The configuration page is built on a web thread, possibly while a reload runs.
  const std::optional<String> eMailOnError = this->eMailOnError();
  String out;
  for (const Section& section : sections()) {
    out += html ? String::seed + "<h2>" + section.heading + "</h2>\n"
                : String::seed + "\n" + section.heading + "\n\n";
    for (const char* key : section.keys) {
      std::string_view k(key);
      if (isDvdTool(k) && !getActiveBoolean("DVDSupport")) continue;
      String value;
      if (k == "imageOnTheFly") {
        value = onOff(imageOnTheFly_);
      } else if (k == "laser") {
        value = onOff(laser_);
      } else if (k == "statusPortNo") {
        value = String::seed + statusPortNo_;
      } else if (k == "maxSpeed") {
        value = String::seed + maxSpeed_;
      } else if (k == "eMailOnError") {
        if (!eMailOnError) {
          out += html ? String::seed + "#eMailOnError = " + kMailPlaceholder + "<br>\n"
                      : String::seed + "#eMailOnError=" + kMailPlaceholder + "\n";
          continue;
        }
        value = *eMailOnError;
      } else if (k == "maxCopies") {
        value = String::seed + maxCopies_;
      } else if (k == "organization") {
        value = organization();
      } else if (k == "removeSessions") {
        value = onOff(removeSessions_);
      } else if (k == "waitForCD") {
        value = String::seed + waitForCD_;
      } else if (k == "user") {
        value = userName();
      } else if (k == "group") {
        value = groupName();
      } else if (html && k.ends_with("Path")) {
        // The page shows the program that actually runs; the file keeps each key's own value so
        // that reading it back gives the same settings.
        value = getToolPath(String(k.substr(0, k.size() - 4)));
      } else {
        value = ConfigItem::toFileText(getItem(key).activeValue());
      }
      out += html ? String::seed + key + " = " + value + "<br>\n"
                  : String::seed + key + "=" + value + "\n";
    }
  }
  return out;
}

void Config::createFileAndGive(const String& path, const String& text, const char* failure) {
  int fd = open(path.bytes(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) throw Exception(failure);
  writeAll(fd, text, failure);
  // Only root can give a file away; an unprivileged daemon already owns what it creates.
  if (geteuid() == 0 && fchown(fd, uid_, gid_) != 0) {
    close(fd);
    throw Exception(failure);
  }
  if (close(fd) != 0) throw Exception(failure);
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

namespace {

// Writes text to path through a new file beside it renamed over it (mode 600, owned by uid and gid
// when running as root): a failed write never leaves a short file. Throws failure.
void replaceSecretFile(const String& path, const String& text, uid_t uid, gid_t gid,
                       const String& failure) {
  String fresh = path + ".new";
  unlink(fresh.bytes());
  int fd = open(fresh.bytes(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Exception(failure);
  bool ok = fchmod(fd, 0600) == 0;
  if (ok) {
    try {
      writeAll(fd, text, failure);
    } catch (const Exception&) {
      close(fd);
      unlink(fresh.bytes());
      throw;
    }
  }
  ok = ok && (geteuid() != 0 || fchown(fd, uid, gid) == 0) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(fresh.bytes(), path.bytes()) != 0) {
    unlink(fresh.bytes());
    throw Exception(failure);
  }
}

}  // namespace

void Config::writePassword(const String& plain) {
  String path = passwordFile();
  // Written beside the file and renamed over it: a failed write never leaves a short file, which
  // would read as an empty password.
  replaceSecretFile(path, password::hash(plain), uid_, gid_, "Cannot write password to " + path);
  unlink(firstPasswordFile().bytes());
}

void Config::writeFirstPasswordFile(const String& plain) {
  String path = firstPasswordFile();
  replaceSecretFile(path, plain + "\n", uid_, gid_, "Cannot write password to " + path);
}

}  // namespace vz
