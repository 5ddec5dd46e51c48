// What readcd (Debian's readom) says while it reads a disc, without the tool: the data it sends
// on standard output, block by block (IsoVolume finds the size of the ISO 9660 volume in the
// primary volume descriptor), and its messages on standard error (ReadcdOutput keeps the
// capacity, the last sector to read, the address reached, and the read errors it could not
// correct). The reading unit runs the tool; tests replay recorded output through these.
#pragma once

#include <cstddef>

#include "core/String.h"

namespace vz {

// The primary volume descriptor of an ISO 9660 volume, read from one 2048-byte block.
struct IsoVolume {
  static constexpr size_t kBlockSize = 2048;

  // True when block is a primary volume descriptor (its first byte is 1); then sectors is the
  // volume's size in 2048-byte sectors (volume space size times logical block size) and volumeId
  // its 32-byte identifier, trailing blanks kept.
  static bool read(const unsigned char* block, int& sectors, String& volumeId);
};

class ReadcdOutput {
 public:
  void examine(const char* line);

  int capacityBlocks() const { return capacity_; }  // -1 until "Capacity:" came
  int endSector() const { return end_; }            // -1 until "end:" came
  int lastAddress() const { return address_; }      // -1 until an "addr:" line came
  // Percent of the read so far, from the address reached and the end sector; -1 while unknown.
  int percent() const;
  // The sectors it gave up on ("Error on sector N not corrected").
  int uncorrectedErrors() const { return uncorrected_; }
  // The text of its first error message ("Cannot read source disk", ...) without the program
  // name; empty when it reported none.
  const String& firstError() const { return firstError_; }
  // KB it reports read at the end ("Read 3138.00 kB at ..."); -1 when it did not get there.
  double kbRead() const { return kbRead_; }

 private:
  int capacity_ = -1;
  int end_ = -1;
  int address_ = -1;
  int uncorrected_ = 0;
  String firstError_;
  double kbRead_ = -1;
};

}  // namespace vz
