// growisofs-dummy and dvd+rw-format-dummy: the DVD programs of the simulator. growisofs writes a
// session made on the fly by the program named in MKISOFS (or mkisofs), an image file, another
// drive's disc, or zeros from /dev/zero; dvd+rw-format formats a rewritable DVD.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "Tools.h"

namespace drivesim {

namespace {

const char* kTool = "growisofs";

// Result of parseGrow. An empty bad means the words parsed; otherwise it holds the word that
// stopped the parsing. mkisofsArgs keeps the words not recognized here, in their order.
struct GrowOptions {
  bool version = false, dryRun = false, overburn = false, dvdCompat = false;
  bool merge = false;  // -M
  std::string target;  // device, or device=source
  std::string force;   // the words after -use-the-force-luke=
  int speed = 0;
  std::vector<std::string> mkisofsArgs;
  std::string bad;
};

GrowOptions parseGrow(const Args& args) {
  GrowOptions o;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-version" || a == "--version") {
      o.version = true;
    } else if (a == "-dry-run") {
      o.dryRun = true;
    } else if (a == "-overburn") {
      o.overburn = true;
    } else if (a == "-dvd-compat") {
      o.dvdCompat = true;
    } else if (a == "-poor-man") {
    } else if (startsWith(a, "-speed=")) {
      long long n = 0;
      if (!parseLong(a.substr(7), n) || n < 0 || n > 100) {
        o.bad = a;
        break;
      }
      o.speed = static_cast<int>(n);
    } else if (startsWith(a, "-use-the-force-luke")) {
      // The words end up between commas, the form that forced searches:
      // -use-the-force-luke=notray,tty becomes ",notray,tty,". A second such option is appended,
      // so both count.
      size_t eq = a.find('=');
      if (eq != std::string::npos) o.force.append(",").append(a, eq + 1);
      o.force += ",";
    } else if ((a == "-Z" || a == "-M") && o.target.empty()) {
      if (i + 1 >= args.size()) {
        o.bad = a;
        break;
      }
      o.merge = a == "-M";
      o.target = args[++i];
    } else if ((startsWith(a, "-Z") || startsWith(a, "-M")) && a.size() > 2 && a[2] == '/' &&
               o.target.empty()) {
      o.merge = a[1] == 'M';
      o.target = a.substr(2);
    } else {
      o.mkisofsArgs.push_back(a);
    }
  }
  return o;
}

// The commas keep a word from matching inside a longer one: notray is not found in ",notrayx,".
// The second search accepts a word with a value, such as word=1.
bool forced(const GrowOptions& o, const std::string& word) {
  return o.force.find("," + word + ",") != std::string::npos ||
         o.force.find("," + word + "=") != std::string::npos;
}

// The time left comes from the average rate since the start: 100 of 400 MB done in 10 seconds is
// 10 MB a second, so the other 300 MB take 30 seconds, shown as 0:30. A total, time or rate of
// zero is handled apart to avoid dividing by zero.
void progressLine(long long done, long long total, double speed, double elapsed) {
  double percent = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100;
  double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  long long left = rate > 0 ? static_cast<long long>(static_cast<double>(total - done) / rate) : 0;
  out(format("%13lld/%lld (%4.1f%%) @%.1fx, remaining %lld:%02lld RBU 100.0%% UBU  99.8%%\n", done,
             total, percent, speed, left / 60, left % 60));
}

// Where the bytes come from: a file or drive image region, zeros, or a child's output.
struct Source {
  int fd = -1;
  bool owned = false;
  bool zeros = false;
  long long offset = 0;  // for a drive image
  long long size = -1;   // -1 while unknown (a pipe)
  int pid = -1;
  ~Source() {
    if (owned && fd >= 0) close(fd);
  }
  // Closes the pipe from mkisofs and returns its exit status (0 when there is no child).
  int endChild() {
    // The pipe must be closed before the wait: a child still writing into a full pipe would
    // otherwise block, and waitChild with it. Clearing owned stops the destructor from closing the
    // same number again, and clearing pid makes a second call return 0.
    if (pid < 0) return 0;
    if (owned && fd >= 0) close(fd);
    owned = false;
    int rc = waitChild(pid);
    pid = -1;
    return rc;
  }
};

// Where and how fast one growisofs run writes.
struct Job {
  std::string dev;
  long start = 0;          // first sector written
  long long capacity = 0;  // bytes the medium holds
  int speed = 1;
  bool overburn = false;
  // Counted in bytes from the start of this transfer, unlike capacity, which is counted from the
  // start of the disc. Negative means no failure.
  long long failAt = -1;  // from the drive's fault
  std::string fault;
};

// Copies the source to the medium image from the job's start sector, printing the transfer
// progress of images and copies. `done` counts the bytes written; false after a failure, which
// has been printed.
bool transfer(Source& src, ImageWriter& image, const Job& job, long long& done) {
  std::vector<char> buffer(1024 * 1024);
  done = 0;
  long long base = static_cast<long long>(job.start) * kSectorSize;
  double began = wallClock();
  int lastPercent = -1;
  for (;;) {
    size_t want = buffer.size();
    // A known size limits the last read to what is left, and ends the loop when nothing is: 2.5
    // MiB go as 1, 1 and 0.5. A pipe has no size and runs until readFull gives nothing. A child
    // that failed looks the same here; the status from endChild tells the difference.
    if (src.size >= 0) want = static_cast<size_t>(std::min<long long>(want, src.size - done));
    if (want == 0) break;
    long long got = static_cast<long long>(want);
    if (src.pid >= 0) {
      got = readFull(src.fd, buffer.data(), want);
      if (got <= 0) break;
    } else if (!src.zeros && !readAt(src.fd, done, buffer.data(), want)) {
      break;
    }
    // Tested before the write, so the block that reaches the failure point is not written and done
    // stays at its start. With failAt at 2.5 MiB, two blocks of 1 MiB are kept and the third
    // fails, reported at that block's first sector.
    if (job.failAt >= 0 && done + got >= job.failAt) {
      if (job.fault == "hang") hangForever();
      bool lost = job.fault == "nodevice";
      err(format(":-[ WRITE@LBA=%llxh failed with SK=%s]: %s\n", (base + done) / kSectorSize,
                 lost ? "0h/ASC=00h/ACQ=00h" : "3h/ASC=0Ch/ACQ=00h",
                 lost ? "No such device or address" : "Input/output error"));
      err(":-( write failed: Input/output error\n");
      return false;
    }
    // Overburning lifts the capacity test alone; a failing image write still ends the run. Zeros
    // count as written without touching the image.
    bool full = !job.overburn && base + done + got > job.capacity;
    if (full ||
        (!src.zeros && !image.write(base + done, buffer.data(), static_cast<size_t>(got)))) {
      err(":-( write failed: No space left on device\n");
      return false;
    }
    paceTransfer(got, job.speed * kDvdBytesPerSecond);
    done += got;
    // A data tree shows the progress of mkisofs itself; images and copies show the transfer.
    if (src.pid < 0 && src.size > 0) {
      int percent = static_cast<int>(done * 100 / src.size);
      if (percent != lastPercent) progressLine(done, src.size, job.speed, wallClock() - began);
      lastPercent = percent;
    }
  }
  return true;
}

void finish(const std::string& dev, const Medium& m, bool closing, bool reload) {
  out(dev + ": flushing cache\n");
  if (m.type == "DVD-R" || m.type == "DVD-RW") {
    out(dev + ": writing lead-out\n");
  } else {
    out(dev + ": closing track\n");
    if (closing || m.type != "DVD+RW") out(dev + ": closing session\n");
  }
  if (reload) out(dev + ": reloading tray\n");
}

// Opens the drive a DVD program was given, with the real programs' complaints when it cannot be
// used; null when it cannot. `call` is how the program names its open ("open64" or "open").
std::unique_ptr<DriveHandle> openDvdDrive(Simulator& sim, const char* tool, const std::string& dev,
                                          const char* call) {
  if (!openSimulator(sim, tool)) return nullptr;
  int number = sim.resolve(dev);
  const char* problem = number < 0 ? "No such file or directory" : nullptr;
  auto h = number < 0 ? nullptr : std::make_unique<DriveHandle>(sim, number);
  if (h && !h->ok()) return nullptr;
  if (h) {
    h->settle();
    if (h->drive().missing()) problem = "No such device or address";
  }
  if (problem != nullptr) {
    err(format(":-( unable to %s(\"%s\",O_RDONLY): %s\n", call, dev.c_str(), problem));
    return nullptr;
  }
  if (!h->drive().mediumReady()) {
    err(":-( " + dev + ": no media mounted, aborting...\n");
    return nullptr;
  }
  // From here on a medium of type auto may have a definite kind, so callers test isDvd and
  // canWrite after this call, not before.
  fixMediumKind(h->drive(), true, true);
  return h;
}

}  // namespace

// Refusals come first: options, drive, medium, source and a size known in advance are checked
// before mkisofs starts or the old contents are wiped. Then transfer moves the bytes, and a track
// for them is added to the medium and saved after that. d and m refer into the handle, which must
// therefore outlive them.
int growisofsMain(const Args& args) {
  GrowOptions o = parseGrow(args);
  if (o.version) {
    out("* growisofs by the Vedizodez drive simulator, version 7.1,\n");
    const char* mk = getenv("MKISOFS");
    out(format("  front-ending to %s\n", mk != nullptr && *mk != '\0' ? mk : "mkisofs"));
    return 0;
  }
  if (!o.bad.empty() || o.target.empty()) {
    err("- usage: growisofs [-dvd-compat] [-overburn] [-speed=1] -[ZM] /dev/dvd <mkisofs "
        "options>\n");
    err("         for <mkisofs options> see 'mkisofs -help'\n");
    return EXIT_FAILURE;
  }
  std::string dev = o.target, what;
  size_t eq = o.target.find('=');
  if (eq != std::string::npos) {
    dev = o.target.substr(0, eq);
    what = o.target.substr(eq + 1);
    if (what.empty()) {
      err(":-( no source given after " + dev + "=\n");
      return EXIT_FAILURE;
    }
  }
  Simulator sim;
  std::unique_ptr<DriveHandle> handle = openDvdDrive(sim, kTool, dev, "open64");
  if (!handle) return EXIT_FAILURE;
  DriveHandle& h = *handle;
  Drive& d = h.drive();
  Medium& m = d.medium;
  if (!m.isDvd() || !d.canWrite(m.type)) {
    err(":-( " + dev + ": media is not recognized as recordable DVD: 9\n");
    return EXIT_FAILURE;
  }
  bool zeros = what == "/dev/zero";
  bool merge = o.merge && !m.blank();  // a session added to a blank disc simply is the first one
  // -Z starts again at sector 0, which a write-once disc allows only while blank; erasable media
  // are simply overwritten.
  if (!m.erasable() && !m.blank() && !merge && !(zeros && o.merge)) {
    err(":-( " + dev + ": media is not blank, -Z is not applicable, aborting...\n");
    return EXIT_FAILURE;
  }
  if (merge && m.closed) {
    err(":-( " + dev + ": media is not appendable, aborting...\n");
    return EXIT_FAILURE;
  }
  int maxSpeed = std::max(1, d.dvdWriteSpeed);
  // A request above the drive's limit is lowered to it: 16 on a drive with 8 gives 8. The limit is
  // at least 1, which also keeps 10.0 / speed below from dividing by zero.
  int speed = (o.speed > 0 && o.speed < maxSpeed) ? o.speed : maxSpeed;
  long start = merge ? m.nextWritable() : 0;
  long long capacity = m.capacity() * kSectorSize;

  Source src;
  std::vector<std::string> mkisofs;
  if (zeros) {
    src.zeros = true;
    // With -M nothing is to be written: size 0 ends transfer at once and the disc is just closed
    // below. With -Z the whole capacity is run through, and the disc is wiped afterwards.
    src.size = o.merge ? 0 : capacity;
    out("Executing 'builtin_dd if=/dev/zero of=" + dev + " obs=32k seek=0'\n");
  } else if (!what.empty()) {
    int source = sim.resolve(what);
    std::string path = what;
    if (source == d.number) {
      err(":-( " + dev + ": the source is the drive being written, aborting...\n");
      return EXIT_FAILURE;
    }
    if (source >= 0) {
      Drive s;
      if (!sim.peek(source, s) || !s.mediumReady() || s.medium.blank()) {
        err(":-( unable to open64(\"" + what + "\",O_RDONLY): No medium found\n");
        return EXIT_FAILURE;
      }
      path = s.imagePath();
      // The volume's own size is preferred, so whatever follows the volume on the source disc is
      // not copied; without a volume, everything up to the end of the used area is.
      long long iso = isoVolumeSectors(path);
      src.size = (iso > 0 ? iso : s.medium.usedEnd()) * kSectorSize;
    }
    src.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (src.fd < 0) {
      err(":-( unable to open64(\"" + what + "\",O_RDONLY): No such file or directory\n");
      return EXIT_FAILURE;
    }
    src.owned = true;
    if (src.size < 0) src.size = descriptorSize(src.fd);
    if (src.size < 0) {
      err(":-( " + what + ": not a file or device, aborting...\n");
      return EXIT_FAILURE;
    }
    // seek counts blocks of 32 KB, 16 sectors each: a start at sector 12000 is shown as 750.
    out(format("Executing 'builtin_dd if=%s of=%s obs=32k seek=%ld'\n", what.c_str(), dev.c_str(),
               start / 16));
  } else {
    const char* mk = getenv("MKISOFS");
    mkisofs.push_back(mk != nullptr && *mk != '\0' ? mk : "mkisofs");
    // To add a session, mkisofs needs to know where the last one starts and where the new one
    // will, and needs the image from which to read the old directory.
    if (merge) {
      mkisofs.push_back("-C");
      mkisofs.push_back(format("%ld,%ld", m.lastSessionStart(), start));
      mkisofs.push_back("-M");
      mkisofs.push_back(d.imagePath());
    }
    for (const std::string& a : o.mkisofsArgs) mkisofs.push_back(a);
    std::string line = "Executing '";
    for (size_t i = 0; i < mkisofs.size(); ++i) line += (i ? " " : "") + mkisofs[i];
    out(line + format(" | builtin_dd of=%s obs=32k seek=%ld'\n", dev.c_str(), start / 16));
  }
  // The size of a pipe is still -1 here, so a data tree passes and transfer checks its space block
  // by block instead.
  if (src.size > capacity - static_cast<long long>(start) * kSectorSize && !zeros) {
    err(format(":-( %s: %lld blocks are free, %lld to be written!\n", dev.c_str(),
               capacity / kSectorSize - start, src.size / kSectorSize));
    if (!o.overburn) return EXIT_FAILURE;
    err(":-! ignoring the capacity, as -overburn was given\n");
  }
  out(format("%s: \"Current Write Speed\" is %.1fx1352KBps.\n", dev.c_str(),
             static_cast<double>(speed)));
  if (o.dryRun) return 0;
  if (d.fault == "pca") {
    err(":-[ PERFORM OPC failed with SK=3h/ASC=73h/ACQ=03h]: Input/output error\n");
    err(":-( " + dev + ": power calibration area error\n");
    return EXIT_FAILURE;
  }
  if (!mkisofs.empty()) {
    // Sets src.pid, which makes transfer read a pipe and leave the progress lines to the child.
    src.fd = startReading(mkisofs, src.pid);
    if (src.fd < 0) {
      err(":-( unable to execute " + mkisofs[0] + "\n");
      return EXIT_FAILURE;
    }
    src.owned = true;
  }
  ImageWriter image(d.imagePath());
  if (!image.ok()) {
    err(":-( " + dev + ": cannot write the medium image\n");
    return EXIT_FAILURE;
  }
  if (!merge && !(zeros && o.merge)) wipeMedium(d);
  Job job;
  job.dev = dev;
  job.start = start;
  job.capacity = capacity;
  job.speed = speed;
  job.overburn = o.overburn;
  job.failAt = d.failPoint(src.size > 0 ? src.size : capacity);
  job.fault = d.fault;
  long long done = 0;
  if (!transfer(src, image, job, done)) {
    src.endChild();
    // What was burnt stays burnt; a write-once disc can take nothing more.
    Track t;
    t.session = m.sessions() + 1;
    t.start = start;
    t.bytes = done;
    t.sectors = static_cast<long>((t.bytes + kSectorSize - 1) / kSectorSize);
    if (t.sectors > 0 && !zeros) m.tracks.push_back(t);
    if (!m.erasable()) m.closed = true;
    h.save();
    return EXIT_FAILURE;
  }
  // transfer takes the end of the pipe as success, so the child's status must be checked before a
  // track is added. Without a child it is 0, so mkisofs[0] is used only when there is one.
  int rc = src.endChild();
  if (rc != 0) {
    err(format(":-( %s has failed: %d\n", mkisofs[0].c_str(), rc));
    h.save();
    return EXIT_FAILURE;
  }
  out(format("builtin_dd: %lld*2KB out @ average %.1fx1352KBps\n", done / kSectorSize,
             static_cast<double>(speed)));
  bool reload = !forced(o, "notray");
  finish(dev, m, o.dvdCompat, reload);
  simSleep(10.0 / speed);
  if (zeros) {
    if (o.merge) {
      m.closed = true;
    } else {
      wipeMedium(d);
    }
  } else if (done > 0) {
    Track t;
    t.session = merge ? m.sessions() + 1 : 1;
    t.start = start;
    t.bytes = done;
    t.sectors = static_cast<long>((done + kSectorSize - 1) / kSectorSize);
    m.tracks.push_back(t);
    // Left open unless -dvd-compat was given, so that a later -M can add a session.
    m.closed = o.dvdCompat;
  }
  h.save();
  return 0;
}

int dvdFormatMain(const Args& args) {
  bool force = false;
  std::string dev;
  for (const std::string& a : args) {
    // -blank counts as -force. A word not known here, or a second device, clears dev and so leads
    // to the usage text.
    if (startsWith(a, "-force")) {
      force = true;
    } else if (startsWith(a, "-blank") || startsWith(a, "-lead-out") || startsWith(a, "-ssa") ||
               a == "-gui" || a == "-quick" || a == "-full") {
      if (startsWith(a, "-blank")) force = true;
    } else if (!a.empty() && a[0] != '-' && dev.empty()) {
      dev = a;
    } else {
      dev.clear();
      break;
    }
  }
  out("* DVD\xc2\xb1RW/-RAM format utility of the Vedizodez drive simulator, version 7.1.\n");
  if (dev.empty()) {
    err("- usage: dvd+rw-format [-force[=full]] [-lead-out|-blank[=full]]\n"
        "         [-ssa[=none|default|max|XXXm]] /dev/dvd\n");
    return EXIT_FAILURE;
  }
  Simulator sim;
  std::unique_ptr<DriveHandle> handle = openDvdDrive(sim, "dvd+rw-format", dev, "open");
  if (!handle) return EXIT_FAILURE;
  DriveHandle& h = *handle;
  Drive& d = h.drive();
  Medium& m = d.medium;
  if (!m.isDvd() || !m.erasable() || !d.canWrite(m.type)) {
    err(":-( mounted media doesn't appear to be DVD\xc2\xb1RW or DVD-RAM\n");
    return EXIT_FAILURE;
  }
  out(format("* %.1fGB %s media detected.\n", static_cast<double>(m.capacity()) * kSectorSize / 1e9,
             m.type.c_str()));
  if (!m.blank() && !force) {
    out("- media is already formatted, lead-out is currently at 4589824 KiB which is 100.0% of "
        "total capacity.\n- you have the option to re-run dvd+rw-format with -force\n");
    return EXIT_FAILURE;
  }
  if (d.fault == "hang") hangForever();
  std::string shown = "0.0%";
  out("* formatting " + shown);
  for (int step = 1; step <= 100; ++step) {
    simSleep(0.3);
    std::string next = format("%.1f%%", static_cast<double>(step));
    // Backs over the text on screen before writing the next: 4 backspaces for 9.0%, then 10.0%.
    out(std::string(shown.size(), '\b') + next);
    shown = next;
  }
  out("\n");
  // Done after the last step, so a run stopped midway has not wiped the medium.
  wipeMedium(d);
  h.save();
  return 0;
}

}  // namespace drivesim
