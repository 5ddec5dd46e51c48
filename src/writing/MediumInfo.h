// What is known of the medium in one writer. One record per writer; the tool parsers fill it from
// cdrecord and cdrdao output, the medium checks and image creation fill the rest. reset() gives the
// values a writer starts with when it is reserved.
#pragma once

#include "core/String.h"

namespace vz {

// Whether the medium holds no session yet, as far as the table of contents told.
enum class Blank : int { kUnknown = -1, kNo = 0, kYes = 1 };

struct MediumInfo {
  Blank blank = Blank::kUnknown;
  int blocksTotal = 0;
  int blocksCurrent = 0;
  int blocksRemaining = 0;
  int sectorSize = 2048;
  int imageSectors = 0;
  int singleSession = 0;
  int erasable = 0;
  int imageKB = 0;
  int verifyAfterCopy = 0;
  int sessionStart = -1;
  int nextWritable = -1;
  int manufacturerIndex = -2;
  String type = "CD-R";
  String preparerID;
  int writeSpeed = 1;

  void reset() { *this = MediumInfo(); }
};

}  // namespace vz
