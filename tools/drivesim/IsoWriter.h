// Reading the ISO 9660 file system of a medium image, and writing a small flat one. The reader
// prefers Rock Ridge names, then Joliet names, then the plain ISO names (without version and
// trailing dot). Every offset read from the image is checked, so a damaged image gives an error,
// never a crash or an endless walk.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace drivesim {

struct IsoEntry {
  std::string path;  // relative, '/'-separated
  bool directory = false;
  long long extent = 0;  // first sector
  long long size = 0;    // bytes
};

class IsoVolume {
 public:
  // Looks for a primary volume descriptor at `sector` and, failing that, at `sector` + 16 (where a
  // session keeps it). `fd` must stay open while the object is used.
  bool open(int fd, long long sector, std::string& error);

  std::string preparer() const;  // the data preparer field, trailing blanks removed
  std::string volumeId() const;
  long long volumeSectors() const { return volumeSectors_; }
  long long descriptorSector() const { return pvdSector_; }

  // Every file and directory below the root, parents before their children.
  bool list(std::vector<IsoEntry>& entries, std::string& error) const;

 private:
  bool walk(long long extent, long long size, const std::string& prefix, int depth, bool joliet,
            std::vector<IsoEntry>& entries, std::vector<long long>& seen, std::string& error) const;
  // What the Rock Ridge entries of a directory record say: its name, whether it is a deep
  // directory moved away to the relocation directory ("RE"), and for its placeholder at the
  // original place the extent of the moved directory ("CL").
  struct RockRidge {
    std::string name;
    bool relocated = false;
    long long childLink = -1;
  };
  RockRidge rockRidge(const unsigned char* record, int length) const;

  int fd_ = -1;
  long long pvdSector_ = -1;
  long long volumeSectors_ = 0;
  unsigned char pvd_[2048] = {};
  unsigned char joliet_[2048] = {};
  bool haveJoliet_ = false;
};

// A plain ISO 9660 image (no extensions) holding the given files in its root directory. Names
// must be valid ISO names such as "README.TXT".
std::string buildSimpleIso(const std::string& volumeId, const std::string& preparer,
                           const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace drivesim
