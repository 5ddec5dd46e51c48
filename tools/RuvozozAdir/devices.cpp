// Device jobs of the privileged helper. A device is accepted only when it is, at the moment it is
// changed, a block device of a CD/DVD drive: the path is opened once, with the caller's rights,
// and the owner and mode are changed through that descriptor, so a path swapped in between cannot
// redirect the change to another file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "RuvozozAdir.h"
#include "core/UniqueFd.h"

namespace vz::rootgate {
namespace {

constexpr unsigned kScsiCdromMajor = 11;

int refuse(const std::string& message) {
  std::fprintf(stderr, "RuvozozAdir: %s\n", message.c_str());
  return kRefused;
}

std::string firstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// SCSI (and SATA/ATAPI) CD/DVD drives have their own major number; other drivers tell through
// sysfs: SCSI peripheral type 5 is a CD/DVD device, and old IDE drives report their media.
bool isOpticalDrive(dev_t rdev, const Settings& settings) {
  if (major(rdev) == kScsiCdromMajor) return true;
  std::string device = settings.sysfs + "/dev/block/" + std::to_string(major(rdev)) + ":" +
                       std::to_string(minor(rdev)) + "/device/";
  return firstLine(device + "type") == "5" || firstLine(device + "media") == "cdrom";
}

bool parseUid(const std::string& text, uid_t& uid) {
  if (text.empty() || text.size() > 10) return false;
  unsigned long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  if (value >= 0xffffffffULL) return false;
  uid = static_cast<uid_t>(value);
  return true;
}

}  // namespace

int prepareDevice(const std::string& devArg, const std::string& uidArg, const Settings& settings) {
  uid_t uid;
  if (!parseUid(uidArg, uid)) return refuse("invalid uid " + uidArg);
  if (uid != getuid()) {
    return refuse("uid " + uidArg +
                  " is not the caller's; a device is prepared only for its caller");
  }
  if (devArg.empty() || devArg[0] != '/') return refuse("the device must be an absolute path");
  // The path is looked up with the caller's rights, so that of a directory the caller may not
  // search nothing is told, not even which names exist there. Drive names are often links
  // (/dev/cdrom); the node they lead to is held from here on.
  UniqueFd node;
  {
    uid_t effective = geteuid();
    if (seteuid(getuid()) != 0)
      return refuse(std::string("cannot take the caller's rights: ") + std::strerror(errno));
    node.reset(open(devArg.c_str(), O_PATH | O_CLOEXEC));
    int error = errno;
    if (seteuid(effective) != 0) return refuse("cannot take the rights back");
    if (!node) return refuse(devArg + ": " + std::strerror(error));
  }
  char resolved[PATH_MAX];
  std::string self = "/proc/self/fd/" + std::to_string(node.get());
  ssize_t length = readlink(self.c_str(), resolved, sizeof resolved - 1);
  if (length < 0) return refuse(devArg + ": " + std::strerror(errno));
  resolved[length] = '\0';
  struct stat st;
  if (fstat(node.get(), &st) != 0) return refuse(devArg + ": " + std::strerror(errno));
  if (!S_ISBLK(st.st_mode)) return refuse(devArg + " is not a block device");
  if (!isOpticalDrive(st.st_rdev, settings)) return refuse(devArg + " is not a CD/DVD drive");

  if (fchownat(node.get(), "", uid, static_cast<gid_t>(-1), AT_EMPTY_PATH) != 0) {
    return refuse("cannot change the owner of " + devArg + ": " + std::strerror(errno));
  }
  // A descriptor opened with O_PATH cannot be given to fchmod; its /proc link reaches the same
  // inode without looking the path up again.
  mode_t mode = (st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) | S_IRUSR | S_IWUSR;
  if (chmod(self.c_str(), mode) != 0) {
    return refuse("cannot change the mode of " + devArg + ": " + std::strerror(errno));
  }
  std::printf("%s: owner uid %u, mode %o\n", resolved, static_cast<unsigned>(uid),
              static_cast<unsigned>(mode));
  return kDone;
}

int rescanScsi(const Settings& settings) {
  std::string dir = settings.sysfs + "/class/scsi_host";
  DIR* d = opendir(dir.c_str());
  if (!d) return refuse("cannot read " + dir + ": " + std::strerror(errno));
  int scanned = 0, failed = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name.size() <= 4 || name.compare(0, 4, "host") != 0 ||
        name.find_first_not_of("0123456789", 4) != std::string::npos) {
      continue;
    }
    std::string scan = dir + "/" + name + "/scan";
    UniqueFd fd(open(scan.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
    // Wildcards for channel, target and lun: the whole bus of that host.
    static const char kAll[] = "- - -\n";
    if (fd && write(fd.get(), kAll, sizeof kAll - 1) == static_cast<ssize_t>(sizeof kAll - 1)) {
      ++scanned;
    } else {
      std::fprintf(stderr, "RuvozozAdir: cannot scan %s: %s\n", name.c_str(), std::strerror(errno));
      ++failed;
    }
  }
  closedir(d);
  std::printf("rescanned %d SCSI hosts\n", scanned);
  return failed == 0 ? kDone : kRefused;
}

}  // namespace vz::rootgate
