// One configured drive of the writer table. Detection fills the records; the per-writer numbers
// (writer number, reading and writing speeds) are not copied here but read from the device items
// named itemPrefix + "." + property through Config::getDeviceInt, so the administrator's lines in
// the configuration file always win over what detection found.
#pragma once

#include "core/String.h"

namespace vz {

struct WriterConfig {
  String devArg;      // address as cdrecord takes it after "dev="
  String itemPrefix;  // "device." + identity + "-" + number
  String rawDevice;   // device path, for reading and mount tests
  String imageFile;   // "cdimage" + index + ".iso" in spoolDir
  String ident;       // vendor, identification and revision
  String media;       // the medium types it writes, or "-"
};

}  // namespace vz
