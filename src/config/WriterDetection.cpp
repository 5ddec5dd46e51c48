// Writer detection. The order of the steps matters to the administrator: a drive's writer number
// is handed out the first time its identity is seen and kept in the configuration file from then
// on, so the table order stays stable across reloads and restarts.

#include "config/WriterDetection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "config/ToolOutput.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"

namespace vz {

namespace {

// Without the cast, bytes above 127 would be negative where char is signed and would count as
// blanks.
bool isBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }

// The next token of text from pos: leading delimiters skipped, ended before the next delimiter.
bool nextToken(const std::string& text, size_t& pos, const char* delimiters, String& token) {
  // On success pos is left on the delimiter that ended the token, not behind it, so the next call
  // may skip it under a different delimiter set.
  std::string_view set(delimiters);
  while (pos < text.size() && set.find(text[pos]) != std::string_view::npos) ++pos;
  if (pos >= text.size()) return false;
  size_t start = pos;
  while (pos < text.size() && set.find(text[pos]) == std::string_view::npos) ++pos;
  token = String(text.substr(start, pos - start));
  return true;
}

// What a line of "cdrecord -prcap" says a drive does: the text looked for, the device items it
// sets with their default speed, and whether it is a DVD line.
struct Capability {
  const char* text;
  const char* first;
  const char* second;
  int speed;
  bool dvd;
};

// The blank closing "Does write CD-R " keeps that row from matching a CD-RW line, and the one in
// "Does write DVD-R " keeps it from matching DVD-RW and DVD-RAM lines. The row "DVD+" matches
// wherever that text occurs and sets both of its items.
const Capability kCapabilities[] = {
    {"Does write CD-R ", "CD-R", nullptr, 8, false},
    {"Does write CD-RW", "CD-RW", nullptr, 4, false},
    {"Does read DVD", "DVD", nullptr, 4, true},
    {"Does write DVD-R ", "DVD-R", "DVD-RW", 2, true},
    {"DVD+", "DVD+R", "DVD+RW", 2, true},
    {"Does write DVD-RAM ", "DVD-RAM", nullptr, 2, true},
};

// Media list names, parallel to writingTypes().
const char* const kMediaNames[] = {"CD-R",  "CD-RW",  "DVD-R",   "DVD-RW",
                                   "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R DL"};

}  // namespace

// mediaList pairs these with kMediaNames by index, so both lists must change together. These are
// item names, hence "DVD+R_DL" here and "DVD+R DL" in the text shown.
const std::vector<const char*>& WriterDetection::writingTypes() {
  // Never destroyed: connection threads read it after main returns, while the static destructors
  // run.
  static const std::vector<const char*>& types = *new std::vector<const char*>{
      "CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};
  return types;
}

WriterDetection::WriterDetection(Config& config, Options options)
    : config_(config), options_(std::move(options)) {}

String WriterDetection::readSmallFile(const String& path) {
  int fd = open(path.bytes(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return String();
  char buffer[255];
  ssize_t n = read(fd, buffer, sizeof buffer);
  close(fd);
  // A read error and an empty file both give the empty text, which makes detectWriters skip that
  // drive letter.
  return n > 0 ? String(buffer, static_cast<size_t>(n)) : String();
}

String WriterDetection::scsiDevicePath(int n) {
  String scd = String::seed + "/dev/scd" + n;
  if (exists(scd)) return scd;
  String sr = String::seed + "/dev/sr" + n;
  if (exists(sr)) return sr;
  // With neither node present the scd name is still returned, so the path is never empty for a
  // scanned drive.
  return scd;
}

// The delimiter sets differ so that several notations work. "0,0,0 /dev/scd0; 1,0,0 /dev/scd1"
// gives two pairs, and so does "(0,0,0 /dev/scd0) , (1,0,0 /dev/scd1)", where the lone "," is read
// as an address and replaced by the token after it. An address with no device behind it ends the
// parse and is dropped.
std::vector<std::pair<String, String>> WriterDetection::parseDevices(const String& text) {
  std::vector<std::pair<String, String>> pairs;
  const std::string& s = text.str();
  size_t pos = 0;
  for (;;) {
    String address, device;
    if (!nextToken(s, pos, " )(;", address)) break;
    if (address == "," && !nextToken(s, pos, " (;", address)) break;
    if (!nextToken(s, pos, " ;)", device)) break;
    pairs.emplace_back(address, device);
  }
  return pairs;
}

String WriterDetection::baseKey(const String& ident) {
  int cut = ident.lastIndexOf(" ");
  // Everything from the last blank on is taken as the revision: "ACME CDRW 12 1.0" becomes
  // "device.ACMECDRW12", so a firmware update keeps the drive's items. A text without a blank, or
  // with its only one in front, is used whole.
  if (cut < 1) cut = ident.length();
  String key = "device.";
  for (int i = 0; i < cut; i++) {
    char c = ident.str()[i];
    if (!isBlankOrControl(c) && c != '=') key += c;
  }
  return key;
}

String WriterDetection::inquiry(const String& devArg) {
  String ident;
  int result = runTool(config_.getToolPath("cdrecord"), {"dev=" + devArg, "-inq"}, options_.limits,
                       [&](const String& line) {
                         String field;
                         if (inquiryField(line, field) && !field.isEmpty()) {
                           if (!ident.isEmpty()) ident += " ";
                           ident += field;
                         }
                         return true;
                       });
  // This leaves probeWriter before it has added an item or a record, and also ends a detectWriters
  // run in progress.
  if (result != 0) throw Exception("Error running cdrecord dev=" + devArg + " -inq");
  return ident;
}

bool WriterDetection::isMounted(const String& devicePath) const {
  std::ifstream in(options_.procMounts.str(), std::ios::binary);
  if (!in) throw Exception("Cannot open " + options_.procMounts);
  std::stringstream text;
  text << in.rdbuf();
  // The added blank ends the device name, so "/dev/sr1" is not found in a line for "/dev/sr10".
  return text.str().find((devicePath + " ").str()) != std::string::npos;
}

void WriterDetection::setCapability(const String& prefix, const char* property, int speed) {
  String name = prefix + "." + property;
  if (config_.hasItem(name)) {
    config_.setDefaultValue(name, ConfigItem::Value(speed));
  } else {
    config_.addItem(ConfigItem(name, speed));
  }
}

String WriterDetection::mediaList(const String& prefix) {
  // A writer number of zero or less marks the drive as switched off, whatever its speeds are.
  if (config_.getDeviceInt(prefix, "no") <= 0) return "-";
  String list;
  const auto& types = writingTypes();
  for (size_t i = 0; i < types.size(); i++) {
    if (config_.getDeviceInt(prefix, types[i]) > 0) list += String(kMediaNames[i]) + ", ";
  }
  if (list.isEmpty()) return "-";
  // Cuts the final ", ": "CD-R, CD-RW, " has 13 characters and 11 remain.
  return list.substring(0, list.length() - 2);
}

int WriterDetection::probeWriter(const String& devArg, const String& devicePath) {
  // Tested first so that a full table costs no cdrecord run and creates no items.
  if (config_.writerCount() >= Config::kMaxWriters) return -1;
  String ident = inquiry(devArg);
  String base = baseKey(ident);
  log(kLogDetails, "Config::probeWriter(): " + base);

  const std::vector<WriterConfig> writers = config_.writers();
  int n = 1;
  String prefix = base + "-1";
  // Drives of the same model share a base, so the second one moves from "-1" to "-2". The search
  // restarts after each change because the new prefix may belong to a record already passed.
  for (size_t i = 0; i < writers.size();) {
    if (writers[i].itemPrefix == prefix) {
      prefix = base + "-" + String(std::to_string(++n));
      i = 0;
    } else {
      i++;
    }
  }

  // A mounted drive still gets its number and its record, but below it is given no CD item and its
  // capability lines are ignored; it then has only what its existing items say.
  bool mounted = isMounted(devicePath);
  String noItem = prefix + ".no";
  if (!config_.hasItem(noItem)) {
    // Numbers of drives seen at an earlier reload live on as items whose file lines are not
    // device lines of this load; they count as taken too.
    int highest = config_.highestWriterNo();
    config_.forEachItem([&](const ConfigItem& item) {
      const String& name = item.name();
      if (name.startsWith("device.") && name.endsWith(".no") && item.isInteger()) {
        highest = std::max(highest, std::get<int>(item.activeValue()));
      }
    });
    // One above both sources: with a highest file number of 2 and a remembered item of 4, the new
    // drive gets 5. The number is stored back so that the next new drive counts on from it.
    int no = highest + 1;
    config_.setHighestWriterNo(no);
    ConfigItem item(noItem, 99);
    // Set as a file value over the default 99, so that the number handed out is the one in force
    // and not the default.
    item.setFileValue(ConfigItem::Value(no));
    item.commit();
    config_.addItem(std::move(item));
  }
  if (!mounted) {
    String cdItem = prefix + ".CD";
    if (!config_.hasItem(cdItem)) config_.addItem(ConfigItem(cdItem, 16));
    // An item that is already present wins over the default 16, so a CD speed of 0 keeps this
    // drive from counting as a reader.
    if (config_.getActiveInt(cdItem) > 0) config_.setHaveReader(true);
  }

  bool dvdSupport = config_.getActiveBoolean("DVDSupport");
  runTool(config_.getToolPath("cdrecord"), {"dev=" + devArg, "-prcap"}, options_.limits,
          [&](const String& line) {
            if (mounted) return true;
            // The whole table is tried for each line, since one line may match more than one row.
            // DVD rows are passed over while DVDSupport is off.
            for (const Capability& c : kCapabilities) {
              if ((c.dvd && !dvdSupport) || line.indexOf(c.text) < 0) continue;
              setCapability(prefix, c.first, c.speed);
              if (c.second) setCapability(prefix, c.second, c.speed);
            }
            return true;
          });

  WriterConfig record;
  record.devArg = devArg;
  record.itemPrefix = prefix;
  record.rawDevice = devicePath;
  record.ident = ident;
  for (const char* property : {"no", "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R",
                               "DVD+RW", "DVD-RAM", "DVD+R_DL"}) {
    // The result is dropped on purpose: the look-up may make a missing item, and the code below
    // reads such items.
    config_.getDeviceInt(prefix, property);
  }
  record.media = mediaList(prefix);
  int index = config_.addWriter(std::move(record));
  if (index < 0) return -1;
  int cdr = config_.getActiveInt(prefix + ".CD-R");
  // The maximum is only ever raised here, which is why detectWriters sets it back to 1 before
  // probing.
  if (cdr > config_.maxSpeed()) config_.setMaxSpeed(cdr);
  return index;
}

int WriterDetection::cdrecordScanbus() {
  log(kLogDetails, "Config::cdrecordScanbus()");
  // The drives are probed once the scan has ended, so that no probe runs beside it.
  std::vector<String> addresses;
  int result = runTool(config_.getToolPath("cdrecord"), {"-scanbus"}, options_.limits,
                       [&](const String& line) {
                         if (scanbusEndsAt(line)) return false;
                         if (line.indexOf("CD-ROM") < 0 && line.indexOf("WORM") < 0) return true;
                         log(kLogDetails, "SCSI [" + line + "]");
                         String address;
                         if (scanbusAddress(line, address)) addresses.push_back(address);
                         return true;
                       });
  int count = 0;
  for (const String& address : addresses) {
    // The address says nothing about the device node, so the two are paired by position: the first
    // drive of the scan gets number 0, the second number 1. The count therefore rises even when
    // probeWriter adds no record.
    String devicePath = scsiDevicePath(count);
    log(kLogRequests, "SCSI [" + address + "] [" + devicePath + "]");
    probeWriter(address, devicePath);
    count++;
  }
  return result;
}

// Probing appends records, can only switch haveReader on and can only raise the speed maximum, so
// all three are reset before the first probe. The probed table is then sorted, completed with
// image files and published again.
void WriterDetection::detectWriters() {
  config_.setHaveReader(false);
  config_.setWriters({});
  config_.setMaxSpeed(1);

  String devices = config_.getActiveValue("devices");
  bool automatic = devices.indexOf("auto") >= 0;
  // The IDE files are read even when the drives are listed by hand, because the hint for an empty
  // table needs them; only automatic mode probes what is found.
  String kernelHints;
  for (char x = 'a'; x <= 'z'; x++) {
    String drive = String::seed + "hd" + x;
    String media = readSmallFile(options_.procIde + "/" + drive + "/media");
    if (media.isEmpty()) continue;
    if (media.endsWith("\n")) media = media.substring(0, media.length() - 1);
    String driver = readSmallFile(options_.procIde + "/" + drive + "/driver");
    if (driver.isEmpty()) continue;
    // Keeps the driver's name alone: "ide-cdrom version 4" becomes "ide-cdrom".
    int blank = driver.indexOf(' ', 1);
    if (blank >= 1) driver = driver.substring(0, blank);
    String devicePath = "/dev/" + drive;
    log(kLogDetails, "IDE: " + devicePath + " " + media + " " + driver);
    if (media == "cdrom" && driver.startsWith("ide-cd")) {
      if (!kernelHints.isEmpty()) kernelHints += " ";
      kernelHints += drive + "=ide-scsi";
      if (automatic) probeWriter(devicePath, devicePath);
    }
  }

  bool scanFailed = false;
  if (automatic) {
    // A failed scan is only remembered. Drives found before or despite it are kept, and the
    // failure shows solely in the message for an empty table.
    scanFailed = cdrecordScanbus() != 0;
  } else {
    for (const auto& [address, devicePath] : parseDevices(devices)) {
      probeWriter(address, devicePath);
    }
  }

  // Sorted and completed on a copy; readers of the table see it whole once it is published.
  std::vector<WriterConfig> writers = config_.writers();
  if (writers.size() >= 2) {
    auto number = [this](const WriterConfig& w) {
      int no = config_.getDeviceInt(w.itemPrefix, "no");
      // A number of 0 sorts as 999, which puts switched-off writers behind those with ordinary
      // numbers.
      return no == 0 ? 999 : no;
    };
    for (size_t i = 0; i < writers.size(); i++) {
      for (size_t j = i + 1; j < writers.size(); j++) {
        // Exchange sort: numbers 3, 1, 2 become 1, 3, 2 in the first round and 1, 2, 3 in the
        // second.
        if (number(writers[j]) < number(writers[i])) std::swap(writers[i], writers[j]);
      }
    }
  }

  log(kLogSettings, String::seed + "writers = " + static_cast<int>(writers.size()));
  String version = readSmallFile(options_.procVersion);
  log(kLogDetails, "/proc/version: " + version);

  if (writers.empty()) {
    String hint;
    // The boot parameter is suggested only if IDE drives were seen and the kernel is a 2.4 one;
    // otherwise the general hint is given.
    if (!kernelHints.isEmpty() && version.indexOf(" 2.4.") >= 0) {
      hint = "Add \"" + kernelHints + "\" to your kernel boot parameters!";
    } else {
      hint = String("Install a CD- or DVD-writer or try the ") +
             "<a href=\"/config/general.html\">" + "simulation mode</h3></a>!";
    }
    throw Exception(
        scanFailed ? "Error running \"cdrecord -scanbus\"" : "Cannot autodetect a writer.", hint);
  }

  String spoolDir = withoutTrailingSlashes(config_.getActiveValue("spoolDir"));
  for (size_t i = 0; i < writers.size(); i++) {
    WriterConfig& w = writers[i];
    if (w.rawDevice.isEmpty()) {
      // Published before the throw, so the table left behind is sorted, with image files set for
      // the records before this one.
      config_.setWriters(writers);
      throw Exception(ErrorKind::Configuration, "Cannot find writer " + w.devArg);
    }
    // The index is the place after sorting, not the writer number, so this must follow the sort.
    w.imageFile = spoolDir + "/cdimage" + String(std::to_string(i)) + ".iso";
    log(kLogSettings, "writer = [" + w.devArg + "], writerRawDevice = [" + w.rawDevice + "]");
  }
  config_.setWriters(std::move(writers));
}

}  // namespace vz
