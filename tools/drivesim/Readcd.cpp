// readcd-dummy: the disc reader of the simulator. It copies sectors of the disc in a simulated
// drive to a file or to standard output ("f=-"), with the messages of the real program on standard
// error: the capacity, "end:", the "addr: N cnt: M" progress and the closing totals. The end of
// "sectors=A-B" is exclusive, as with the real program. A read past the written part of the disc
// fails as a real drive does, after the sectors before it have been delivered.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "Tools.h"
#include "core/UniqueFd.h"

namespace drivesim {

namespace {

// Exit statuses: the real program ends with the system error number of a failed read (EIO) and
// with 255 when it cannot start at all.
constexpr int kReadError = 5;
constexpr int kCannotStart = 255;

void usage() {
  err("Usage:\treadcd [options]\n"
      "options:\n"
      "\tdev=target\tSCSI target to use\n"
      "\tf=filename\tName of file to read/write\n"
      "\tsectors=range\tRange of sectors to read/write\n"
      "\tspeed=#\t\tset speed of drive\n"
      "\t-v\t\tincrement general verbose level by one\n");
}

bool parseRange(const std::string& text, long long& from, long long& to) {
  size_t dash = text.find('-');
  if (dash == std::string::npos) return false;
  return parseLong(text.substr(0, dash), from) && parseLong(text.substr(dash + 1), to) &&
         from >= 0 && to >= from;
}

}  // namespace

int readcdMain(const Args& args) {
  std::string dev, file;
  long long speed = 0, from = 0, to = -1;
  for (const std::string& a : args) {
    if (startsWith(a, "dev=")) {
      dev = a.substr(4);
    } else if (startsWith(a, "f=")) {
      file = a.substr(2);
    } else if (startsWith(a, "speed=")) {
      if (!parseLong(a.substr(6), speed) || speed < 0) {
        err("readcd: Bad speed option: '" + a.substr(6) + "'.\n");
        return kCannotStart;
      }
    } else if (startsWith(a, "sectors=")) {
      if (!parseRange(a.substr(8), from, to)) {
        err("readcd: Bad range: '" + a.substr(8) + "'.\n");
        return kCannotStart;
      }
    } else if (a == "-v" || a == "-V" || a == "-silent" || a == "-s" || a == "-noerror" ||
               a == "-nocorr" || startsWith(a, "retries=") || startsWith(a, "timeout=")) {
    } else {
      err("readcd: Bad option: '" + a + "'.\n");
      usage();
      return kCannotStart;
    }
  }
  if (file.empty()) {
    err("readcd: No filename given.\n");
    return kCannotStart;
  }
  Simulator sim;
  if (!openSimulator(sim, "readcd")) return kCannotStart;
  int number = sim.resolve(dev);
  Drive d;
  if (number < 0 || !sim.peek(number, d) || d.missing()) {
    err("readcd: No such file or directory. Cannot open SCSI driver!\n");
    return kCannotStart;
  }
  if (!d.mediumReady()) {
    printScsiError("readcd", "test unit ready", "00 00 00 00 00 00", 2, 0x3A, d.trayOpen ? 2 : 1);
    err("readcd: No disk / Wrong disk!\n");
    return kCannotStart;
  }
  long capacity = d.medium.usedEnd();
  int maxSpeed = std::max(1, d.medium.isDvd() ? d.dvdReadSpeed : d.cdReadSpeed);
  int readSpeed = speed > 0 && speed < maxSpeed ? static_cast<int>(speed) : maxSpeed;
  double rate = readSpeed * (d.medium.isDvd() ? kDvdBytesPerSecond : kCdBytesPerSecond);
  err(format("Read  speed: %5d kB/s (CD %3dx, DVD %2dx).\n", d.cdReadSpeed * 176, d.cdReadSpeed,
             d.dvdReadSpeed));
  err(format("Capacity: %ld Blocks = %ld kBytes = %ld MBytes = %ld prMB\n", capacity, capacity * 2,
             capacity * 2 / 1024, capacity * 2048 / 1000000));
  err("Sectorsize: 2048 Bytes\n");
  err(format("Copy from SCSI (%d,%d,%d) disk to file '%s'\n", d.bus(), d.target(), d.lun(),
             file.c_str()));
  if (to < 0) to = capacity;
  err(format("end:  %8lld\n", to));

  vz::UniqueFd image(open(d.imagePath().c_str(), O_RDONLY | O_CLOEXEC));
  vz::UniqueFd target;
  int outFd = STDOUT_FILENO;
  if (file != "-") {
    target.reset(open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!target) {
      err("readcd: No such file or directory. Cannot open '" + file + "'.\n");
      return kCannotStart;
    }
    outFd = target.get();
  }
  constexpr long long kChunk = 32;  // sectors per read command, as the real program
  std::vector<char> buffer(kChunk * kSectorSize);
  double started = wallClock();
  long long failAt = d.fault == "hang" ? d.failPoint((to - from) * kSectorSize) : -1;
  long long sector = from;
  while (sector < to) {
    long long count = std::min(kChunk, to - sector);
    if (sector + count > capacity) {
      // The drive delivers what is there and then refuses the first unwritten sector.
      count = capacity - sector;
      if (count <= 0) {
        printScsiError("readcd", "read_g1", "28 00 00 00 00 00 00 00 20 00", 5, 0x21, 0x00);
        err("readcd: Input/output error. Cannot read source disk\n");
        return kReadError;
      }
    }
    if (failAt >= 0 && (sector - from + count) * kSectorSize >= failAt) hangForever();
    size_t bytes = static_cast<size_t>(count * kSectorSize);
    if (!image || !readAt(image.get(), sector * kSectorSize, buffer.data(), bytes)) {
      err("readcd: Input/output error. Cannot read source disk\n");
      return kReadError;
    }
    if (!writeAll(outFd, buffer.data(), bytes)) {
      err("readcd: Broken pipe. Cannot write '" + file + "'.\n");
      return kReadError;
    }
    paceTransfer(static_cast<long long>(bytes), rate);
    sector += count;
    err(format("addr: %8lld cnt: %lld\r", sector, count));
  }
  double seconds = std::max(wallClock() - started, 0.001);
  double kb = static_cast<double>(to - from) * 2;
  err(format("\nTime total: %.3fsec\nRead %.2f kB at %.1f kB/sec.\n", seconds, kb, kb / seconds));
  return 0;
}

}  // namespace drivesim
