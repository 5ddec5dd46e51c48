#include "DiscFiles.h"

#include <cdio/iso9660.h>
#include <linux/cdrom.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "IsoBytes.h"

namespace vz::verify {
namespace {

// A directory larger than this is taken for a damaged record rather than read into memory.
constexpr uint64_t kMaxDirectoryBytes = 64 << 20;
// Session starts are looked for this far past the end of a volume: on a CD the lead-out and the
// next lead-in lie between two sessions.
constexpr int64_t kSessionGapSectors = 12000;

bool isDotEntry(const std::string& raw) {
  return raw.empty() || raw == "." || raw == ".." || raw == std::string(1, '\0') || raw == "\1";
}

// Joliet or ISO name without its ";1" version; ISO names (jolietLevel 0) in lower case.
std::string translate(const std::string& raw, uint8_t jolietLevel) {
  std::vector<char> buf(raw.size() + 1);
  iso9660_name_translate_ext(raw.c_str(), buf.data(), jolietLevel);
  return buf.data();
}

std::string ucs2ToUtf8(const std::string& raw) {
  std::string out;
  for (size_t i = 0; i + 1 < raw.size(); i += 2) {
    uint32_t c = (static_cast<unsigned char>(raw[i]) << 8) | static_cast<unsigned char>(raw[i + 1]);
    if (c >= 0xd800 && c < 0xdc00 && i + 3 < raw.size()) {
      uint32_t low =
          (static_cast<unsigned char>(raw[i + 2]) << 8) | static_cast<unsigned char>(raw[i + 3]);
      if (low >= 0xdc00 && low < 0xe000) {
        c = 0x10000 + ((c - 0xd800) << 10) + (low - 0xdc00);
        i += 2;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xc0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xe0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
      out += static_cast<char>(0xf0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
      out += static_cast<char>(0x80 | (c & 0x3f));
    }
  }
  return out;
}

// The file system of one session, read from its volume descriptors and directory records.
// Records hold absolute sectors, so a later session reads like a first one; only its descriptors
// are elsewhere.
class SessionFiles : public DiscFiles {
 public:
  enum class Naming { kRockRidge, kJoliet, kIso };

  SessionFiles(int fd, int64_t rootSector, uint64_t rootSize, Naming naming, int suspSkip)
      : fd_(fd),
        rootSector_(rootSector),
        rootSize_(rootSize),
        naming_(naming),
        suspSkip_(suspSkip) {}

  static std::unique_ptr<DiscFiles> open(int fd, int64_t sessionStart);

  DiscEntry root() override {
    DiscEntry entry;
    entry.directory = true;
    entry.sector = rootSector_;
    entry.size = rootSize_;
    return entry;
  }

  bool list(const DiscEntry& dir, std::vector<DiscEntry>& entries) override;

 private:
  struct RockRidge {
    std::optional<std::string> name;
    int64_t childLink = -1;  // where a directory moved away for its depth really is
  };
  RockRidge rockRidge(const unsigned char* record, unsigned length);

  int fd_;
  int64_t rootSector_;
  uint64_t rootSize_;
  Naming naming_;
  int suspSkip_;
};

bool readBytes(int fd, int64_t sector, uint64_t offset, uint64_t length, std::string& out) {
  int64_t first = sector + offset / kSector;
  int64_t count = (offset % kSector + length + kSector - 1) / kSector;
  std::string buf(count * kSector, '\0');
  if (readSectors(fd, first, count, reinterpret_cast<unsigned char*>(buf.data())) <
      static_cast<int64_t>(offset % kSector + length)) {
    return false;
  }
  out = buf.substr(offset % kSector, length);
  return true;
}

// The Rock Ridge entries of a directory record that matter here, following continuation areas:
// the name (NM) and the child link (CL) of a relocated directory.
SessionFiles::RockRidge SessionFiles::rockRidge(const unsigned char* record, unsigned length) {
  RockRidge result;
  std::optional<std::string>& name = result.name;
  unsigned nameLength = record[32];
  unsigned start = 33 + nameLength + (nameLength % 2 == 0 ? 1 : 0) + suspSkip_;
  if (start >= length) return result;
  std::string area(reinterpret_cast<const char*>(record) + start, length - start);
  for (int hops = 0; hops < 16; ++hops) {
    int64_t ceSector = -1;
    uint32_t ceOffset = 0, ceLength = 0;
    for (size_t p = 0; p + 4 <= area.size();) {
      auto* e = reinterpret_cast<const unsigned char*>(area.data() + p);
      unsigned entryLength = e[2];
      if (entryLength < 4 || p + entryLength > area.size()) break;
      if (e[0] == 'N' && e[1] == 'M' && entryLength >= 5 && (e[4] & 6) == 0) {
        if (!name) name.emplace();
        name->append(reinterpret_cast<const char*>(e + 5), entryLength - 5);
      } else if (e[0] == 'C' && e[1] == 'L' && entryLength >= 12) {
        result.childLink = le32(e + 4);
      } else if (e[0] == 'C' && e[1] == 'E' && entryLength >= 28) {
        ceSector = le32(e + 4);
        ceOffset = le32(e + 12);
        ceLength = le32(e + 20);
      } else if (e[0] == 'S' && e[1] == 'T') {
        break;
      }
      p += entryLength;
    }
    if (ceSector < 0 || ceLength > kSector * 4 ||
        !readBytes(fd_, ceSector, ceOffset, ceLength, area)) {
      break;
    }
  }
  return result;
}

bool SessionFiles::list(const DiscEntry& dir, std::vector<DiscEntry>& entries) {
  if (dir.size > kMaxDirectoryBytes) return false;
  std::string data;
  if (!readBytes(fd_, dir.sector, 0, dir.size, data)) return false;
  auto* buf = reinterpret_cast<const unsigned char*>(data.data());
  // A file of 4 GB or more comes in sections, one record each, all but the last flagged.
  bool sectionFollows = false;
  std::string sectionName;
  for (size_t p = 0; p < data.size();) {
    unsigned length = buf[p];
    if (length == 0) {  // records do not cross sectors; the rest of this one is padding
      p = (p / kSector + 1) * kSector;
      continue;
    }
    if (length < 34 || p + length > data.size() || 33u + buf[p + 32] > length) return false;
    const unsigned char* record = buf + p;
    p += length;
    std::string raw(reinterpret_cast<const char*>(record) + 33, record[32]);
    if (isDotEntry(raw)) continue;
    DiscEntry entry;
    entry.sector = le32(record + 2);
    entry.size = le32(record + 10);
    entry.directory = (record[25] & 2) != 0;
    bool continued = sectionFollows && raw == sectionName && !entry.directory && !entries.empty();
    sectionFollows = (record[25] & 0x80) != 0;
    sectionName = raw;
    if (continued) {
      // Sections laid out one after the other read as one file; others stay apart and show as a
      // size difference rather than being compared in the wrong place.
      DiscEntry& file = entries.back();
      if (file.size % kSector == 0 &&
          file.sector + static_cast<int64_t>(file.size / kSector) == entry.sector) {
        file.size += entry.size;
        continue;
      }
    }
    RockRidge rr;
    if (naming_ == Naming::kRockRidge) rr = rockRidge(record, length);
    if (rr.childLink >= 0) {
      // The relocated directory's own "." record tells its size.
      std::string self;
      if (!readBytes(fd_, rr.childLink, 0, 34, self)) return false;
      entry.directory = true;
      entry.sector = rr.childLink;
      entry.size = le32(reinterpret_cast<const unsigned char*>(self.data()) + 10);
    }
    if (rr.name) {
      entry.name = *rr.name;
    } else if (naming_ == Naming::kJoliet) {
      entry.name = translate(ucs2ToUtf8(raw), 1);
      entry.joliet = true;
    } else {
      entry.name = translate(raw, 0);
      entry.isoName = true;
    }
    entries.push_back(std::move(entry));
  }
  return true;
}

std::unique_ptr<DiscFiles> SessionFiles::open(int fd, int64_t sessionStart) {
  unsigned char vd[kSector];
  std::optional<std::pair<int64_t, uint64_t>> primary, joliet;
  for (int64_t i = 16; i < 16 + 32; ++i) {
    if (readSectors(fd, sessionStart + i, 1, vd) != kSector) break;
    if (memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255) break;
    std::pair<int64_t, uint64_t> root(le32(vd + 156 + 2), le32(vd + 156 + 10));
    if (vd[0] == 1 && !primary) primary = root;
    if (vd[0] == 2 && vd[88] == '%' && vd[89] == '/' &&
        (vd[90] == '@' || vd[90] == 'C' || vd[90] == 'E')) {
      joliet = root;
    }
  }
  if (!primary) return nullptr;
  // Rock Ridge announces itself with an SP entry in the root's own "." record.
  unsigned char first[kSector];
  if (readSectors(fd, primary->first, 1, first) == kSector && first[0] >= 34 + 7 &&
      memcmp(first + 34, "SP", 2) == 0 && first[38] == 0xbe && first[39] == 0xef) {
    return std::make_unique<SessionFiles>(fd, primary->first, primary->second, Naming::kRockRidge,
                                          first[40]);
  }
  if (joliet) {
    return std::make_unique<SessionFiles>(fd, joliet->first, joliet->second, Naming::kJoliet, 0);
  }
  return std::make_unique<SessionFiles>(fd, primary->first, primary->second, Naming::kIso, 0);
}

bool isPrimaryDescriptor(const unsigned char* vd) {
  return vd[0] == 1 && memcmp(vd + 1, "CD001", 5) == 0 && vd[6] == 1;
}

}  // namespace

int64_t volumeSectors(int fd, int64_t sessionStart, std::string* preparer) {
  unsigned char vd[kSector];
  for (int64_t i = 16; i < 16 + 32; ++i) {
    if (readSectors(fd, sessionStart + i, 1, vd) != kSector) return 0;
    if (memcmp(vd + 1, "CD001", 5) != 0 || vd[0] == 255) return 0;
    if (vd[0] != 1) continue;
    if (preparer) {
      std::string field(reinterpret_cast<char*>(vd + 446), 128);
      field.resize(strnlen(field.c_str(), field.size()));
      while (!field.empty() && field.back() == ' ') field.pop_back();
      *preparer = printable(field);
    }
    uint64_t bytes = static_cast<uint64_t>(le32(vd + 80)) * le16(vd + 128);
    return std::max<int64_t>(bytes / kSector, 1);
  }
  return 0;
}

int64_t lastSessionStart(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return 0;
  int64_t sectors = st.st_size / kSector;
  if (S_ISBLK(st.st_mode)) {
    cdrom_multisession ms{};
    ms.addr_format = CDROM_LBA;
    if (ioctl(fd, CDROMMULTISESSION, &ms) == 0) return ms.xa_flag ? ms.addr.lba : 0;
    uint64_t bytes = 0;
    if (ioctl(fd, BLKGETSIZE64, &bytes) != 0) return 0;
    sectors = bytes / kSector;
  }
  // An image file holds the sessions at their places: each volume ends where its size says, and
  // the next session's descriptors follow after a gap. Data inside a volume is never searched, so
  // an image stored as a file on the disc cannot be taken for a session.
  int64_t start = 0;
  unsigned char vd[kSector];
  for (int sessions = 0; sessions < 100; ++sessions) {
    // Image makers differ in whether a later volume's size counts from the disc's start or
    // from the session's.
    int64_t size = volumeSectors(fd, start);
    if (size == 0) break;
    int64_t end = size > start ? size : start + size;
    int64_t next = -1;
    for (int64_t k = end; k + 16 < sectors && k <= end + kSessionGapSectors; ++k) {
      if (readSectors(fd, k + 16, 1, vd) == kSector && isPrimaryDescriptor(vd)) {
        next = k;
        break;
      }
    }
    if (next < 0) break;
    start = next;
  }
  return start;
}

std::unique_ptr<DiscFiles> openDiscFiles(int fd, int64_t sessionStart) {
  return SessionFiles::open(fd, sessionStart);
}

}  // namespace vz::verify
