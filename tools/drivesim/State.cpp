/*
 * Turns state files into Drive objects and back, derives the layout of a medium from its track
 * list and finds the drive a tool names. Simulator::setUp has to run first: it fixes the
 * directory, creates the standard drives if needed and fills the list that resolve and busOrder
 * search. That list is a snapshot, so peek and DriveHandle read the state file again. To change a
 * drive, a tool edits the Drive inside a DriveHandle and calls save. The functions that alter a
 * medium touch the image file at once but the tracks only in memory, so the two match on disk only
 * after a save.
 */
#include "State.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "IsoWriter.h"

namespace drivesim {

namespace {

std::string join(const std::vector<std::string>& words) {
  std::string s;
  for (const std::string& w : words) s += (s.empty() ? "" : " ") + w;
  return s;
}

// Fields that cannot be read stay 0: "1,2" gives lun 0, and text without a leading number gives 0
// for each part. `index` is not checked and must be 0 to 2.
int addressPart(const std::string& address, int index) {
  int parts[3] = {0, 0, 0};
  if (sscanf(address.c_str(), "%d,%d,%d", &parts[0], &parts[1], &parts[2]) < 1) return 0;
  return parts[index];
}

// Resolves links so that two spellings of one path compare equal. A path that cannot be resolved
// comes back unchanged and is then compared as plain text.
std::string canonical(const std::string& path) {
  char buffer[PATH_MAX];
  if (realpath(path.c_str(), buffer) == nullptr) return path;
  return buffer;
}

}  // namespace

const std::vector<std::string>& mediumTypes() {
  static const std::vector<std::string> types = {"CD-R",  "CD-RW",  "DVD-R",   "DVD-RW",
                                                 "DVD+R", "DVD+RW", "DVD-RAM", "DVD+R_DL"};
  return types;
}

bool isMediumType(const std::string& type) {
  const auto& t = mediumTypes();
  return std::find(t.begin(), t.end(), type) != t.end();
}

bool Medium::erasable() const {
  return type == "CD-RW" || type == "DVD-RW" || type == "DVD+RW" || type == "DVD-RAM";
}

// The two special DVD kinds must be tested before isDvd, which matches them too. An "auto" medium
// matches no test and counts as a CD until its kind is fixed.
long Medium::capacity() const {
  if (type == "DVD+R_DL") return kDvdDlSectors;
  if (type == "DVD-RAM") return kDvdRamSectors;
  if (isDvd()) return kDvdSectors;
  return kCdSectors;
}

int Medium::sessions() const { return tracks.empty() ? 0 : tracks.back().session; }

// Relies on the tracks being listed in order: with sessions 1, 2, 2 the loop stops at the second
// track, the first one of session 2.
long Medium::lastSessionStart() const {
  if (tracks.empty()) return 0;
  int last = tracks.back().session;
  for (const Track& t : tracks) {
    if (t.session == last) return t.start;
  }
  return 0;
}

long Medium::usedEnd() const {
  return tracks.empty() ? 0 : tracks.back().start + tracks.back().sectors;
}

long Medium::nextWritable() const {
  if (closed) return -1;
  if (tracks.empty()) return 0;
  // A DVD session starts on a multiple of 16 sectors, so the end is rounded up: 5000 becomes 5015
  // / 16 * 16 = 5008.
  if (isDvd()) return (usedEnd() + 15) / 16 * 16;
  // On a CD the gap depends on how many sessions precede it: one session ending at 5000 puts the
  // next at 16400, while after two or more only 6900 sectors are added.
  return usedEnd() + (sessions() == 1 ? kFirstSessionOverhead : kLaterSessionOverhead);
}

long Medium::freeSectors() const {
  long next = nextWritable();
  if (next < 0) return 0;
  // The gap alone can pass the end of a nearly full medium, hence the floor of 0.
  return std::max(0L, capacity() - next);
}

bool Drive::canWrite(const std::string& type) const {
  return std::find(writes.begin(), writes.end(), type) != writes.end();
}

bool Drive::writesDvd() const {
  return std::any_of(writes.begin(), writes.end(),
                     [](const std::string& t) { return startsWith(t, "DVD"); });
}

// The percentage is clamped, so a hand-edited state file cannot put the point outside the
// transfer. With total 10240000 and 50 percent the result is 5120000; 0 percent gives 0, which
// differs from the -1 for no fault.
long long Drive::failPoint(long long total) const {
  if (fault != "writeerror" && fault != "hang" && fault != "nodevice") return -1;
  return total * std::clamp(faultPercent, 0, 100) / 100;
}

int Drive::bus() const { return addressPart(address, 0); }
int Drive::target() const { return addressPart(address, 1); }
int Drive::lun() const { return addressPart(address, 2); }

void insertBlank(Drive& drive, const std::string& type) {
  drive.medium = Medium();
  drive.medium.type = type;
  drive.trayOpen = false;
  // Removing the old image first gives the new medium a new file: a process that still has the old
  // one open keeps its data. The "device" link names the image by path and so leads to the new
  // file.
  unlink(drive.imagePath().c_str());
  int fd = open(drive.imagePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
}

// Leaves a medium of a known kind alone, so a second call changes nothing. The caller has to save
// the drive for the choice to last.
void fixMediumKind(Drive& drive, bool dvd, bool erasable) {
  if (drive.medium.type != "auto") return;
  const char* wanted[2][2] = {{"CD-R", "CD-RW"}, {"DVD+R", "DVD+RW"}};
  std::string type = wanted[dvd ? 1 : 0][erasable ? 1 : 0];
  if (!drive.canWrite(type)) {
    // Fall back on any kind of the wanted family the drive writes, then on anything it writes.
    type.clear();
    // The first match in the drive's own order wins: a drive that writes only "DVD-R" and "DVD-RW"
    // gets "DVD-R" when "DVD+R" was wanted.
    for (const std::string& t : drive.writes) {
      if (startsWith(t, "DVD") == dvd && (type.empty() || isMediumType(t))) {
        type = t;
        break;
      }
    }
    // A CD-only writer asked for a DVD ends up here and takes its first kind, such as "CD-R". A
    // drive that writes nothing still gets a type, so the medium never stays "auto".
    if (type.empty()) type = drive.writes.empty() ? (dvd ? "DVD-R" : "CD-R") : drive.writes[0];
  }
  drive.medium.type = type;
}

void wipeMedium(Drive& drive) {
  drive.medium.tracks.clear();
  drive.medium.closed = false;
  // truncate does not create files; if it fails, as for a missing image, the open below makes an
  // empty one.
  if (truncate(drive.imagePath().c_str(), 0) != 0) {
    int fd = open(drive.imagePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) close(fd);
  }
}

// Makes a blank medium look like a finished disc: one data track of 5000 sectors, or 10240000
// bytes, and closed, so that nextWritable returns -1. A medium that already has tracks is left as
// it is.
void fillAsWritten(Drive& drive) {
  if (!drive.medium.present() || !drive.medium.blank()) return;
  fixMediumKind(drive, false, false);
  Track t;
  t.sectors = 5000;
  t.bytes = 5000LL * kSectorSize;
  drive.medium.tracks.push_back(t);
  drive.medium.closed = true;
  // Growing a file with truncate fills it with zeros without writing them, so the image reads as
  // 5000 empty sectors.
  if (truncate(drive.imagePath().c_str(), t.bytes) != 0) {
    int fd = open(drive.imagePath().c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      if (ftruncate(fd, t.bytes) != 0) {
      }
      close(fd);
    }
  }
}

// loadDrive parses this text, so a key added or renamed here needs the same change there. Values
// are not escaped and must not contain a line break. The directory is not stored, since loadDrive
// takes it from its argument.
bool saveDrive(const Drive& d) {
  std::string s;
  s += format("number=%d\n", d.number);
  s += "address=" + d.address + "\n";
  s += "vendor=" + d.vendor + "\nmodel=" + d.model + "\nrevision=" + d.revision + "\n";
  s += "writes=" + join(d.writes) + "\n";
  s += format("reads=%s%s\n", d.readsCd ? "CD " : "", d.readsDvd ? "DVD" : "");
  s += format("cdWriteSpeed=%d\ndvdWriteSpeed=%d\ncdReadSpeed=%d\ndvdReadSpeed=%d\n",
              d.cdWriteSpeed, d.dvdWriteSpeed, d.cdReadSpeed, d.dvdReadSpeed);
  s += format("tray=%s\nautoload=%s\n", d.trayOpen ? "open" : "closed", d.autoload ? "on" : "off");
  s += "medium=" + (d.medium.present() ? d.medium.type : std::string("none")) + "\n";
  s += format("closed=%d\n", d.medium.closed ? 1 : 0);
  if (d.medium.present()) {
    // Derived from the tracks, for people reading the file; not read back.
    s += format("blank=%d\ncapacity=%ld\nsessions=%d\n", d.medium.blank() ? 1 : 0,
                d.medium.capacity(), d.medium.sessions());
  }
  // The order of the five fields is fixed by the sscanf in loadDrive, and the order of the lines
  // becomes the order of the tracks, on which usedEnd and sessions depend.
  for (const Track& t : d.medium.tracks) {
    s += format("track=%d %ld %ld %lld %s\n", t.session, t.start, t.sectors, t.bytes,
                t.audio ? "audio" : "data");
  }
  s += "fault=" + d.fault + "\n";
  s += format("faultPercent=%d\n", d.faultPercent);
  return writeFileAtomic(d.dir + "/state", s);
}

// Starts from a default Drive, so a missing key keeps its default and an unknown key is skipped.
// If the file cannot be read, `d` stays untouched.
bool loadDrive(const std::string& dir, Drive& d) {
  std::string text;
  if (!readFile(dir + "/state", text)) return false;
  d = Drive();
  d.dir = dir;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    // A last line without a line break ends at the end of the text; `pos` then passes the size and
    // the loop stops.
    if (nl == std::string::npos) nl = text.size();
    std::string line = text.substr(pos, nl - pos);
    pos = nl + 1;
    // Only the first '=' separates, so a value may contain more of them.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    long long n = 0;
    // A number that is malformed or does not fit an int counts as 0 instead of being cut to some
    // other value.
    bool isNumber = parseLong(value, n) && n >= INT_MIN && n <= INT_MAX;
    int iv = isNumber ? static_cast<int>(n) : 0;
    if (key == "number")
      d.number = iv;
    else if (key == "address")
      d.address = value;
    else if (key == "vendor")
      d.vendor = value;
    else if (key == "model")
      d.model = value;
    else if (key == "revision")
      d.revision = value;
    else if (key == "writes")
      d.writes = splitWords(value);
    else if (key == "reads") {
      // "CD" does not occur within "DVD", so plain substring tests tell the two apart.
      d.readsCd = value.find("CD") != std::string::npos;
      d.readsDvd = value.find("DVD") != std::string::npos;
    } else if (key == "cdWriteSpeed")
      d.cdWriteSpeed = iv;
    else if (key == "dvdWriteSpeed")
      d.dvdWriteSpeed = iv;
    else if (key == "cdReadSpeed")
      d.cdReadSpeed = iv;
    else if (key == "dvdReadSpeed")
      d.dvdReadSpeed = iv;
    else if (key == "tray")
      d.trayOpen = value == "open";
    else if (key == "autoload")
      d.autoload = value == "on";
    else if (key == "medium")
      d.medium.type = (value == "none") ? "" : value;
    else if (key == "closed")
      d.medium.closed = iv != 0;
    else if (key == "track") {
      Track t;
      char mode[16] = "";
      // A track line counts only with all five fields and no negative position or size; otherwise
      // it is dropped. The limit of 15 characters leaves room for the terminator in `mode`.
      if (sscanf(value.c_str(), "%d %ld %ld %lld %15s", &t.session, &t.start, &t.sectors, &t.bytes,
                 mode) == 5 &&
          t.start >= 0 && t.sectors >= 0 && t.bytes >= 0) {
        t.audio = std::string(mode) == "audio";
        d.medium.tracks.push_back(t);
      }
    } else if (key == "fault")
      d.fault = value;
    else if (key == "faultPercent")
      d.faultPercent = iv;
  }
  // The address marks a usable drive: an empty or foreign file without one is refused.
  return !d.address.empty();
}

// A variable that is set but empty counts as unset. The last resort carries the user id, so
// different users get different directories.
std::string Simulator::stateDir() {
  const char* dir = getenv("DRIVESIM_DIR");
  if (dir != nullptr && *dir != '\0') return dir;
  const char* home = getenv("HOME");
  if (home != nullptr && *home != '\0') return std::string(home) + "/.drivesim";
  return format("/tmp/drivesim-%d", static_cast<int>(getuid()));
}

std::string Simulator::driveDir(int number) const {
  return format("%s/drive%d", dir_.c_str(), number);
}

bool Simulator::setUp(std::string& error) {
  dir_ = stateDir();
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  if (!makeDirs(dir_)) {
    error = "cannot create the state directory " + dir_;
    return false;
  }
  {
    // When two tools start at once in a new directory, the second waits here and then finds the
    // drives made by the first. The block ends the lock before the drives are read.
    FileLock lock(dir_ + "/.lock");
    if (!lock.locked()) {
      error = "cannot lock the state directory " + dir_;
      return false;
    }
    // The state of drive 0 stands for the whole set: if it exists, nothing is created, even when a
    // higher number is missing.
    if (!exists(driveDir(0) + "/state") && !createStandardDrives(error)) return false;
  }
  drives_.clear();
  // Stops at the first number that does not load, so directories 0, 1 and 3 give two drives. This
  // keeps each drive's number equal to its index in drives_, which busOrder needs.
  for (int n = 0;; ++n) {
    Drive d;
    if (!loadDrive(driveDir(n), d)) break;
    // The directory decides the number, whatever the state file says.
    d.number = n;
    drives_.push_back(d);
  }
  count_ = static_cast<int>(drives_.size());
  if (count_ == 0) {
    error = "no drive in " + dir_;
    return false;
  }
  return true;
}

bool Simulator::createStandardDrives(std::string& error) {
  struct Spec {
    const char* address;
    const char* model;
    std::vector<std::string> writes;
    bool readsDvd;
    int cdWrite, dvdWrite, cdRead, dvdRead;
  };
  const Spec specs[] = {
      {"0,0,0", "CDRW-8432", {"CD-R", "CD-RW"}, false, 24, 0, 40, 0},
      {"0,1,0",
       "DVDRW-1680",
       {"CD-R", "CD-RW", "DVD-R", "DVD-RW", "DVD+R", "DVD+RW"},
       true,
       24,
       16,
       40,
       16},
      {"1,0,0", "DVDROM-16", {}, true, 0, 0, 48, 16},
  };
  int n = 0;
  for (const Spec& s : specs) {
    Drive d;
    d.number = n;
    d.dir = driveDir(n);
    d.address = s.address;
    d.vendor = "VIRTUAL";
    d.model = s.model;
    d.revision = "1.0";
    d.writes = s.writes;
    d.readsCd = true;
    d.readsDvd = s.readsDvd;
    d.cdWriteSpeed = s.cdWrite;
    d.dvdWriteSpeed = s.dvdWrite;
    d.cdReadSpeed = s.cdRead;
    d.dvdReadSpeed = s.dvdRead;
    d.autoload = true;
    if (!makeDirs(d.dir)) {
      error = "cannot create " + d.dir;
      return false;
    }
    // symlink fails on an existing name, so a leftover link has to go first. The link target is
    // relative and therefore survives a move of the state directory.
    unlink(d.devicePath().c_str());
    if (symlink("medium.img", d.devicePath().c_str()) != 0) {
      error = "cannot create " + d.devicePath();
      return false;
    }
    if (d.writesAnything()) {
      insertBlank(d);
    } else if (!buildReaderDisc(d, error)) {
      return false;
    }
    // Saved last, so that in a fresh directory a drive cannot be loaded before its link and medium
    // have been set up.
    if (!saveDrive(d)) {
      error = "cannot write " + d.dir + "/state";
      return false;
    }
    ++n;
  }
  return true;
}

bool Simulator::buildReaderDisc(Drive& reader, std::string& error) {
  std::vector<std::pair<std::string, std::string>> files = {
      {"README.TXT", "This disc was made by the drive simulator for copy tests.\n"},
      {"HELLO.TXT", "Hello from the virtual reader.\n"},
      {"NUMBERS.DAT", std::string()},
  };
  // Each line has 8 bytes, so the file holds 320000 bytes with predictable contents at each
  // offset.
  for (int i = 0; i < 40000; ++i) files[2].second += format("%07d\n", i);
  std::string image;
  std::string tree = dir_ + "/.reader-tree";
  bool built = false;
  if (makeDirs(tree)) {
    bool written = true;
    for (const auto& f : files) {
      written = written && writeFileAtomic(tree + "/" + f.first, f.second);
    }
    if (written) {
      // A missing mkisofs shows up as status 128 from runProgram, and the size test also rejects a
      // run that left no image or an empty one. Both lead to the built-in writer below.
      int rc = runProgram({"mkisofs", "-quiet", "-r", "-J", "-V", "DRIVESIM", "-p", "drivesim",
                           "-o", reader.imagePath(), tree});
      built = rc == 0 && fileSize(reader.imagePath()) > 0;
    }
    for (const auto& f : files) unlink((tree + "/" + f.first).c_str());
    rmdir(tree.c_str());
  }
  if (!built) {
    // Without a usable mkisofs the simulator writes a plain ISO 9660 image itself.
    if (!writeFileAtomic(reader.imagePath(), buildSimpleIso("DRIVESIM", "drivesim", files))) {
      error = "cannot write " + reader.imagePath();
      return false;
    }
  }
  long long size = fileSize(reader.imagePath());
  reader.medium = Medium();
  reader.medium.type = "CD-R";
  reader.medium.closed = true;
  Track t;
  t.bytes = size;
  // Rounds up to whole sectors: 5000 bytes take (5000 + 2047) / 2048 = 3.
  t.sectors = static_cast<long>((size + kSectorSize - 1) / kSectorSize);
  reader.medium.tracks.push_back(t);
  return true;
}

std::vector<int> Simulator::busOrder() const {
  std::vector<int> order;
  for (const Drive& d : drives_) order.push_back(d.number);
  // Indexing drives_ by drive number works because setUp made number and index the same.
  std::sort(order.begin(), order.end(), [this](int a, int b) {
    const Drive& x = drives_[a];
    const Drive& y = drives_[b];
    if (x.bus() != y.bus()) return x.bus() < y.bus();
    if (x.target() != y.target()) return x.target() < y.target();
    return x.lun() < y.lun();
  });
  return order;
}

int Simulator::resolve(const std::string& nameIn) const {
  std::string name = trim(nameIn);
  if (name.empty()) return -1;
  // Transport prefixes such as "ATA:" or "ATAPI:" select nothing here.
  size_t colon = name.find(':');
  // A path is spared, since a colon may be part of a file name; "ATA:1,0,0" becomes "1,0,0".
  if (colon != std::string::npos && name[0] != '/') name = name.substr(colon + 1);
  if (!name.empty() && name[0] != '/') {
    int b = 0, t = 0, l = 0;
    char extra = 0;
    // The final %c catches text after a full address: "0,1,0x" yields 4 and is not taken as an
    // address.
    int n = sscanf(name.c_str(), "%d,%d,%d%c", &b, &t, &l, &extra);
    if (n == 2) {
      // "target,lun" means bus 0.
      l = t;
      // The values move from the back so that none is overwritten too early: "1,0" ends as bus 0,
      // target 1, lun 0.
      t = b;
      b = 0;
    }
    if (n == 2 || n == 3) {
      for (const Drive& d : drives_) {
        if (d.bus() == b && d.target() == t && d.lun() == l) return d.number;
      }
      return -1;
    }
    long long number = 0;
    // A plain number is the drive number itself, whereas the N of /dev/srN counts in bus order.
    if (parseLong(name, number) && number >= 0 && number < count_) return static_cast<int>(number);
    return -1;
  }
  for (const char* prefix : {"/dev/scd", "/dev/sr"}) {
    std::string p = prefix;
    long long n = 0;
    if (startsWith(name, p) && parseLong(name.substr(p.size()), n) && n >= 0) {
      std::vector<int> order = busOrder();
      return n < static_cast<long long>(order.size()) ? order[static_cast<size_t>(n)] : -1;
    }
  }
  // Since "device" links to the image, the resolved comparison accepts the path of medium.img as
  // well as any link leading to it.
  std::string wanted = canonical(name);
  for (const Drive& d : drives_) {
    if (name == d.devicePath() || wanted == canonical(d.devicePath()) || name == d.dir ||
        wanted == canonical(d.dir)) {
      return d.number;
    }
  }
  return -1;
}

bool Simulator::peek(int number, Drive& drive) const {
  if (number < 0 || number >= count_) return false;
  return loadDrive(driveDir(number), drive);
}

// The lock comes before the load, so no other handle can change the state between this read and a
// later save. The constructor waits while another handle holds the drive. After an early return
// ok_ stays false, and save and settle do nothing.
DriveHandle::DriveHandle(const Simulator& sim, int number) {
  if (number < 0 || number >= sim.driveCount()) return;
  std::string dir = sim.driveDir(number);
  lock_ = std::make_unique<FileLock>(dir + "/lock");
  if (!lock_->locked()) return;
  ok_ = loadDrive(dir, drive_);
  drive_.number = number;
}

bool DriveHandle::save() { return ok_ && saveDrive(drive_); }

// The tray comes first: a writer's new blank medium can then be filled by the "written" fault in
// the same call, and one save covers both changes.
void DriveHandle::settle() {
  if (!ok_) return;
  bool changed = false;
  if (drive_.trayOpen && drive_.autoload) {
    if (drive_.writesAnything()) {
      insertBlank(drive_);
    } else {
      drive_.trayOpen = false;
    }
    changed = true;
  }
  if (drive_.fault == "written" && drive_.medium.present() && drive_.medium.blank()) {
    fillAsWritten(drive_);
    changed = true;
  }
  if (changed) save();
}

}  // namespace drivesim
