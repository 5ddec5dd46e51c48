// Finds the CD and DVD drives of the machine and fills the writer table of a Config: IDE drives
// through the "/proc/ide" files, SCSI and SCSI-emulated drives through "cdrecord -scanbus", or the
// drives the setting `devices` lists. Each drive's identity names its device items
// ("device." + identity + "-" + n + ".CD-R" and so on); detection only supplies their defaults, so
// speeds and writer numbers given in the configuration file win. The table is rebuilt from nothing
// on every run and sorted by writer number.
//
// The "/proc" files are parameters so that tests can feed their own texts; cdrecord is run through
// the configured tool path with the given time limits.
#pragma once

#include <utility>
#include <vector>

#include "config/Config.h"
#include "config/ToolRun.h"
#include "core/String.h"

namespace vz {

class WriterDetection {
 public:
  struct Options {
    String procIde = "/proc/ide";  // below it "hd" + letter + "/media" and "/driver"
    String procMounts = "/proc/mounts";
    String procVersion = "/proc/version";
    ToolLimits limits;
  };

  // The device properties in the order of a writer's media list and of canWrite.
  static const std::vector<const char*>& writingTypes();

  explicit WriterDetection(Config& config) : WriterDetection(config, Options()) {}
  WriterDetection(Config& config, Options options);

  // Fills the writer table. Throws "Cannot autodetect a writer." or
  // "Error running \"cdrecord -scanbus\"" with a hint as help when no writer is found, and
  // "Cannot find writer " + devArg for a record without a device path.
  void detectWriters();
  // Examines one drive and appends its record; the new index, or -1 when the table is full.
  int probeWriter(const String& devArg, const String& devicePath);
  // Probes every drive of the bus scan; the exit result of cdrecord.
  int cdrecordScanbus();
  // Vendor, identification and revision of a drive, separated by single blanks.
  String inquiry(const String& devArg);
  // "/dev/scd" + n, or "/dev/sr" + n when only that exists.
  static String scsiDevicePath(int n);
  // The (address, device path) pairs of a `devices` text such as "0,0,0 /dev/scd0; 1,0,0 ...".
  static std::vector<std::pair<String, String>> parseDevices(const String& text);
  // The item prefix base ("device." + identity without the revision, blanks and "=") of an
  // inquiry text.
  static String baseKey(const String& ident);

 private:
  // At most 255 bytes of a file, read once; empty when it cannot be read.
  static String readSmallFile(const String& path);
  bool isMounted(const String& devicePath) const;
  void setCapability(const String& prefix, const char* property, int speed);
  String mediaList(const String& prefix);

  Config& config_;
  Options options_;
};

}  // namespace vz
