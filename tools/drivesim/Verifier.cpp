// Ziruruzuv-dummy: the verifier run against a simulated disc. It reads the preparer of a
// session's volume descriptor, or compares the disc with its source (a directory against the
// files of the disc's file system, an image file or another disc byte for byte), printing
// progress lines, one "error:" line per difference, and exiting 0 only when all matched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "Iso9660.h"
#include "Tools.h"

namespace drivesim {

namespace {

constexpr int kMaxErrorLines = 100;

class Comparison {
 public:
  explicit Comparison(int maxSpeed) : maxSpeed_(maxSpeed), start_(wallClock()) {}

  void error(const std::string& what) {
    ++errors_;
    if (errors_ <= kMaxErrorLines) {
      out("error: " + what + "\n");
    } else if (errors_ == kMaxErrorLines + 1) {
      out("error: more differences follow; only the first ones are listed\n");
    }
  }
  // Counts compared bytes; prints a line for every megabyte and paces the reading.
  void compared(long long bytes) {
    done_ += bytes;
    if (maxSpeed_ > 0) paceTransfer(bytes, maxSpeed_ * kCdBytesPerSecond);
    long long mb = done_ / (1024 * 1024);
    if (mb != lastMb_) {
      double seconds = std::max(0.001, wallClock() - start_);
      out(format("%lld MB, %d KB/s\n", mb, static_cast<int>(done_ / 1024 / seconds)));
      lastMb_ = mb;
    }
  }
  int errors() const { return errors_; }

 private:
  int maxSpeed_;
  double start_;
  long long done_ = 0;
  long long lastMb_ = 0;
  int errors_ = 0;
};

// Compares `length` bytes of two descriptors; one error for each run of differing sectors, so a
// damaged stretch does not flood the output.
bool compareRange(int a, long long aOffset, int b, long long bOffset, long long length,
                  const std::string& what, Comparison& c) {
  std::vector<char> x(1024 * 1024), y(1024 * 1024);
  bool same = true, inRun = false;
  for (long long pos = 0; pos < length;) {
    size_t n =
        static_cast<size_t>(std::min<long long>(static_cast<long long>(x.size()), length - pos));
    if (!readAt(a, aOffset + pos, x.data(), n) || !readAt(b, bOffset + pos, y.data(), n)) {
      c.error("cannot read " + what);
      return false;
    }
    for (size_t s = 0; s < n; s += kSectorSize) {
      size_t len = std::min<size_t>(kSectorSize, n - s);
      if (memcmp(x.data() + s, y.data() + s, len) == 0) {
        inRun = false;
        continue;
      }
      same = false;
      if (inRun) continue;
      inRun = true;
      size_t i = s;
      while (x[i] == y[i]) ++i;
      c.error(format("%s differs at byte %lld", what.c_str(), pos + static_cast<long long>(i)));
    }
    c.compared(static_cast<long long>(n));
    pos += static_cast<long long>(n);
  }
  return same;
}

void listTree(const std::string& root, const std::string& relative, int depth,
              std::vector<std::pair<std::string, bool>>& entries) {
  if (depth > 64) return;
  std::string path = relative.empty() ? root : root + "/" + relative;
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (struct dirent* e = readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    std::string rel = relative.empty() ? name : relative + "/" + name;
    struct stat st;
    if (lstat((root + "/" + rel).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      entries.push_back({rel, true});
      listTree(root, rel, depth + 1, entries);
    } else if (S_ISREG(st.st_mode)) {
      entries.push_back({rel, false});
    }
  }
}

int compareTree(const std::string& tree, int disc, long long sessionStart, Comparison& c) {
  IsoVolume volume;
  std::string error;
  std::vector<IsoEntry> entries;
  if (!volume.open(disc, sessionStart, error) || !volume.list(entries, error)) {
    c.error(error);
    return 1;
  }
  std::map<std::string, IsoEntry> onDisc;
  for (const IsoEntry& e : entries) onDisc[e.path] = e;
  std::vector<std::pair<std::string, bool>> source;
  listTree(tree, "", 0, source);
  for (const auto& [path, directory] : source) {
    auto it = onDisc.find(path);
    if (it == onDisc.end()) {
      c.error((directory ? "missing directory " : "missing file ") + path);
      continue;
    }
    const IsoEntry& e = it->second;
    if (directory != e.directory) {
      c.error(path + (directory ? " is a file on the disc" : " is a directory on the disc"));
      continue;
    }
    if (directory) continue;
    int fd = open((tree + "/" + path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      c.error("cannot read " + path);
      continue;
    }
    long long size = descriptorSize(fd);
    if (size != e.size) {
      c.error(format("size of %s differs (%lld on the disc, %lld in the source)", path.c_str(),
                     e.size, size));
    } else {
      compareRange(disc, e.extent * kSectorSize, fd, 0, size, path, c);
    }
    close(fd);
  }
  return c.errors() == 0 ? 0 : 1;
}

// Finds the image of a simulated drive and where its last session starts; false when the
// name is no drive. `ready` tells whether there is a disc to read.
bool driveImage(const Simulator& sim, const std::string& name, std::string& image,
                long long& sessionStart, long long& used, bool& ready) {
  int number = sim.resolve(name);
  if (number < 0) return false;
  Drive d;
  if (!sim.peek(number, d)) return false;
  ready = d.mediumReady() && !(d.missing()) && !d.medium.blank();
  image = d.imagePath();
  sessionStart = d.medium.lastSessionStart();
  used = d.medium.usedEnd() * kSectorSize;
  return true;
}

int usage() {
  err("usage: Ziruruzuv [maxSpeed=N] <source> <device>\n"
      "       Ziruruzuv -readISOHeader <sector> <device>\n");
  return 2;
}

}  // namespace

int verifierMain(const Args& argsIn) {
  Args args = argsIn;
  int maxSpeed = 0;
  if (!args.empty() && startsWith(args[0], "maxSpeed=")) {
    long long n = 0;
    if (!parseLong(args[0].substr(9), n) || n < 0 || n > 1000) return usage();
    maxSpeed = static_cast<int>(n);
    args.erase(args.begin());
  }
  bool header = !args.empty() && args[0] == "-readISOHeader";
  if (header ? args.size() != 3 : args.size() != 2) return usage();
  Simulator sim;
  if (!openSimulator(sim, "Ziruruzuv")) return 1;
  std::string device = args.back();
  std::string image = device;
  long long sessionStart = 0, used = -1;
  bool ready = true;
  if (!driveImage(sim, device, image, sessionStart, used, ready)) {
    used = fileSize(device);
    if (used < 0) {
      out("error: cannot open " + device + "\n");
      return 1;
    }
  }
  if (!ready) {
    out("No medium found\n");
    return 1;
  }
  int disc = open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (disc < 0) {
    out("No medium found\n");
    return 1;
  }
  int rc = 1;
  if (header) {
    long long sector = 0;
    if (!parseLong(args[1], sector) || sector < 0) {
      close(disc);
      return usage();
    }
    IsoVolume volume;
    std::string error;
    if (volume.open(disc, sector, error)) {
      out("preparer ID = " + volume.preparer() + "\n");
      out("volume ID = " + volume.volumeId() + "\n");
      rc = 0;
    } else {
      out("error: " + error + "\n");
    }
    close(disc);
    return rc;
  }
  Comparison c(maxSpeed);
  const std::string& source = args[0];
  std::string sourceImage;
  long long sourceStart = 0, sourceUsed = -1;
  bool sourceReady = true;
  if (driveImage(sim, source, sourceImage, sourceStart, sourceUsed, sourceReady)) {
    if (!sourceReady) {
      out("No medium found\n");
      close(disc);
      return 1;
    }
    // A copy holds the source's file system from its first sector on.
    long long length = isoVolumeSectors(sourceImage) * kSectorSize;
    if (length <= 0) length = sourceUsed;
    int src = open(sourceImage.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
      c.error("cannot read " + source);
    } else {
      if (used >= 0 && used < length) {
        c.error(format("the disc holds %lld bytes, the source %lld", used, length));
      }
      compareRange(src, 0, disc, 0, length, "sector data", c);
      close(src);
    }
  } else if (isDirectory(source)) {
    compareTree(source, disc, sessionStart, c);
  } else {
    int src = open(source.c_str(), O_RDONLY | O_CLOEXEC);
    if (src < 0) {
      c.error("cannot read " + source);
    } else {
      long long length = std::max(0LL, descriptorSize(src));
      long long offset = sessionStart * kSectorSize;
      if (used >= 0 && used - offset < length) {
        c.error(format("the disc holds %lld bytes of the session, the image %lld",
                       std::max(0LL, used - offset), length));
      }
      compareRange(src, 0, disc, offset, length, "image", c);
      close(src);
    }
  }
  close(disc);
  if (c.errors() == 0) out("verify OK\n");
  return c.errors() == 0 ? 0 : 1;
}

}  // namespace drivesim
