// drivesim: the control command. It shows the drives and changes what a test or a person would
// change by hand: media in and out, the autoload mode, and the faults a drive should show.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "Tools.h"

namespace drivesim {

namespace {

void usage() {
  err("usage: drivesim status\n"
      "       drivesim insert N TYPE [--image FILE] [--written]\n"
      "       drivesim eject N\n"
      "       drivesim load N\n"
      "       drivesim autoload N on|off\n"
      "       drivesim fault N KIND [PERCENT]\n"
      "       drivesim fault N none\n"
      "TYPE: auto, CD-R, CD-RW, DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL\n"
      "KIND: nomedium, written, writeerror, pca, hang, nodevice, badbyte\n");
}

// The size is the sum of the tracks' bytes in whole KB, the rest dropped: tracks of 1048576 and
// 3000 bytes give 1026 KB. A medium still of type auto has no kind to name, so it gets its own
// wording.
std::string describeMedium(const Drive& d) {
  const Medium& m = d.medium;
  if (!m.present()) return "none";
  if (m.blank())
    return m.type == "auto" ? "blank (CD or DVD, set by the first write)" : m.type + " blank";
  long long bytes = 0;
  for (const Track& t : m.tracks) bytes += t.bytes;
  return format("%s %s, %d session%s, %d track%s, %lld KB", m.type.c_str(),
                m.closed ? "closed" : "open", m.sessions(), m.sessions() == 1 ? "" : "s",
                static_cast<int>(m.tracks.size()), m.tracks.size() == 1 ? "" : "s", bytes / 1024);
}

int status(const Simulator& sim) {
  std::vector<int> order = sim.busOrder();
  for (int n = 0; n < sim.driveCount(); ++n) {
    Drive d;
    if (!sim.peek(n, d)) continue;
    int scan = 0;
    // The scd number is the drive's place in the bus order, not its simulator number: with an
    // order of 2, 0, 1, drive 0 is shown as /dev/scd1.
    for (size_t i = 0; i < order.size(); ++i) {
      if (order[i] == n) scan = static_cast<int>(i);
    }
    std::string writes;
    for (const std::string& t : d.writes) writes += (writes.empty() ? "" : ",") + t;
    out(format("%d %s /dev/scd%d '%s %s %s' writes=%s tray=%s medium=%s autoload=%s fault=%s", n,
               d.address.c_str(), scan, d.vendor.c_str(), d.model.c_str(), d.revision.c_str(),
               writes.empty() ? "-" : writes.c_str(), d.trayOpen ? "open" : "closed",
               describeMedium(d).c_str(), d.autoload ? "on" : "off", d.fault.c_str()));
    // writeerror and badbyte depend on a position, so their percentage is shown even at 0. For
    // hang and nodevice it appears above 0 alone, as the fault command stores 0 when none was
    // given.
    if (d.fault == "writeerror" || d.fault == "badbyte" ||
        ((d.fault == "hang" || d.fault == "nodevice") && d.faultPercent > 0)) {
      out(format(" at %d%%", d.faultPercent));
    }
    out(" device=" + d.devicePath() + "\n");
  }
  return 0;
}

bool driveNumber(const Simulator& sim, const std::string& text, int& number) {
  number = sim.resolve(text);
  if (number >= 0) return true;
  err("drivesim: no drive " + text + "\n");
  return false;
}

// A type the drive can write is accepted without asking what it reads. Otherwise the name decides:
// what does not begin with DVD counts as a CD, so CD-RW is tested against readsCd.
bool readsType(const Drive& d, const std::string& type) {
  if (type == "auto" || d.canWrite(type)) return true;
  return startsWith(type, "DVD") ? d.readsDvd : d.readsCd;
}

// Exit code 2 stands for a bad command line, 1 for a drive or file that fails. The words are
// parsed before the drive is opened, so a mistyped option changes nothing.
int insert(const Simulator& sim, const Args& args) {
  if (args.size() < 3) {
    usage();
    return 2;
  }
  int number = 0;
  if (!driveNumber(sim, args[1], number)) return 1;
  std::string type = args[2] == "blank" ? "auto" : args[2];
  if (type != "auto" && !isMediumType(type)) {
    err("drivesim: unknown medium type " + type + "\n");
    return 2;
  }
  std::string image;
  bool written = false;
  for (size_t i = 3; i < args.size(); ++i) {
    if (args[i] == "--image" && i + 1 < args.size()) {
      image = args[++i];
    } else if (args[i] == "--written") {
      written = true;
    } else {
      usage();
      return 2;
    }
  }
  DriveHandle h(sim, number);
  if (!h.ok()) return 1;
  Drive& d = h.drive();
  if (!readsType(d, type)) {
    err("drivesim: drive " + args[1] + " cannot take " + type + " media\n");
    return 1;
  }
  // A medium with contents needs a definite kind, which auto does not give. CD-R is the choice
  // unless the model name begins with DVD and the drive cannot write CD-R; then it is DVD-R.
  if ((written || !image.empty()) && type == "auto") {
    type = startsWith(d.model, "DVD") && !d.canWrite("CD-R") ? "DVD-R" : "CD-R";
  }
  // The new contents are copied aside first, so a failed copy leaves the old medium in place.
  std::string fresh = d.imagePath() + ".new";
  long long bytes = 0;
  if (!image.empty() && (isDirectory(image) || !copyFile(image, fresh, bytes))) {
    unlink(fresh.c_str());
    err("drivesim: cannot copy " + image + " to " + d.imagePath() + "\n");
    return 1;
  }
  insertBlank(d, type);
  // The rename follows insertBlank, so the new contents are put in place last, over whatever image
  // is there. If it fails, the return comes before h.save().
  if (!image.empty()) {
    if (rename(fresh.c_str(), d.imagePath().c_str()) != 0) {
      err("drivesim: cannot write " + d.imagePath() + "\n");
      return 1;
    }
    Track t;
    t.bytes = bytes;
    // Rounded up, so a last partial sector counts: 2049 bytes take 2 sectors of 2048. An empty
    // image file gives 0 sectors, hence no track and a medium left open.
    t.sectors = static_cast<long>((t.bytes + kSectorSize - 1) / kSectorSize);
    if (t.sectors > 0) d.medium.tracks.push_back(t);
    d.medium.closed = !d.medium.tracks.empty();
  } else if (written) {
    fillAsWritten(d);
  }
  return h.save() ? 0 : 1;
}

int faultCommand(const Simulator& sim, const Args& args) {
  if (args.size() < 3 || args.size() > 4) {
    usage();
    return 2;
  }
  int number = 0;
  if (!driveNumber(sim, args[1], number)) return 1;
  std::string kind = args[2];
  if (kind == "no-medium") kind = "nomedium";
  if (kind == "write-error") kind = "writeerror";
  if (kind == "power-calibration" || kind == "pcaerror") kind = "pca";
  if (kind == "no-device") kind = "nodevice";
  const std::vector<std::string> kinds = {"none", "nomedium", "written",  "writeerror",
                                          "pca",  "hang",     "nodevice", "badbyte"};
  bool knownKind = false;
  for (const std::string& k : kinds) knownKind = knownKind || k == kind;
  if (!knownKind) {
    err("drivesim: unknown fault " + args[2] + "\n");
    usage();
    return 2;
  }
  // The default for the faults that strike at a position is halfway, 50; for the others it is 0. A
  // fourth word replaces it, and 25 and 25% mean the same.
  long long percent = kind == "writeerror" || kind == "badbyte" ? 50 : 0;
  if (args.size() == 4) {
    std::string p = args[3];
    if (endsWith(p, "%")) p.pop_back();
    if (!parseLong(p, percent) || percent < 0 || percent > 100) {
      err("drivesim: the percentage must be a number from 0 to 100\n");
      return 2;
    }
  }
  DriveHandle h(sim, number);
  if (!h.ok()) return 1;
  Drive& d = h.drive();
  d.fault = kind;
  d.faultPercent = static_cast<int>(percent);
  // The written fault also changes the medium itself, so setting the fault to none later does not
  // take the contents out again.
  if (kind == "written") fillAsWritten(d);
  return h.save() ? 0 : 1;
}

}  // namespace

int controlMain(const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
    usage();
    return args.empty() ? 2 : 0;
  }
  Simulator sim;
  if (!openSimulator(sim, "drivesim")) return 1;
  const std::string& command = args[0];
  if (command == "status") return status(sim);
  if (command == "insert") return insert(sim, args);
  if (command == "fault") return faultCommand(sim, args);
  // The word count is part of the test, so eject or load with a missing or extra word falls
  // through to the usage text and exit code 2.
  if ((command == "eject" || command == "load") && args.size() == 2) {
    int number = 0;
    if (!driveNumber(sim, args[1], number)) return 1;
    DriveHandle h(sim, number);
    if (!h.ok()) return 1;
    Drive& d = h.drive();
    if (command == "eject") {
      // Taken out by hand: the tray stays open and empty.
      d.trayOpen = true;
      d.medium = Medium();
      unlink(d.imagePath().c_str());
    } else {
      // Closes the tray on whatever medium the record holds; unlike eject, it leaves medium and
      // image alone.
      d.trayOpen = false;
    }
    return h.save() ? 0 : 1;
  }
  if (command == "autoload" && args.size() == 3 && (args[2] == "on" || args[2] == "off")) {
    int number = 0;
    if (!driveNumber(sim, args[1], number)) return 1;
    DriveHandle h(sim, number);
    if (!h.ok()) return 1;
    h.drive().autoload = args[2] == "on";
    return h.save() ? 0 : 1;
  }
  usage();
  return 2;
}

}  // namespace drivesim
