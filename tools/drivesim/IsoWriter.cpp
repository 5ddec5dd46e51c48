#include "Iso9660.h"

#include <algorithm>
#include <cstring>

#include "Util.h"

namespace drivesim {

namespace {

constexpr int kBlock = 2048;
constexpr size_t kMaxEntries = 1000000;
constexpr long long kMaxDirBytes = 64LL * 1024 * 1024;

unsigned le32(const unsigned char* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<unsigned>(p[3]) << 24);
}

bool isDescriptor(const unsigned char* b, int type) {
  return b[0] == type && memcmp(b + 1, "CD001", 5) == 0;
}

std::string field(const unsigned char* p, int length) {
  std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

void appendUtf8(std::string& out, unsigned c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string ucs2Name(const unsigned char* p, int length) {
  std::string name;
  for (int i = 0; i + 1 < length; i += 2) {
    unsigned c = (p[i] << 8) | p[i + 1];
    if (c >= 0xD800 && c <= 0xDBFF && i + 3 < length) {
      unsigned low = (p[i + 2] << 8) | p[i + 3];
      if (low >= 0xDC00 && low <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    appendUtf8(name, c);
  }
  return name;
}

std::string isoName(const unsigned char* p, int length) {
  std::string name(reinterpret_cast<const char*>(p), static_cast<size_t>(length));
  size_t semi = name.find(';');
  if (semi != std::string::npos) name.resize(semi);
  if (!name.empty() && name.back() == '.') name.pop_back();
  return name;
}

}  // namespace

bool IsoVolume::open(int fd, long long sector, std::string& error) {
  fd_ = fd;
  pvdSector_ = -1;
  haveJoliet_ = false;
  for (long long candidate : {sector, sector + 16}) {
    if (!readAt(fd, candidate * kBlock, pvd_, kBlock)) {
      error = "cannot read the medium";
      return false;
    }
    if (isDescriptor(pvd_, 1)) {
      pvdSector_ = candidate;
      break;
    }
  }
  if (pvdSector_ < 0) {
    error = format("no ISO 9660 volume descriptor at sector %lld", sector);
    return false;
  }
  volumeSectors_ = le32(pvd_ + 80);
  unsigned char b[kBlock];
  for (long long s = pvdSector_ + 1; s < pvdSector_ + 64; ++s) {
    if (!readAt(fd, s * kBlock, b, kBlock) || memcmp(b + 1, "CD001", 5) != 0 || b[0] == 255) break;
    if (b[0] == 2 && b[88] == '%' && b[89] == '/' &&
        (b[90] == '@' || b[90] == 'C' || b[90] == 'E')) {
      memcpy(joliet_, b, kBlock);
      haveJoliet_ = true;
      break;
    }
  }
  return true;
}

std::string IsoVolume::preparer() const { return pvdSector_ < 0 ? "" : field(pvd_ + 446, 128); }
std::string IsoVolume::volumeId() const { return pvdSector_ < 0 ? "" : field(pvd_ + 40, 32); }

IsoVolume::RockRidge IsoVolume::rockRidge(const unsigned char* record, int length) const {
  RockRidge rr;
  int nameLength = record[32];
  int pos = 33 + nameLength + ((nameLength % 2 == 0) ? 1 : 0);
  std::string area(reinterpret_cast<const char*>(record) + std::min(pos, length),
                   static_cast<size_t>(std::max(0, length - pos)));
  for (int continuations = 0; continuations < 8; ++continuations) {
    long long ceBlock = -1, ceOffset = 0, ceLength = 0;
    size_t i = 0;
    while (i + 4 <= area.size()) {
      const unsigned char* e = reinterpret_cast<const unsigned char*>(area.data()) + i;
      int len = e[2];
      if (len < 4 || i + static_cast<size_t>(len) > area.size()) break;
      if (e[0] == 'N' && e[1] == 'M' && len >= 5) {
        if ((e[4] & 0x06) == 0) rr.name.append(reinterpret_cast<const char*>(e) + 5, len - 5);
      } else if (e[0] == 'C' && e[1] == 'E' && len >= 28) {
        ceBlock = le32(e + 4);
        ceOffset = le32(e + 12);
        ceLength = le32(e + 20);
      } else if (e[0] == 'R' && e[1] == 'E') {
        rr.relocated = true;
      } else if (e[0] == 'C' && e[1] == 'L' && len >= 12) {
        rr.childLink = le32(e + 4);
      } else if (e[0] == 'S' && e[1] == 'T') {
        break;
      }
      i += static_cast<size_t>(len);
    }
    if (ceBlock < 0 || ceLength <= 0 || ceLength > 65536 || ceOffset > 65536) break;
    area.assign(static_cast<size_t>(ceLength), '\0');
    if (!readAt(fd_, ceBlock * kBlock + ceOffset, area.data(), area.size())) break;
  }
  return rr;
}

bool IsoVolume::walk(long long extent, long long size, const std::string& prefix, int depth,
                     bool joliet, std::vector<IsoEntry>& entries, std::vector<long long>& seen,
                     std::string& error) const {
  if (depth > 64) {
    error = "directories nested too deep at " + prefix;
    return false;
  }
  if (size <= 0 || size > kMaxDirBytes) {
    error = "bad directory size at " + (prefix.empty() ? std::string("/") : prefix);
    return false;
  }
  if (std::find(seen.begin(), seen.end(), extent) != seen.end()) {
    error = "directory loop at " + prefix;
    return false;
  }
  seen.push_back(extent);
  std::string data(static_cast<size_t>(size), '\0');
  if (!readAt(fd_, extent * kBlock, data.data(), data.size())) {
    error = "cannot read directory " + prefix;
    return false;
  }
  const unsigned char* d = reinterpret_cast<const unsigned char*>(data.data());
  long long pos = 0;
  std::vector<IsoEntry> subdirs;
  while (pos < size) {
    int length = d[pos];
    if (length == 0) {
      pos = (pos / kBlock + 1) * kBlock;
      continue;
    }
    if (length < 34 || pos + length > size || 33 + d[pos + 32] > length) {
      error = "damaged directory record in " + (prefix.empty() ? std::string("/") : prefix);
      return false;
    }
    const unsigned char* r = d + pos;
    pos += length;
    int nameLength = r[32];
    if (nameLength == 1 && (r[33] == 0 || r[33] == 1)) continue;
    std::string name;
    long long childLink = -1;
    if (joliet) {
      name = ucs2Name(r + 33, nameLength);
      size_t semi = name.find(';');
      if (semi != std::string::npos) name.resize(semi);
    } else {
      RockRidge rr = rockRidge(r, length);
      // A moved deep directory is listed at its original place, through its placeholder.
      if (rr.relocated) continue;
      childLink = rr.childLink;
      name = rr.name.empty() ? isoName(r + 33, nameLength) : rr.name;
    }
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
      continue;
    }
    IsoEntry entry;
    entry.path = prefix.empty() ? name : prefix + "/" + name;
    entry.directory = (r[25] & 0x02) != 0;
    entry.extent = le32(r + 2);
    entry.size = le32(r + 10);
    if (childLink >= 0) {
      // The moved directory's own "." record gives its size.
      unsigned char dot[34];
      if (!readAt(fd_, childLink * kBlock, dot, sizeof dot)) continue;
      entry.directory = true;
      entry.extent = childLink;
      entry.size = le32(dot + 10);
    }
    // A file larger than 4 GB comes as several records with the multi-extent flag.
    if (!entry.directory && !entries.empty() && entries.back().path == entry.path &&
        !entries.back().directory) {
      entries.back().size += entry.size;
      continue;
    }
    if (entries.size() >= kMaxEntries) {
      error = "too many files";
      return false;
    }
    entries.push_back(entry);
    if (entry.directory) subdirs.push_back(entry);
  }
  for (const auto& sub : subdirs) {
    if (!walk(sub.extent, sub.size, sub.path, depth + 1, joliet, entries, seen, error)) {
      return false;
    }
  }
  return true;
}

bool IsoVolume::list(std::vector<IsoEntry>& entries, std::string& error) const {
  entries.clear();
  if (pvdSector_ < 0) {
    error = "no volume";
    return false;
  }
  std::vector<long long> seen;
  // Rock Ridge names sit in the primary tree; look for them first, as the disc's own tools do.
  const unsigned char* root = pvd_ + 156;
  std::vector<IsoEntry> primary;
  if (!walk(le32(root + 2), le32(root + 10), "", 0, false, primary, seen, error)) return false;
  bool rockRidge = false;
  {
    unsigned char b[kBlock];
    if (readAt(fd_, static_cast<long long>(le32(root + 2)) * kBlock, b, kBlock)) {
      int len = b[0];
      // The "." record of the root carries the SUSP "SP" entry on a Rock Ridge disc.
      for (int i = 34; i + 1 < len && i < kBlock - 1; ++i) {
        if (b[i] == 'S' && b[i + 1] == 'P') rockRidge = true;
      }
    }
  }
  if (rockRidge || !haveJoliet_) {
    entries = std::move(primary);
    return true;
  }
  seen.clear();
  const unsigned char* jroot = joliet_ + 156;
  return walk(le32(jroot + 2), le32(jroot + 10), "", 0, true, entries, seen, error);
}

namespace {

void both32(unsigned char* p, unsigned v) {
  for (int i = 0; i < 4; ++i) {
    p[i] = static_cast<unsigned char>(v >> (8 * i));
    p[7 - i] = static_cast<unsigned char>(v >> (8 * i));
  }
}
void both16(unsigned char* p, unsigned v) {
  p[0] = p[3] = static_cast<unsigned char>(v);
  p[1] = p[2] = static_cast<unsigned char>(v >> 8);
}
void text(unsigned char* p, int length, const std::string& s) {
  memset(p, ' ', static_cast<size_t>(length));
  memcpy(p, s.data(), std::min(s.size(), static_cast<size_t>(length)));
}

std::string dirRecord(unsigned extent, unsigned size, bool directory, const std::string& name) {
  int nameLength = static_cast<int>(name.size());
  int length = 33 + nameLength + ((nameLength % 2 == 0) ? 1 : 0);
  std::string r(static_cast<size_t>(length), '\0');
  unsigned char* p = reinterpret_cast<unsigned char*>(r.data());
  p[0] = static_cast<unsigned char>(length);
  both32(p + 2, extent);
  both32(p + 10, size);
  p[18] = 126;  // 2026
  p[19] = 1;
  p[20] = 1;
  p[25] = directory ? 2 : 0;
  both16(p + 28, 1);
  p[32] = static_cast<unsigned char>(nameLength);
  memcpy(p + 33, name.data(), name.size());
  return r;
}

}  // namespace

std::string buildSimpleIso(const std::string& volumeId, const std::string& preparer,
                           const std::vector<std::pair<std::string, std::string>>& files) {
  const unsigned rootSector = 20;
  std::string root = dirRecord(rootSector, kBlock, true, std::string(1, '\0')) +
                     dirRecord(rootSector, kBlock, true, std::string(1, '\1'));
  unsigned next = rootSector + 1;
  std::vector<unsigned> starts;
  for (const auto& f : files) {
    starts.push_back(next);
    std::string r = dirRecord(next, static_cast<unsigned>(f.second.size()), false, f.first + ";1");
    if ((root.size() % kBlock) + r.size() > kBlock) break;  // one sector of directory is plenty
    root += r;
    next += static_cast<unsigned>((f.second.size() + kBlock - 1) / kBlock);
  }
  std::string image(static_cast<size_t>(next) * kBlock, '\0');
  unsigned char* img = reinterpret_cast<unsigned char*>(image.data());
  unsigned char* pvd = img + 16 * kBlock;
  pvd[0] = 1;
  memcpy(pvd + 1, "CD001", 5);
  pvd[6] = 1;
  text(pvd + 8, 32, "LINUX");
  text(pvd + 40, 32, volumeId);
  both32(pvd + 80, next);
  both16(pvd + 120, 1);
  both16(pvd + 124, 1);
  both16(pvd + 128, kBlock);
  both32(pvd + 132, 10);
  pvd[140] = 18;  // L path table
  pvd[151] = 19;  // M path table (big-endian)
  std::string rootRecord = dirRecord(rootSector, kBlock, true, std::string(1, '\0'));
  memcpy(pvd + 156, rootRecord.data(), 34);
  text(pvd + 190, 128, "");
  text(pvd + 318, 128, "");
  text(pvd + 446, 128, preparer);
  text(pvd + 574, 128, "");
  text(pvd + 702, 37 * 3, "");
  for (int off : {813, 830, 847, 864}) memset(pvd + off, '0', 16);
  pvd[881] = 1;
  unsigned char* term = img + 17 * kBlock;
  term[0] = 255;
  memcpy(term + 1, "CD001", 5);
  term[6] = 1;
  unsigned char* lpt = img + 18 * kBlock;
  lpt[0] = 1;
  lpt[2] = rootSector;
  lpt[6] = 1;
  unsigned char* mpt = img + 19 * kBlock;
  mpt[0] = 1;
  mpt[5] = rootSector;
  mpt[7] = 1;
  memcpy(img + rootSector * kBlock, root.data(), root.size());
  for (size_t i = 0; i < starts.size(); ++i) {
    memcpy(img + static_cast<size_t>(starts[i]) * kBlock, files[i].second.data(),
           files[i].second.size());
  }
  return image;
}

}  // namespace drivesim
