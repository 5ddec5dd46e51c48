// What the tool checks of a reload learnt about the outside programs. The texts are shown on the
// status and support pages; soxMajorVersion tells the WAV converter which argument style the
// installed sox understands.
#pragma once

#include "core/String.h"

namespace vz {

struct ToolVersions {
  String growisofsVersion;
  String mkisofsVersion;  // the first two words of its version line
  String mpg123Version;
  String ogg123Version;
  String soxVersion;
  // The leading number of the sox version, 0 while unknown. Taken from soxVersion, or from the
  // "SoX v14.4.2" form of newer releases, whose help output has no ": Version" line.
  int soxMajorVersion = 0;
};

}  // namespace vz
