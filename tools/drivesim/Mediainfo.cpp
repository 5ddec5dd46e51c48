// dvd+rw-mediainfo-dummy: what the real program reports of the medium in a simulated drive, in
// its layout: the mounted media's profile, the disc status and the state of the first track. A
// CD makes it stop with "non-DVD media mounted", as the real program does. It only looks: a blank
// medium whose kind is not fixed yet is reported as the DVD+RW the DVD tools would make of it in
// a DVD writer, and stays as it is.
#include <cstdlib>
#include <memory>

#include "Tools.h"

namespace drivesim {

namespace {

// The profile the real program prints after "Mounted Media:".
std::string profileOf(const std::string& type) {
  if (type == "DVD-R") return "11h, DVD-R Sequential";
  if (type == "DVD-RAM") return "12h, DVD-RAM";
  if (type == "DVD-RW") return "14h, DVD-RW Sequential";
  if (type == "DVD+RW") return "1Ah, DVD+RW";
  if (type == "DVD+R") return "1Bh, DVD+R";
  if (type == "DVD+R_DL") return "2Bh, DVD+R Double Layer";
  if (type == "CD-RW") return "Ah, CD-RW";
  return "9h, CD-R";
}

}  // namespace

int mediainfoMain(const Args& args) {
  if (args.size() != 1 || args[0].empty() || args[0][0] == '-') {
    err("usage: dvd+rw-mediainfo /dev/dvd\n");
    return EXIT_FAILURE;
  }
  const std::string& dev = args[0];
  Simulator sim;
  if (!openSimulator(sim, "dvd+rw-mediainfo")) return EXIT_FAILURE;
  int number = sim.resolve(dev);
  std::unique_ptr<DriveHandle> handle =
      number < 0 ? nullptr : std::make_unique<DriveHandle>(sim, number);
  if (handle && !handle->ok()) return EXIT_FAILURE;
  if (handle) handle->settle();
  if (!handle || handle->drive().missing()) {
    err(format(":-( unable to open(\"%s\",O_RDONLY): %s\n", dev.c_str(),
               handle ? "No such device or address" : "No such file or directory"));
    return EXIT_FAILURE;
  }
  const Drive& d = handle->drive();
  out(format("INQUIRY:                [%-8.8s][%-16.16s][%-4.4s]\n", d.vendor.c_str(),
             d.model.c_str(), d.revision.c_str()));
  out("GET [CURRENT] CONFIGURATION:\n");
  if (!d.mediumReady()) {
    err(":-( no media mounted, exiting...\n");
    return EXIT_FAILURE;
  }
  const Medium& m = d.medium;
  std::string type = m.type == "auto" ? (d.writesDvd() ? "DVD+RW" : "CD-R") : m.type;
  out(" Mounted Media:         " + profileOf(type) + "\n");
  if (!startsWith(type, "DVD")) {
    err(":-( non-DVD media mounted, exiting...\n");
    return EXIT_FAILURE;
  }
  long capacity = m.type == "auto" ? kDvdSectors : m.capacity();
  out("READ DISC INFORMATION:\n");
  out(std::string(" Disc status:           ") +
      (m.blank()  ? "blank"
       : m.closed ? "complete"
                  : "appendable") +
      "\n");
  out(format(" Number of Sessions:    %d\n", m.blank() ? 1 : m.sessions()));
  out("READ TRACK INFORMATION[#1]:\n");
  out(std::string(" Track State:           ") + (m.blank() ? "blank" : "complete") + "\n");
  out(" Track Start Address:   0*2KB\n");
  out(format(" Free Blocks:           %ld*2KB\n", m.blank() ? capacity : 0L));
  out(format(" Track Size:            %ld*2KB\n", m.blank() ? capacity : m.usedEnd()));
  out(format("READ CAPACITY:          %ld*2048=%lld\n", m.usedEnd(),
             static_cast<long long>(m.usedEnd()) * kSectorSize));
  return 0;
}

}  // namespace drivesim
