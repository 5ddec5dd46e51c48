// How the verifier works: a disc is read through the block device (or an image file given in its
// place), in sectors of 2048 bytes. Against a directory, the ISO 9660 file system of the disc's
// last session is walked (DiscFiles.h), preferring Rock Ridge names, then Joliet, then the plain
// ISO names, and every file of the source tree must be on the disc with the same bytes. Against an
// image file or another drive the sectors are compared directly. Differences are reported, never
// fixed, and the run goes on after one so the user sees all of them.
#include "verify.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <strings.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "DiscFiles.h"
#include "IsoBytes.h"
#include "core/UniqueFd.h"

namespace vz::verify {
namespace {

// A badly damaged disc would otherwise flood the client with one line per sector.
constexpr int kMaxErrorLines = 1000;

std::string printf1(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string printf1(const char* fmt, ...) {
  va_list args, again;
  va_start(args, fmt);
  va_copy(again, args);
  int length = vsnprintf(nullptr, 0, fmt, args);
  va_end(args);
  std::string text(length > 0 ? length : 0, '\0');
  vsnprintf(text.data(), text.size() + 1, fmt, again);
  va_end(again);
  return text;
}

bool parseNumber(const std::string& text, int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

// Collects error lines and progress for one run.
class Reporter {
 public:
  explicit Reporter(const LineSink& out) : out_(out) {}

  void error(const std::string& what) {
    ++errors_;
    if (errors_ <= kMaxErrorLines) {
      out_("error: " + printable(what));
    } else if (errors_ == kMaxErrorLines + 1) {
      out_("error: more differences, not listed");
    }
  }
  void line(const std::string& text) { out_(text); }

  void setTotal(uint64_t bytes) { total_ = bytes; }
  // Prints "<MB> MB, <percent of the whole>" whenever another whole MB has been compared.
  void advance(uint64_t bytes) {
    done_ += bytes;
    uint64_t mb = done_ >> 20;
    if (mb > lastMb_) {
      lastMb_ = mb;
      int percent =
          total_ > 0 ? static_cast<int>(std::min<uint64_t>(done_ * 100 / total_, 100)) : 0;
      out_(printf1("%d MB, %d", static_cast<int>(mb), percent));
    }
  }
  int status() const { return errors_ > 0 ? kDifferent : kMatch; }

 private:
  const LineSink& out_;
  int errors_ = 0;
  uint64_t total_ = 0, done_ = 0, lastMb_ = 0;
};

// Opens the disc side. An empty drive is not a difference: the caller treats it as "nothing to
// verify", so it gets its own line and status.
int openDisc(const std::string& device, const Options& options, Reporter& report, UniqueFd& fd) {
  fd.reset(open(device.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOMEDIUM) {
      report.line("No medium found");
      return kNoMedium;
    }
    report.error("cannot open " + device + ": " + strerror(errno));
    return kDifferent;
  }
  struct stat st;
  if (options.maxSpeed > 0 && fstat(fd.get(), &st) == 0 && S_ISBLK(st.st_mode)) {
    // Slower reading is kinder to fresh discs; a drive that cannot change speed reads anyway.
    ioctl(fd.get(), CDROM_SELECT_SPEED, options.maxSpeed);
  }
  return kMatch;
}

// Start sector of the default El Torito boot image, -1 when the disc is not bootable. With
// "-boot-info-table" mkisofs writes a table into bytes 8 to 63 of that image, so those bytes
// differ from the file in the tree by design.
int64_t bootImageSector(int fd, int64_t sessionStart) {
  unsigned char sector[kSector];
  if (readSectors(fd, sessionStart + 17, 1, sector) != kSector) return -1;
  // A boot record whose system identifier names El Torito; the catalog checks below confirm it.
  if (sector[0] != 0 || memcmp(sector + 1, "CD001", 5) != 0 ||
      memcmp(sector + 7, "EL TORITO ", 10) != 0) {
    return -1;
  }
  int64_t catalog = le32(sector + 71);
  if (readSectors(fd, catalog, 1, sector) != kSector) return -1;
  if (sector[0] != 1 || sector[32] != 0x88) return -1;
  return le32(sector + 40);
}

// Compares size bytes of the source with the disc from sector discStart on; sector numbers in the
// lines count from the start of the source.
int compareBytes(int sourceFd, int64_t size, int discFd, int64_t discStart, const Options& options,
                 Reporter& report) {
  const int64_t chunk = std::max<int64_t>(options.chunkSectors, 1);
  std::vector<unsigned char> want(chunk * kSector), got(chunk * kSector);
  const int64_t sectors = (size + kSector - 1) / kSector;
  report.setTotal(size);
  int64_t runStart = -1;  // first sector of the current run of differing sectors
  auto endRun = [&](int64_t end) {
    if (runStart < 0) return;
    if (end - runStart == 1) {
      report.error(printf1("sector %lld differs", static_cast<long long>(runStart)));
    } else {
      report.error(printf1("sectors %lld-%lld differ", static_cast<long long>(runStart),
                           static_cast<long long>(end - 1)));
    }
    runStart = -1;
  };
  for (int64_t lba = 0; lba < sectors; lba += chunk) {
    int64_t count = std::min(chunk, sectors - lba);
    int64_t bytes = std::min(count * kSector, size - lba * kSector);
    int64_t n = readSectors(sourceFd, lba, count, want.data());
    if (n < bytes) {
      endRun(lba);
      report.error(printf1("cannot read the source at sector %lld", static_cast<long long>(lba)));
      return report.status();
    }
    int64_t m = readSectors(discFd, discStart + lba, count, got.data());
    if (m < 0) {
      endRun(lba);
      report.error(
          printf1("read error at sector %lld: %s", static_cast<long long>(lba), strerror(errno)));
      report.advance(bytes);
      continue;
    }
    if (m < bytes) {
      endRun(lba);
      report.error(printf1("the medium ends at sector %lld, the source has %lld sectors",
                           static_cast<long long>(lba + m / kSector),
                           static_cast<long long>(sectors)));
      return report.status();
    }
    for (int64_t i = 0; i < count; ++i) {
      int64_t len = std::min(kSector, bytes - i * kSector);
      bool same = memcmp(want.data() + i * kSector, got.data() + i * kSector, len) == 0;
      if (!same && runStart < 0) runStart = lba + i;
      if (same) endRun(lba + i);
    }
    report.advance(bytes);
  }
  endRun(sectors);
  return report.status();
}

// Walks the source tree and the file system on the disc side by side.
class TreeComparer {
 public:
  TreeComparer(DiscFiles& disc, int fd, int64_t bootSector, Reporter& report)
      : disc_(disc), fd_(fd), bootSector_(bootSector), report_(report) {}

  void compareDir(const std::string& local, const DiscEntry& dir, const std::string& rel);
  static uint64_t treeBytes(const std::string& dir);

 private:
  void compareFile(const std::string& local, const DiscEntry& entry, const std::string& rel);

  DiscFiles& disc_;
  int fd_;
  int64_t bootSector_;
  Reporter& report_;
};

// Whether a plain ISO 9660 name (as translated: lower case, no version) can stand for the name
// in the tree: the image maker replaces what ISO does not allow by "_" and may shorten the base
// and the extension.
bool isoNameFits(const std::string& isoName, const std::string& name) {
  auto split = [](const std::string& text, bool mangle) {
    size_t dot = text.rfind('.');
    std::string base = text.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : text.substr(dot + 1);
    if (mangle) {
      for (std::string* part : {&base, &ext}) {
        for (char& c : *part) {
          c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
          if (!isalnum(static_cast<unsigned char>(c))) c = '_';
        }
      }
    }
    return std::pair(base, ext);
  };
  auto [isoBase, isoExt] = split(isoName, false);
  auto [base, ext] = split(name, true);
  return !isoBase.empty() && base.rfind(isoBase, 0) == 0 && ext.rfind(isoExt, 0) == 0 &&
         (isoExt.empty() == ext.empty());
}

// Whether a Joliet name can be the name in the tree shortened to Joliet's 64 characters.
bool jolietNameFits(const std::string& jolietName, const std::string& name) {
  size_t characters = 0;
  for (char c : jolietName) characters += (static_cast<unsigned char>(c) & 0xc0) != 0x80;
  return characters >= 64 && name.size() > jolietName.size() && name.rfind(jolietName, 0) == 0;
}

uint64_t TreeComparer::treeBytes(const std::string& dir) {
  uint64_t total = 0;
  DIR* d = opendir(dir.c_str());
  if (!d) return 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string path = dir + "/" + name;
    struct stat st;
    if (stat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) total += treeBytes(path);
    if (S_ISREG(st.st_mode)) total += st.st_size;
  }
  closedir(d);
  return total;
}

void TreeComparer::compareDir(const std::string& local, const DiscEntry& dir,
                              const std::string& rel) {
  std::vector<DiscEntry> onDisc;
  if (!disc_.list(dir, onDisc)) {
    report_.error("cannot read the directory /" + rel + " on the medium");
    return;
  }
  std::vector<std::string> names;
  if (DIR* d = opendir(local.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    closedir(d);
  } else {
    report_.error("cannot read the source directory " + local + ": " + strerror(errno));
    return;
  }
  std::sort(names.begin(), names.end());

  for (const std::string& name : names) {
    std::string path = local + "/" + name;
    std::string relName = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    // The image is made with links followed, so a link stands for what it points to; one that
    // points nowhere cannot be on the disc.
    if (stat(path.c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) continue;

    auto found = std::find_if(onDisc.begin(), onDisc.end(),
                              [&](const DiscEntry& entry) { return entry.name == name; });
    if (found == onDisc.end()) {
      // Joliet keeps the case, plain ISO 9660 names are in capitals and may be shortened.
      found = std::find_if(onDisc.begin(), onDisc.end(), [&](const DiscEntry& entry) {
        return !entry.isoName && strcasecmp(entry.name.c_str(), name.c_str()) == 0;
      });
    }
    if (found == onDisc.end()) {
      found = std::find_if(onDisc.begin(), onDisc.end(), [&](const DiscEntry& entry) {
        return (entry.isoName && isoNameFits(entry.name, name)) ||
               (entry.joliet && jolietNameFits(entry.name, name));
      });
    }
    if (found == onDisc.end()) {
      report_.error(relName + " is missing on the medium");
      if (S_ISREG(st.st_mode)) report_.advance(st.st_size);
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (!found->directory) {
        report_.error(relName + " is not a directory on the medium");
        continue;
      }
      compareDir(path, *found, relName);
    } else {
      if (found->directory) {
        report_.error(relName + " is not a file on the medium");
        report_.advance(st.st_size);
        continue;
      }
      compareFile(path, *found, relName);
    }
  }
}

void TreeComparer::compareFile(const std::string& local, const DiscEntry& entry,
                               const std::string& rel) {
  UniqueFd fd(open(local.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0) {
    report_.error("cannot read the source file " + rel + ": " + strerror(errno));
    return;
  }
  const uint64_t size = st.st_size;
  if (size != entry.size) {
    report_.error(printf1("%s has %llu bytes on the medium, %llu in the source", rel.c_str(),
                          static_cast<unsigned long long>(entry.size),
                          static_cast<unsigned long long>(size)));
    report_.advance(size);
    return;
  }
  constexpr int64_t kChunk = 32;
  std::vector<unsigned char> want(kChunk * kSector), got(kChunk * kSector);
  uint64_t offset = 0;
  bool differs = false;
  while (offset < size) {
    int64_t bytes = std::min<uint64_t>(kChunk * kSector, size - offset);
    int64_t sectors = (bytes + kSector - 1) / kSector;
    ssize_t n = 0;
    while (n < bytes) {
      ssize_t r = read(fd.get(), want.data() + n, bytes - n);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      n += r;
    }
    if (n < bytes) {
      report_.error("cannot read the source file " + rel);
      report_.advance(size - offset);
      return;
    }
    int64_t sector = entry.sector + static_cast<int64_t>(offset / kSector);
    if (readSectors(fd_, sector, sectors, got.data()) < bytes) {
      report_.error(printf1("%s cannot be read on the medium at byte %llu", rel.c_str(),
                            static_cast<unsigned long long>(offset)));
      report_.advance(size - offset);
      return;
    }
    if (offset == 0 && entry.sector == bootSector_ && bytes >= 64) {
      memcpy(got.data() + 8, want.data() + 8, 56);
    }
    if (!differs && memcmp(want.data(), got.data(), bytes) != 0) {
      int64_t at =
          std::mismatch(want.begin(), want.begin() + bytes, got.begin()).first - want.begin();
      report_.error(printf1("%s differs at byte %llu", rel.c_str(),
                            static_cast<unsigned long long>(offset + at)));
      differs = true;
    }
    offset += bytes;
    report_.advance(bytes);
  }
}

int compareTree(const std::string& source, const std::string& device, int discFd,
                Reporter& report) {
  // A multi-session disc holds the whole tree in its newest session.
  int64_t session = lastSessionStart(discFd);
  std::unique_ptr<DiscFiles> files = openDiscFiles(discFd, session);
  if (!files) {
    report.error("no ISO 9660 file system on " + device);
    return report.status();
  }
  report.setTotal(TreeComparer::treeBytes(source));
  TreeComparer comparer(*files, discFd, bootImageSector(discFd, session), report);
  comparer.compareDir(source, files->root(), "");
  return report.status();
}

}  // namespace

int readISOHeader(int64_t sessionStart, const std::string& device, const LineSink& out) {
  Reporter report(out);
  UniqueFd fd;
  if (int rc = openDisc(device, Options{}, report, fd); rc != kMatch) return rc;
  std::string preparer;
  if (volumeSectors(fd.get(), sessionStart, &preparer) == 0) {
    report.error(
        printf1("no ISO 9660 volume at sector %lld", static_cast<long long>(sessionStart)));
    return report.status();
  }
  out("preparer ID = " + preparer);
  return kMatch;
}

int compare(const std::string& source, const std::string& device, const Options& options,
            const LineSink& out) {
  Reporter report(out);
  struct stat st;
  if (stat(source.c_str(), &st) != 0) {
    report.error("cannot find the source " + source + ": " + strerror(errno));
    return report.status();
  }
  UniqueFd disc;
  if (int rc = openDisc(device, options, report, disc); rc != kMatch) return rc;
  if (S_ISDIR(st.st_mode)) return compareTree(source, device, disc.get(), report);

  UniqueFd src(open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!src) {
    // Not in the words of the empty target drive: that one ends a verification quietly, an
    // empty source drive makes it impossible.
    report.error(errno == ENOMEDIUM ? "the source drive " + source + " holds no disc"
                                    : "cannot open the source " + source + ": " + strerror(errno));
    return report.status();
  }
  int64_t size = st.st_size;
  int64_t discStart = 0;
  if (S_ISBLK(st.st_mode) || (S_ISREG(st.st_mode) && options.sourceIsDrive)) {
    // A drive reads past the end of what was written; only its ISO 9660 volume was copied.
    size = volumeSectors(src.get(), 0) * kSector;
    uint64_t deviceBytes = 0;
    if (size == 0 && S_ISREG(st.st_mode)) size = st.st_size;
    if (size == 0 && ioctl(src.get(), BLKGETSIZE64, &deviceBytes) == 0) size = deviceBytes;
  } else if (S_ISREG(st.st_mode)) {
    // An image for a later session was made for the place where that session starts.
    discStart = lastSessionStart(disc.get());
  } else {
    report.error("the source " + source + " is neither a directory, an image nor a drive");
    return report.status();
  }
  return compareBytes(src.get(), size, disc.get(), discStart, options, report);
}

int run(const std::vector<std::string>& args, const LineSink& out, const Options& base) {
  auto usage = [&] {
    out("usage: Ziruruzuv [maxSpeed=N] <source> <device>");
    out("       Ziruruzuv -readISOHeader <sector> <device>");
    return kUsage;
  };
  if (!args.empty() && args[0] == "-readISOHeader") {
    int64_t sector;
    if (args.size() != 3 || !parseNumber(args[1], sector)) return usage();
    return readISOHeader(sector, args[2], out);
  }
  Options options = base;
  size_t first = 0;
  if (!args.empty() && args[0].rfind("maxSpeed=", 0) == 0) {
    int64_t speed;
    if (!parseNumber(args[0].substr(9), speed) || speed > 1000) return usage();
    options.maxSpeed = static_cast<int>(speed);
    first = 1;
  }
  if (args.size() != first + 2 || args[first].empty() || args[first + 1].empty()) return usage();
  return compare(args[first], args[first + 1], options, out);
}

}  // namespace vz::verify
