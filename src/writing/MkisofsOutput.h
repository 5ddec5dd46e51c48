// What the lines and sectors mkisofs produces mean to us. An image run reads mkisofs's messages
// line by line: the size it announces, how much it wrote and how far it is. An image sent to a
// client is cut into 2048-byte sectors, and a placeholder file (the first sector starts with
// "///... " and the byte count) stands for content the client fills in itself.
#pragma once

#include <cstddef>
#include <optional>

#include "core/String.h"

namespace vz {

struct MkisofsLine {
  std::optional<int> extentsScheduled;  // "Total extents scheduled to be written = N"
  std::optional<int> writtenKB;         // "N extents written": 2 N
  std::optional<long> kbyteHint;        // a number and a blank: 2 N
  std::optional<double> percent;        // a number and a dot: the whole line as a percentage
};

// The rules of an image run for one line.
MkisofsLine examineMkisofsLine(const char* line);

// For an image sent to a client: the percentage of one of mkisofs's percent lines (a number with
// a fraction, as in " 12.50% done"). Other lines that begin with a number ("2921 extents written
// (5 MB)") are no progress.
std::optional<double> mkisofsPercent(const char* line);

struct Placeholder {
  String text;  // from byte 7 up to the blank before the closing "*": the count and the name
  long bytes;   // the count N of the file the placeholder stands for
  // Sectors after this one that belong to the same file: (N - 1) / 2048.
  long followingSectors() const { return bytes > 0 ? (bytes - 1) / 2048 : 0; }
};

// The placeholder a sector starts with, if it is one: "///... ", a decimal number, a blank, a
// text, a blank and "*".
std::optional<Placeholder> findPlaceholder(const unsigned char* sector, size_t length);

}  // namespace vz
