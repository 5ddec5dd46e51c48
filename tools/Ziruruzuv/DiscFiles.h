// The file system on a disc as the verifier sees it: directories listed with the names the user
// gave (Rock Ridge, else Joliet, else ISO 9660 names), and where each file's bytes are. Any
// session can be read, since a multi-session disc holds its current tree in the last one, and
// Rock Ridge names are followed into continuation areas, so long names come out whole.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vz::verify {

struct DiscEntry {
  std::string name;  // Rock Ridge name, or the Joliet or ISO name without version
  bool directory = false;
  bool isoName = false;  // name is a plain ISO 9660 name: capitals, possibly shortened
  bool joliet = false;   // name is a Joliet name: shortened to 64 characters at most
  int64_t sector = 0;    // first sector of the data
  uint64_t size = 0;     // bytes
};

class DiscFiles {
 public:
  virtual ~DiscFiles() = default;
  virtual DiscEntry root() = 0;
  // The entries of dir (without "." and ".."); false when the directory cannot be read.
  virtual bool list(const DiscEntry& dir, std::vector<DiscEntry>& entries) = 0;
};

// Size in sectors of the ISO 9660 volume whose session starts at sessionStart, 0 when there is
// none; with preparer, also its preparer field (trailing blanks removed).
int64_t volumeSectors(int fd, int64_t sessionStart, std::string* preparer = nullptr);

// Start sector of the last session on the disc in fd (0 for a single session): the drive's
// multi-session information for a drive, the chain of volumes for an image file.
int64_t lastSessionStart(int fd);

// Opens the file system of the session starting at sessionStart; nullptr when there is none.
std::unique_ptr<DiscFiles> openDiscFiles(int fd, int64_t sessionStart);

}  // namespace vz::verify
