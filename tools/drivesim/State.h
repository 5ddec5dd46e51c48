// The persistent state of the simulated drives. Every drive is one directory below the state
// directory (DRIVESIM_DIR) holding a "state" text file (identity, capabilities, tray, medium,
// fault), the bytes written to its medium as "medium.img", and "device", a link to that image that
// serves as the drive's own device path. Readers may look at a state file without a lock (it is
// replaced atomically); every change is made while holding the drive's lock file.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Util.h"

namespace drivesim {

constexpr long kSectorSize = 2048;
constexpr long kCdSectors = 359849;      // 80 minutes
constexpr long kDvdSectors = 2295104;    // single layer
constexpr long kDvdDlSectors = 4173824;  // double layer
constexpr long kDvdRamSectors = 2236704;
constexpr long kFirstSessionOverhead = 11400;  // lead-out, lead-in and pre-gap of a first session
constexpr long kLaterSessionOverhead = 6900;

struct Track {
  int session = 1;
  long start = 0;       // first sector on the medium
  long sectors = 0;     // sectors the track occupies, padding included
  long long bytes = 0;  // bytes of data that were fed to it
  bool audio = false;
};

// What is in the tray. `type` is empty when there is no medium and "auto" for a blank medium whose
// kind is fixed by the first tool that writes to it.
struct Medium {
  std::string type;
  bool closed = false;
  std::vector<Track> tracks;

  bool present() const { return !type.empty(); }
  bool blank() const { return tracks.empty(); }
  bool isDvd() const { return startsWith(type, "DVD"); }
  bool erasable() const;
  long capacity() const;
  int sessions() const;
  long lastSessionStart() const;  // 0 for a blank medium
  long usedEnd() const;           // first sector after the last track
  // Where the next session starts, or -1 when the medium is closed.
  long nextWritable() const;
  long freeSectors() const;
};

// The media kinds a drive can be given, in the order used in listings.
const std::vector<std::string>& mediumTypes();
bool isMediumType(const std::string& type);

struct Drive {
  int number = 0;
  std::string dir;
  std::string address;
  std::string vendor, model, revision;
  std::vector<std::string> writes;  // medium types it writes
  bool readsCd = true;
  bool readsDvd = false;
  int cdWriteSpeed = 0;   // highest CD writing speed (x)
  int dvdWriteSpeed = 0;  // highest DVD writing speed (x)
  int cdReadSpeed = 0;
  int dvdReadSpeed = 0;
  bool trayOpen = false;
  bool autoload = false;
  Medium medium;
  std::string fault = "none";  // none, nomedium, written, writeerror, pca, hang, nodevice
  int faultPercent = 0;

  std::string imagePath() const { return dir + "/medium.img"; }
  std::string devicePath() const { return dir + "/device"; }
  bool canWrite(const std::string& type) const;
  bool writesDvd() const;
  bool writesAnything() const { return !writes.empty(); }
  // The medium the drive can see: none while the tray is open or the "no medium" fault is set.
  // Where a write fails (or hangs, or loses the drive) with the faults that strike mid-write: the
  // byte offset at the fault's percentage of `total`, or -1 when no such fault is set.
  long long failPoint(long long total) const;
  // The "no such device" fault from the start: the drive cannot even be opened.
  bool missing() const { return fault == "nodevice" && faultPercent == 0; }
  bool mediumReady() const { return medium.present() && !trayOpen && fault != "nomedium"; }
  int bus() const;
  int target() const;
  int lun() const;
};

// Gives `drive` a fresh blank medium ("auto" unless `type` names a kind).
void insertBlank(Drive& drive, const std::string& type = "auto");
// Resolves an "auto" medium to the kind the first write needs: a CD for the CD tools, a DVD for the
// DVD tools, as far as the drive writes it.
void fixMediumKind(Drive& drive, bool dvd, bool erasable);
// Removes everything written on the medium (the image is truncated).
void wipeMedium(Drive& drive);
void fillAsWritten(Drive& drive);

// The state directory and the drives in it.
class Simulator {
 public:
  // The state directory: DRIVESIM_DIR, or a directory in the user's home when it is unset.
  static std::string stateDir();

  // Creates the three standard drives when the directory holds none. False with `error` set when
  // the directory cannot be used.
  bool setUp(std::string& error);
  int driveCount() const { return count_; }
  // The drive with that bus address, device path, /dev/scdN or /dev/srN (N-th in bus order), or
  // a plain drive number; -1 when there is none.
  int resolve(const std::string& name) const;
  // Drive numbers in bus-scan order.
  std::vector<int> busOrder() const;
  // Reads a drive's state without locking it.
  bool peek(int number, Drive& drive) const;

  std::string dir() const { return dir_; }
  std::string driveDir(int number) const;

 private:
  bool createStandardDrives(std::string& error);
  bool buildReaderDisc(Drive& reader, std::string& error);

  std::string dir_;
  int count_ = 0;
  std::vector<Drive> drives_;  // as read at set-up, for addressing
};

// A drive held under its lock: loaded on construction, written back by `save`. Tools keep it for
// as long as they use the drive, as a real drive is busy while it writes.
class DriveHandle {
 public:
  DriveHandle(const Simulator& sim, int number);
  bool ok() const { return ok_; }
  Drive& drive() { return drive_; }
  bool save();
  // Closes an open tray when autoload is on (a fresh blank medium for a writer, the same disc for
  // a reader) and applies the "written" fault to a blank medium. Saves when anything changed.
  void settle();

 private:
  std::unique_ptr<FileLock> lock_;
  Drive drive_;
  bool ok_ = false;
};

bool loadDrive(const std::string& dir, Drive& drive);
bool saveDrive(const Drive& drive);

}  // namespace drivesim
