// cdrecord-dummy: the CD writing program of the simulator. It takes the arguments of the real
// program and prints its lines: the bus scan, the inquiry with the SCSI trace of "-V", the
// capabilities, TOC, ATIP and multi-session offsets, and the course of a blank or a write with
// its capacity, track, progress and fixation lines. What it writes lands in the medium image.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>

#include "Tools.h"

namespace drivesim {

namespace {

// The name the tool gives itself in its messages.
const char* toolName() { return flavour() == Flavour::kWodim ? "wodim" : "cdrecord"; }
// Exit status that the functions below return for a failure.
constexpr int kExitError = 255;

// Filled in steps: parseOptions sets the request, openTrack finds the offset and the byte count,
// write stores the sector count, and Burner::burn completes both counts for a track whose length
// was not known beforehand.
struct TrackSpec {
  std::string source;  // file, "-" for standard input, or a device
  bool audio = false;
  bool pad = false;
  long padSectors = 0;   // padsize=
  long long tsize = -1;  // bytes, from tsize=
  // Takes the length from the ISO 9660 volume instead of the file size; a tsize given as well
  // still wins.
  bool isosize = false;
  // Filled in before writing.
  long long dataOffset = 0;  // where the payload starts in the file (after a WAV header)
  long long bytes = -1;      // payload bytes, -1 while unknown
  // Length on the disc including padding, so it can exceed what bytes alone would need.
  long sectors = 0;
};

// The whole command line after parsing. A non-empty bad holds the argument that could not be
// accepted, and cdrecordMain then stops before it opens the simulator.
struct Options {
  std::string dev;
  bool haveDev = false;
  int verbose = 0;
  int scsiVerbose = 0;
  bool version = false, help = false, scanbus = false, inq = false, prcap = false, toc = false;
  bool atip = false, msinfo = false, eject = false, load = false, dummy = false, multi = false;
  bool overburn = false, burnfree = false, dao = false, checkdrive = false, fix = false;
  bool force = false;
  std::string blank;
  int speed = 0;
  int gracetime = 9;
  std::vector<TrackSpec> tracks;
  std::string bad;
};

// Turns a number with an optional unit letter into bytes: "300s" is 300 * 2048 = 614400, and
// "650m" is 650 * 1048576 = 681574400. Without a letter the number is bytes already. On failure it
// returns false and leaves the output argument untouched.
bool parseSize(const std::string& text, long long& bytes) {
  if (text.empty()) return false;
  std::string digits = text;
  long long unit = 1;
  char last = digits.back();
  if (last == 's' || last == 'S') unit = 2048;
  if (last == 'k' || last == 'K') unit = 1024;
  if (last == 'm' || last == 'M') unit = 1024 * 1024;
  if (last == 'f' || last == 'F') unit = 2352;
  if (last == 'b' || last == 'B') unit = 1;
  // A unit of 1 can mean "no letter" or an explicit b, hence the second test for b. A letter that
  // is not a known unit stays in the text for parseLong to judge.
  if (unit != 1 || last == 'b' || last == 'B') digits.pop_back();
  long long n = 0;
  // Dividing the limit by the unit keeps the product at or below 2^50, so the multiplication below
  // cannot overflow.
  if (!parseLong(digits, n) || n < 0 || n > (1LL << 50) / unit) return false;
  bytes = n * unit;
  return true;
}

// Track options depend on their place in the command line. -audio and -pad stay in force until
// they are switched off, while tsize=, padsize= and -isosize apply to the next track only.
Options parseOptions(const Args& args) {
  Options o;
  bool audio = false, pad = false;
  long padSectors = 0;
  long long tsize = -1;
  bool isosize = false;
  // Cuts at the first equals sign, so the value may contain further ones.
  auto value = [](const std::string& a) { return a.substr(a.find('=') + 1); };
  for (const std::string& a : args) {
    // Nothing after the first bad argument is looked at, which makes that one the argument the
    // error message names.
    if (!o.bad.empty()) break;
    long long n = 0;
    if (startsWith(a, "dev=")) {
      o.dev = value(a);
      o.haveDev = true;
    } else if (startsWith(a, "speed=")) {
      if (!parseLong(value(a), n) || n < 0 || n > 1000) o.bad = a;
      o.speed = static_cast<int>(n);
    } else if (startsWith(a, "gracetime=")) {
      if (!parseLong(value(a), n) || n < 0 || n > 999) o.bad = a;
      o.gracetime = static_cast<int>(n);
    } else if (startsWith(a, "blank=")) {
      o.blank = value(a);
    } else if (startsWith(a, "driveropts=")) {
      // Assigned rather than combined, so the last driveropts= on the line decides.
      o.burnfree = value(a).find("burnfree") != std::string::npos;
    } else if (startsWith(a, "tsize=")) {
      if (!parseSize(value(a), tsize)) o.bad = a;
    } else if (startsWith(a, "padsize=")) {
      long long bytes = 0;
      if (!parseSize(value(a), bytes)) o.bad = a;
      // Padding is kept in whole 2048-byte sectors, rounded up: padsize=1 gives one sector,
      // padsize=15s gives 30720 bytes and so 15.
      padSectors = static_cast<long>((bytes + 2047) / 2048);
    } else if (startsWith(a, "timeout=") || startsWith(a, "debug=") || startsWith(a, "kdebug=") ||
               startsWith(a, "kd=") || startsWith(a, "fs=") || startsWith(a, "ts=") ||
               startsWith(a, "driver=") || startsWith(a, "mcn=") || startsWith(a, "isrc=") ||
               startsWith(a, "index=") || startsWith(a, "pregap=") || startsWith(a, "defpregap=") ||
               startsWith(a, "textfile=") || startsWith(a, "cuefile=") ||
               startsWith(a, "formattype=") || startsWith(a, "-msifile=")) {
      // Accepted and without effect on a simulated drive.
    } else if (a == "-version") {
      o.version = true;
    } else if (a == "-help" || a == "-h") {
      o.help = true;
    } else if (a == "-scanbus") {
      o.scanbus = true;
    } else if (a == "-inq") {
      o.inq = true;
    } else if (a == "-prcap") {
      o.prcap = true;
    } else if (a == "-checkdrive") {
      o.checkdrive = true;
    } else if (a == "-toc") {
      o.toc = true;
    } else if (a == "-atip") {
      o.atip = true;
    } else if (a == "-msinfo") {
      o.msinfo = true;
    } else if (a == "-eject") {
      o.eject = true;
    } else if (a == "-load" || a == "-lock") {
      o.load = true;
    } else if (a == "-dummy") {
      o.dummy = true;
    } else if (a == "-multi") {
      o.multi = true;
    } else if (a == "-overburn") {
      o.overburn = true;
    } else if (a == "-fix") {
      o.fix = true;
    } else if (a == "-force") {
      o.force = true;
    } else if (a == "-dao" || a == "-sao") {
      o.dao = true;
    } else if (a == "-audio") {
      // Holds for all following tracks until -data or one of the other data modes clears it.
      audio = true;
    } else if (a == "-data" || a == "-mode2" || a == "-xa" || a == "-xa1" || a == "-xa2" ||
               a == "-xamix" || a == "-cdi") {
      audio = false;
    } else if (a == "-pad") {
      pad = true;
    } else if (a == "-nopad") {
      pad = false;
    } else if (a == "-isosize") {
      isosize = true;
    } else if (a == "-silent" || a == "-s" || a == "-tao" || a == "-raw" || a == "-raw96r" ||
               a == "-raw96p" || a == "-raw16" || a == "-clone" || a == "-waiti" || a == "-immed" ||
               a == "-text" || a == "-useinfo" || a == "-nofix" || a == "-ignsize" ||
               a == "-reset" || a == "-abort" || a == "-setdropts" || a == "-preemp" ||
               a == "-nopreemp" || a == "-copy" || a == "-nocopy" || a == "-scms" ||
               a == "-shorttrack" || a == "-noshorttrack" || a == "-packet" || a == "-noclose" ||
               a == "-swab" || a == "-format" || a == "-d" || a == "-kd") {
      // Write modes and options that change nothing in the simulation.
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of('v', 1) == std::string::npos) {
      // Counts the letters, so -vvv adds 3, just as three separate -v would.
      o.verbose += static_cast<int>(a.size()) - 1;
    } else if (a.size() > 1 && a[0] == '-' && a.find_first_not_of('V', 1) == std::string::npos) {
      o.scsiVerbose += static_cast<int>(a.size()) - 1;
    } else if (a == "-verbose") {
      ++o.verbose;
    } else if (a == "-Verbose") {
      ++o.scsiVerbose;
    } else if (a == "-" || (!a.empty() && a[0] != '-' && a.find('=') == std::string::npos)) {
      // A track is "-" for standard input or a word with neither a leading dash nor an equals
      // sign. A file name containing "=" falls through to the bad-option branch instead.
      TrackSpec t;
      t.source = a;
      // The .wav ending makes this one track audio without changing the setting for the tracks
      // after it.
      t.audio = audio || endsWith(a, ".wav") || endsWith(a, ".WAV");
      // Audio always carries the pad flag, but trackSectors adds its 15 sectors to data tracks
      // only.
      t.pad = pad || t.audio;
      t.padSectors = padSectors;
      t.tsize = tsize;
      t.isosize = isosize;
      o.tracks.push_back(t);
      // The one-track options go back to their defaults: with "tsize=10m a.iso b.iso", a.iso gets
      // the 10 MB and b.iso is measured from its file.
      padSectors = 0;
      tsize = -1;
      isosize = false;
    } else {
      o.bad = a;
    }
  }
  return o;
}

// The version lines: cdrtools put name, version and copyright on one line; wodim prints a line
// for programs that look for a cdrecord version, its own name and version alone, and two lines of
// copyright, the second without a version.
void printVersion(void (*print)(const std::string&)) {
  // The caller chooses the stream: -version passes out because the text is the result, banner
  // passes err.
  if (flavour() == Flavour::kWodim) {
    print("Cdrecord-yelling-line-to-tell-frontends-to-use-it-like-version 2.01.01a03-dvd \n");
    print("Wodim 1.1.11\n");
    print("Copyright (C) 2006 Cdrkit suite contributors\n");
    print("Based on works from the cdrtools authors, Copyright (C) 1995-2006, the same\n");
  } else {
    print("Cdrecord-dummy 2.01.01a03 (drivesim) Copyright (C) 2026 the Vedizodez developers\n");
  }
}

// A run that talks to a drive starts with the version line of cdrtools; wodim names its version
// in the header instead.
void banner() {
  if (flavour() == Flavour::kCdrecord) printVersion(err);
}

// Makes the text exactly width characters long, cutting or filling with spaces: "AB" with width 8
// becomes "AB" and six spaces. The quoted inquiry columns rely on this fixed width.
std::string padded(const std::string& s, size_t width) {
  std::string r = s.substr(0, width);
  r.resize(width, ' ');
  return r;
}

std::string inquiryFields(const Drive& d) {
  return format("'%s' '%s' '%s'", padded(d.vendor, 8).c_str(), padded(d.model, 16).c_str(),
                padded(d.revision, 4).c_str());
}

void printInquiry(const Drive& d) {
  out("Device type    : Removable CD-ROM\n");
  out("Version        : 5\n");
  out("Response Format: 2\n");
  out("Capabilities   : \n");
  out("Vendor_info    : '" + padded(d.vendor, 8) + "'\n");
  // The two programs spell this label differently, so the odd spelling belongs to the output and
  // must stay.
  out((flavour() == Flavour::kWodim ? "Identification : '" : "Identifikation : '") +
      padded(d.model, 16) + "'\n");
  out("Revision       : '" + padded(d.revision, 4) + "'\n");
  // The DVD test comes first because writesAnything below would otherwise claim the DVD writers
  // for the CD-RW line.
  if (d.writesDvd()) {
    out("Device seems to be: Generic mmc2 DVD-R/DVD-RW.\n");
  } else if (d.writesAnything()) {
    out("Device seems to be: Generic mmc CD-RW.\n");
  } else {
    out("Device seems to be: Generic mmc2 DVD-ROM.\n");
  }
}

void printDriver(const Drive& d) {
  if (d.writesAnything()) {
    out("Using generic SCSI-3/mmc   CD-R/CD-RW driver (mmc_cdr).\n");
    out("Driver flags   : MMC-3 SWABAUDIO BURNFREE \n");
    out("Supported modes: TAO PACKET SAO SAO/R96P SAO/R96R RAW/R16 RAW/R96P RAW/R96R\n");
  } else {
    out("Using generic SCSI-3/mmc CD-ROM driver (mmc_cd).\n");
    out("Driver flags   : SWABAUDIO \n");
    out("Supported modes: \n");
  }
}

// Shows o.dev, which cdrecordMain has filled by now even when no dev= was given, so the line names
// the drive that was really chosen.
void printHeader(const Options& o, const Drive& d) {
  out("scsidev: '" + o.dev + "'\n");
  out(format("scsibus: %d target: %d lun: %d\n", d.bus(), d.target(), d.lun()));
  out("Linux sg driver version: 3.5.27\n");
  if (flavour() == Flavour::kWodim) {
    out("Wodim version: 1.1.11\n");
  } else {
    out("Using libscg of the drive simulator.\n");
  }
  if (o.burnfree) out("Driveropts: 'burnfree'\n");
  out("SCSI buffer size: 64512\n");
  out("atapi: 1\n");
}

// Prints text only; the command bytes are a string from the caller and nothing is sent to a
// device.
void traceCommand(const Drive& d, const char* name, const char* cdb) {
  out(format("Executing '%s' command on Bus %d Target %d, Lun %d timeout 40s\n", name, d.bus(),
             d.target(), d.lun()));
  out(format("CDB:  %s\n", cdb));
}

// TEST UNIT READY and INQUIRY, as every run on a drive starts with them; with -V their trace.
void testUnitReady(const Options& o, const Drive& d) {
  if (o.scsiVerbose == 0) return;
  traceCommand(d, "test unit ready", "00 00 00 00 00 00");
  if (!d.mediumReady()) {
    // The additional sense qualifier: with code 3A, medium not present, 1 says the tray is closed
    // and 2 that it is open. The same number goes into byte 13 of the sense data, the Sense Code
    // line and the lookup of its text, so the three agree.
    int qualifier = d.trayOpen ? 2 : 1;
    out(format("%s: Input/output error. test unit ready: scsi sendcmd: no error\n", toolName()));
    out("CDB:  00 00 00 00 00 00\n");
    out("status: 0x2 (CHECK CONDITION)\n");
    out(format("Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 3A %02X 00 00\n", qualifier));
    out("Sense Key: 0x2 Not Ready, Segment 0\n");
    out(format("Sense Code: 0x3A Qual 0x%02X (%s) Fru 0x0\n", qualifier,
               senseText(0x3A, qualifier).c_str()));
    out("Sense flags: Blk 0 (not valid) \n");
  }
  out("cmd finished after 0.001s timeout 40s\n");
  // The inquiry is traced even after a failed ready test, since a drive answers INQUIRY without a
  // disc. The function returns nothing; callers test mediumReady themselves.
  traceCommand(d, "inquiry", "12 00 00 00 60 00");
  out("cmd finished after 0.001s timeout 40s\n");
}

// Prints the message and returns the status, so that a caller can leave with "return noDisk()".
// noSuchDevice works the same way.
int noDisk() {
  err(format("%s: No disk / Wrong disk!\n", toolName()));
  return kExitError;
}

int noSuchDevice() {
  err(format("%s: No such device or address. Cannot open SCSI driver!\n", toolName()));
  err(format("%s: For possible targets try 'cdrecord -scanbus'. Make sure you are root.\n",
             toolName()));
  return kExitError;
}

void printUsage() {
  err(format("Usage: %s [options] track1...trackn\n", toolName()));
  err("Options:\n"
      "\t-version\tprint version information and exit\n"
      "\tdev=target\tSCSI target to use as CD/DVD-Recorder\n"
      "\tgracetime=#\tset the grace time before starting to write to #.\n"
      "\ttimeout=#\tset the default SCSI command timeout to #.\n"
      "\tdebug=#,-d\tSet to # or increment misc debug level\n"
      "\t-verbose,-v\tincrement general verbose level by one\n"
      "\t-Verbose,-V\tincrement SCSI command transport verbose level by one\n"
      "\t-silent,-s\tdo not print status of failed SCSI commands\n"
      "\tdriveropts=opt\ta comma separated list of driver specific options\n"
      "\t-checkdrive\tcheck if a driver for the drive is present\n"
      "\t-prcap\t\tprint drive capabilities for MMC compliant drives\n"
      "\t-inq\t\tdo an inquiry for the drive and exit\n"
      "\t-scanbus\tscan the SCSI and IDE buses and exit\n"
      "\t-overburn\tallow to write more than the official size of a medium\n"
      "\t-useinfo\tuse *.inf files to overwrite audio options.\n"
      "\tspeed=#\t\tset speed of drive\n"
      "\tblank=type\tblank a CD-RW disc (see blank=help)\n"
      "\t-load\t\tload the disk and exit (works only with tray loader)\n"
      "\t-eject\t\teject the disk after doing the work\n"
      "\t-dummy\t\tdo everything with laser turned off\n"
      "\t-msinfo\t\tretrieve multi-session info for mkisofs\n"
      "\t-toc\t\tretrieve and print TOC/PMA data\n"
      "\t-atip\t\tretrieve and print ATIP data\n"
      "\t-multi\t\tgenerate a TOC that allows multi session\n"
      "\t-fix\t\tfixate a corrupt or unfixated disk (generate a TOC)\n"
      "\t-nofix\t\tdo not fixate disk after writing tracks\n"
      "\t-waiti\t\twait until input is available before opening SCSI\n"
      "\t-force\t\tforce to continue on some errors to allow blanking bad disks\n"
      "\t-tao\t\tWrite disk in TAO mode.\n"
      "\t-dao\t\tWrite disk in SAO mode.\n"
      "\t-sao\t\tWrite disk in SAO mode.\n"
      "\t-raw\t\tWrite disk in RAW mode.\n"
      "\ttsize=#\t\tLength of valid data in next track\n"
      "\tpadsize=#\tAmount of padding for next track\n"
      "\t-text\t\tWrite CD-Text from information from *.inf or *.cue files\n"
      "\t-audio\t\tSubsequent tracks are CD-DA audio tracks\n"
      "\t-data\t\tSubsequent tracks are CD-ROM data mode 1 - 2048 bytes (default)\n"
      "\t-isosize\tUse iso9660 file system size for next data track\n"
      "\t-pad\t\tPad data tracks with 15 zeroed sectors\n"
      "\t\t\tPad audio tracks to a multiple of 2352 bytes\n"
      "\t-nopad\t\tDo not pad data tracks (default)\n"
      "Use 'blank=help' to get a list of valid blanking options.\n");
}

// First gathers the readable drives and the highest bus number, then prints a full table of eight
// targets for each bus from 0 up. Bus 0 is printed even when no drive was found, because maxBus
// starts at 0.
int scanbus(const Simulator& sim) {
  banner();
  out("Linux sg driver version: 3.5.27\n");
  out("Using libscg of the drive simulator.\n");
  std::vector<Drive> drives;
  int maxBus = 0;
  for (int n : sim.busOrder()) {
    Drive d;
    if (sim.peek(n, d)) {
      drives.push_back(d);
      maxBus = std::max(maxBus, d.bus());
    }
  }
  for (int bus = 0; bus <= maxBus; ++bus) {
    out(format("scsibus%d:\n", bus));
    for (int target = 0; target < 8; ++target) {
      const Drive* found = nullptr;
      for (const Drive& d : drives) {
        // Only LUN 0 has a row in this table. If two drives share an address, the later one is
        // shown.
        if (d.bus() == bus && d.target() == target && d.lun() == 0) found = &d;
      }
      // The second column is bus * 100 + target, so target 2 on bus 1 appears as 102.
      std::string where = format("\t%d,%d,0\t%3d) ", bus, target, bus * 100 + target);
      // A drive marked as missing gets the same "*" as an empty slot.
      if (found != nullptr && !(found->missing())) {
        out(where + inquiryFields(*found) + " Removable CD-ROM\n");
      } else {
        out(where + "*\n");
      }
    }
  }
  return 0;
}

void printCapabilities(const Drive& d) {
  auto line = [](bool does, const char* verb, const char* what) {
    out(format("  Does %s%s %s media\n", does ? "" : "not ", verb, what));
  };
  out("\nDrive capabilities, per MMC-3 page 2A:\n\n");
  line(d.readsCd, "read", "CD-R");
  line(d.canWrite("CD-R"), "write", "CD-R");
  line(d.readsCd, "read", "CD-RW");
  line(d.canWrite("CD-RW"), "write", "CD-RW");
  line(d.readsDvd, "read", "DVD-ROM");
  line(d.readsDvd, "read", "DVD-R");
  line(d.canWrite("DVD-R"), "write", "DVD-R");
  line(d.readsDvd, "read", "DVD-RAM");
  line(d.canWrite("DVD-RAM"), "write", "DVD-RAM");
  // Page 2A has no bits for the plus formats; they are only named when the drive has them.
  if (d.canWrite("DVD+R")) out("  Does write DVD+R media\n");
  if (d.canWrite("DVD+RW")) out("  Does write DVD+RW media\n");
  out(format("  Does %ssupport test writing\n\n", d.writesAnything() ? "" : "not "));
  out("  Does read Mode 2 Form 1 blocks\n");
  out("  Does read Mode 2 Form 2 blocks\n");
  out("  Does read digital audio blocks\n");
  out("  Does support Buffer-Underrun-Free recording\n");
  out("  Loading mechanism type: tray\n");
  out("  Does support ejection of CD via START/STOP command\n\n");
  // Speed 1 on a CD is 75 sectors of 2352 bytes a second, about 176 kB, so 48x shows as 8448 kB/s.
  // The kB/s column comes from the CD speed alone, and the DVD speed is printed only as a factor.
  int readKb = d.cdReadSpeed * 176;
  out(format("  Maximum read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", readKb, d.cdReadSpeed,
             d.dvdReadSpeed));
  // The current speeds repeat the maximum values, for reading here and for writing below.
  out(format("  Current read  speed: %5d kB/s (CD %3dx, DVD %2dx)\n", readKb, d.cdReadSpeed,
             d.dvdReadSpeed));
  int writeKb = d.cdWriteSpeed * 176;
  out(format("  Maximum write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", writeKb, d.cdWriteSpeed,
             d.dvdWriteSpeed));
  out(format("  Current write speed: %5d kB/s (CD %3dx, DVD %2dx)\n", writeKb, d.cdWriteSpeed,
             d.dvdWriteSpeed));
  out("  Buffer size in KB: 2048\n");
}

// Converts a block address to disc time, which runs 150 frames ahead: address 0 is "00:02:00" and
// 4350 is "01:00:00". Callers that want the plain duration of a length subtract 150 first.
std::string msf(long lba) {
  long frames = lba + 150;
  return format("%02ld:%02ld:%02ld", frames / (75 * 60), (frames / 75) % 60, frames % 75);
}

int printToc(const Drive& d) {
  const Medium& m = d.medium;
  if (m.blank()) {
    err(format("%s: Cannot read TOC header\n", toolName()));
    err(format("%s: Cannot read TOC/PMA\n", toolName()));
    return kExitError;
  }
  // Tracks are numbered from 1 in the order in which they are stored, so the size of the list is
  // also the last track number.
  out(format("first: 1 last %d\n", static_cast<int>(m.tracks.size())));
  int number = 1;
  for (const Track& t : m.tracks) {
    // The figure in parentheses is the address in 512-byte units, four to a sector: a start of
    // 1000 shows as 4000. Control is 4 for a data track and 0 for audio.
    out(format("track: %3d lba: %9ld (%9ld) %s adr: 1 control: %d mode: %d\n", number++, t.start,
               t.start * 4, msf(t.start).c_str(), t.audio ? 0 : 4, t.audio ? 0 : 1));
  }
  // The lead-out takes its control value from the last track. Reading back() relies on the blank
  // test at the top.
  long lout = m.usedEnd();
  out(format("track:lout lba: %9ld (%9ld) %s adr: 1 control: %d mode: -1\n", lout, lout * 4,
             msf(lout).c_str(), m.tracks.back().audio ? 0 : 4));
  return 0;
}

// Describes the medium in one of two forms: a DVD gets its class, type and status and returns
// early, anything else gets the ATIP block. write calls this for CDs too, so the text is also part
// of a burn's output.
int printAtip(const Drive& d) {
  const Medium& m = d.medium;
  // A medium whose type is still "auto" counts as not erasable, without asking erasable().
  bool erasable = m.type != "auto" && m.erasable();
  if (m.isDvd()) {
    out(format("Mounted media class:      DVD\nMounted media type:       %s\n", m.type.c_str()));
    out(format("Disk Is %serasable\n", erasable ? "" : "not "));
    out(format("data type:                standard\ndisk status:              %s\n",
               m.blank() ? "empty" : (m.closed ? "complete" : "incomplete/appendable")));
    out("Manuf. index: 6\nManufacturer: Virtual media works\n");
    return 0;
  }
  out("ATIP info from disk:\n");
  out(format("  Indicated writing power: %d\n", erasable ? 5 : 4));
  if (erasable) out("  Reference speed: 4\n");
  out("  Is not unrestricted\n");
  out(format("  Is %serasable\n", erasable ? "" : "not "));
  if (erasable) {
    out("  Disk sub type: High speed Rewritable (CAV) media (1)\n");
  } else {
    out("  Disk sub type: Medium Type A, low Beta category (A-) (2)\n");
  }
  out("  ATIP start of lead in:  -11849 (97:24/01)\n");
  // The time is the plain capacity, with the 150 frames of msf taken off again: 360000 sectors
  // show as 80:00:00, not 80:02:00.
  out(format("  ATIP start of lead out: %ld (%s)\n", m.capacity(),
             msf(m.capacity() - 150).c_str()));
  out(format("Disk type:    %s\n",
             erasable ? "Phase change" : "Long strategy type (Cyanine, AZO or similar)"));
  out("Manuf. index: 11\n");
  out("Manufacturer: Virtual media works\n");
  return 0;
}

// Prints the start of the last session and the next writable sector as "a,b", the pair mkisofs
// takes with -C. A blank disc has no session to name and a closed one no writable address, so both
// end with an error and nothing on standard output.
int printMsinfo(const Drive& d) {
  const Medium& m = d.medium;
  if (m.blank()) {
    err(format("%s: Cannot read session offset\n", toolName()));
    return kExitError;
  }
  if (m.closed) {
    err(format("%s: Cannot read first writable address\n", toolName()));
    return kExitError;
  }
  out(format("%ld,%ld\n", m.lastSessionStart(), m.nextWritable()));
  return 0;
}

// The accepted words for blank=. "help" is not among them because cdrecordMain answers it before a
// drive is opened. A word added here needs handling in blank() as well, or it is accepted without
// changing the disc's tracks.
const std::vector<std::string>& blankModes() {
  static const std::vector<std::string> modes = {"all",     "disc",   "disk",      "fast",
                                                 "minimal", "track",  "unreserve", "trtail",
                                                 "unclose", "session"};
  return modes;
}

void printBlankHelp() {
  err("Blanking options:\n"
      "\tall\t\tblank the entire disk\n"
      "\tdisc\t\tblank the entire disk\n"
      "\tdisk\t\tblank the entire disk\n"
      "\tfast\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
      "\tminimal\t\tminimally blank the entire disk (PMA, TOC, pregap)\n"
      "\ttrack\t\tblank a track\n"
      "\tunreserve\tunreserve a track\n"
      "\ttrtail\t\tblank a track tail\n"
      "\tunclose\t\tunclose last session\n"
      "\tsession\t\tblank last session\n");
}

// The medium decides whether the DVD or the CD limit applies, so its type must be settled before
// the call. On a 48x drive, speed=4 gives 4, while 0 or 52 gives 48. The result is at least 1,
// which blank and write count on when they divide by it.
int writeSpeed(const Options& o, const Drive& d) {
  int max = d.medium.isDvd() ? d.dvdWriteSpeed : d.cdWriteSpeed;
  if (max <= 0) max = 1;
  if (o.speed <= 0 || o.speed > max) return max;
  return o.speed;
}

// wodim writes the speed as "  4.0", cdrtools 2.01 as "4".
std::string speedText(int speed) {
  return flavour() == Flavour::kWodim ? format("%5.1f", static_cast<double>(speed))
                                      : format("%d", speed);
}

// Waits out the grace time in the middle of the line and completes it afterwards. Both callers run
// this before they change the medium, so a run stopped during the wait leaves the disc as it was.
void lastChance(const Options& o) {
  err(format("Last chance to quit, starting %s write in %4d seconds.", o.dummy ? "dummy" : "real",
             o.gracetime));
  simSleep(o.gracetime);
  err(" Operation starts.\n");
}

// Checks the blanking word, then the disc, waits, and only then asks whether the drive can erase
// this medium, so that refusal comes after the grace period. The tracks change only after the
// simulated blanking time has passed.
int blank(const Options& o, DriveHandle& h) {
  Drive& d = h.drive();
  if (std::find(blankModes().begin(), blankModes().end(), o.blank) == blankModes().end()) {
    err(format("%s: Bad blanking type '%s'.\n", toolName(), o.blank.c_str()));
    printBlankHelp();
    return kExitError;
  }
  if (!d.mediumReady()) return noDisk();
  // Comes before writeSpeed and the erasable test, which both go by the kind of medium. The last
  // argument is true here and false in write.
  fixMediumKind(d, false, true);
  int speed = writeSpeed(o, d);
  out(format("Starting to write CD/DVD at speed %s in %s BLANK mode for single session.\n",
             speedText(speed).c_str(), o.dummy ? "dummy" : "real"));
  lastChance(o);
  const std::string& mode = o.blank;
  if (mode == "all" || mode == "disc" || mode == "disk") {
    out("Blanking entire disk\n");
  } else if (mode == "fast" || mode == "minimal") {
    out("Blanking PMA, TOC, pregap\n");
  } else if (mode == "session") {
    out("Blanking last session\n");
  } else if (mode == "track") {
    out("Blanking a track\n");
  } else {
    out("Blanking " + mode + "\n");
  }
  // Drive and medium must both allow it: a writer, an erasable disc, and a type this drive can
  // write. The state is saved even on refusal, which keeps what settling the drive may have
  // changed.
  if (!d.writesAnything() || !d.medium.erasable() || !d.canWrite(d.medium.type)) {
    printScsiError(toolName(), "blank unit", "A1 01 00 00 00 00 00 00 00 00 00 00", 5, 0x30, 0x05);
    err(format("%s: Cannot blank disk, aborting.\n", toolName()));
    h.save();
    return kExitError;
  }
  if (d.fault == "hang") hangForever();
  double start = wallClock();
  bool whole = mode == "all" || mode == "disc" || mode == "disk";
  // A full blank takes the time of writing the whole disc: 360000 sectors are 4800 seconds at 1x
  // and 1200 at 4x. The other modes take 120 seconds divided by the speed, 30 at 4x.
  double seconds = whole ? static_cast<double>(d.medium.capacity()) / 75 / speed : 120.0 / speed;
  simSleep(seconds);
  // A dummy run prints and waits like a real one but leaves the tracks alone.
  if (!o.dummy) {
    Medium& m = d.medium;
    if (whole || mode == "fast" || mode == "minimal") {
      wipeMedium(d);
    } else if (mode == "session" && !m.tracks.empty()) {
      // The number is copied first because back() changes as tracks are removed. All tracks of the
      // last session go, earlier sessions stay, and the disc is opened again for writing.
      int last = m.tracks.back().session;
      while (!m.tracks.empty() && m.tracks.back().session == last) m.tracks.pop_back();
      m.closed = false;
    } else if (mode == "track" && !m.tracks.empty()) {
      // Only the last track goes, even if its session holds others.
      m.tracks.pop_back();
      m.closed = false;
    } else if (mode == "unclose") {
      m.closed = false;
    }
    // Removing the last remaining track has to leave the same state as a full blank, so the medium
    // is wiped here too.
    if (m.tracks.empty()) wipeMedium(d);
  }
  out(format("Blanking time: %8.3fs\n", wallClock() - start));
  if (o.eject) d.trayOpen = true;
  h.save();
  return 0;
}

// Reads the WAV header so that only the samples reach the disc.
long long wavDataOffset(int fd, long long& dataBytes) {
  // Finds the samples by walking the RIFF chunks. dataBytes goes in as the length of the file and
  // comes back as the length of the samples. For a file that is not a WAV, or has no data chunk,
  // the result is 0 and dataBytes stays as it was, so the whole file is written.
  unsigned char head[12];
  if (!readAt(fd, 0, head, sizeof head) || memcmp(head, "RIFF", 4) != 0 ||
      memcmp(head + 8, "WAVE", 4) != 0) {
    return 0;
  }
  // The first chunk follows the 12-byte RIFF header. With a 16-byte format chunk the next one is
  // at 12 + 8 + 16 = 36 and its samples start at 44.
  long long pos = 12;
  // The limit of 64 chunks bounds the search in a damaged file.
  for (int i = 0; i < 64; ++i) {
    unsigned char chunk[8];
    if (!readAt(fd, pos, chunk, 8)) break;
    // The size is little-endian. The top byte is widened before the shift so that a value of 0x80
    // or more there does not make the size negative.
    long long size =
        chunk[4] | (chunk[5] << 8) | (chunk[6] << 16) | (static_cast<long long>(chunk[7]) << 24);
    if (memcmp(chunk, "data", 4) == 0) {
      // Takes the smaller of what the file still holds and what the header claims, so a wrong size
      // in the header cannot lead to reads beyond the end.
      dataBytes = std::min(dataBytes - pos - 8, size);
      return pos + 8;
    }
    if (memcmp(chunk, "\0\0\0\0", 4) == 0) break;
    // RIFF chunks are padded to an even length: a chunk of 17 bytes takes 8 + 17 + 1 = 26.
    pos += 8 + size + (size & 1);
  }
  return 0;
}

// Closes the descriptor at the end of its life only when openTrack opened it, so standard input
// stays open. A copy would close the same descriptor a second time; write creates its vector at
// full size and never grows it.
struct SourceFile {
  int fd = -1;
  bool owned = false;
  ~SourceFile() {
    if (owned && fd >= 0) close(fd);
  }
};

// Opens a track's source and finds its size. A device source is a drive's medium; reading it
// touches that drive, so an open tray with autoload closes on its disc first, as it does for any
// other run (the copy flow opens the reader's tray before it asks for the master disc). target is
// the drive being written, whose lock this run holds already.
bool openTrack(const Simulator& sim, TrackSpec& t, SourceFile& f, int target) {
  if (t.source == "-") {
    // Standard input has no size to ask for: bytes is tsize, or -1 when none was given, and burn
    // then reads until the input ends.
    f.fd = 0;
    t.bytes = t.tsize;
    return true;
  }
  std::string path = t.source;
  // A name that resolves to a drive is read from that drive's medium image; everything else is
  // taken as a path.
  int drive = sim.resolve(t.source);
  long long limit = -1;
  if (drive >= 0) {
    if (drive != target) {
      DriveHandle source(sim, drive);
      source.settle();
    }
    Drive src;
    if (!sim.peek(drive, src) || !src.mediumReady() || src.medium.blank()) {
      err(format("%s: Cannot open '%s'. No disk in the source drive.\n", toolName(),
                 t.source.c_str()));
      return false;
    }
    path = src.imagePath();
    // Reading stops at the end of the written area, even if the image file is longer than that.
    limit = src.medium.usedEnd() * kSectorSize;
  }
  f.fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) {
    err(format("%s: No such file or directory. Cannot open '%s'.\n", toolName(), t.source.c_str()));
    return false;
  }
  f.owned = true;
  // A negative size is reported as a directory. The descriptor is owned by now, so it is closed on
  // the error returns below.
  long long size = descriptorSize(f.fd);
  if (size < 0) {
    err(format("%s: Is a directory. Cannot use '%s' as a track.\n", toolName(), t.source.c_str()));
    return false;
  }
  if (limit >= 0) size = std::min(size, limit);
  // Replaces the size found so far, including the limit of a drive source, by the length of the
  // volume.
  if (t.isosize) {
    long long sectors = isoVolumeSectors(path);
    if (sectors <= 0) {
      err(format("%s: Cannot get iso9660 size of '%s'.\n", toolName(), t.source.c_str()));
      return false;
    }
    size = sectors * kSectorSize;
  }
  if (t.audio) {
    // size carries the file length in and the sample length out. The clamp covers a size that was
    // already cut below the start of the samples.
    t.dataOffset = wavDataOffset(f.fd, size);
    size = std::max(0LL, size);
  }
  // An explicit tsize wins over the volume size and over the size of the file or its samples.
  t.bytes = t.tsize >= 0 ? t.tsize : size;
  return true;
}

// Payload rounded up to whole sectors, plus padding. 5000 bytes with -pad and two sectors of
// padsize give 3 + 15 + 2 = 20. An unknown length of -1 counts as 0, which leaves only the padding
// until burn knows the size.
long trackSectors(const TrackSpec& t) {
  long long bytes = std::clamp(t.bytes, 0LL, 1LL << 50);
  // Audio samples are kept in the image in 2048-byte units too; only the data matters here.
  long sectors = static_cast<long>((bytes + kSectorSize - 1) / kSectorSize);
  if (t.pad && !t.audio) sectors += 15;
  return sectors + t.padSectors;
}

// Moves the tracks' data to the medium image at the drive's pace, printing the progress lines,
// and fails, hangs or loses the drive where a fault says so.
class Burner {
 public:
  // One Burner serves all tracks of a run, so the fault positions count bytes from the start of
  // the whole write, not of a track. The image is held by reference and must outlive it.
  Burner(ImageWriter& image, bool dummy, double rate, int speed)
      : image_(image), dummy_(dummy), rate_(rate), speed_(speed), buffer_(1024 * 1024) {}

  // The write goes wrong once `at` bytes are written; the earliest of several such points wins.
  // `kind` is the fault ("hang", "nodevice"; anything else is a write error).
  void setFault(long long at, const std::string& kind) {
    // A negative position means no fault and is ignored. After 300, a call with 200 moves the
    // point to 200, and one with 250 then changes nothing. At an equal position the earlier kind
    // is kept.
    if (at < 0 || (failAt_ >= 0 && failAt_ <= at)) return;
    failAt_ = at;
    failKind_ = kind;
  }
  // The drive writes the byte at `at` wrongly and does not notice: the burn succeeds, only a
  // verification finds the difference.
  void setBadByte(long long at) { badByteAt_ = at; }

  // Writes one track starting at `done.start`; fills in its size. False after a failure.
  bool burn(TrackSpec& t, int fd, int number, Track& done) {
    err(format("Starting new track at sector: %ld\n", done.start));
    // Only standard input without tsize gets here with a negative length; each other source was
    // measured in openTrack.
    bool unknown = t.bytes < 0;
    long long trackMb = std::max(0LL, t.bytes) / (1024 * 1024);
    // written counts what went to the disc, zero fill included; fed counts only bytes that came
    // from the source and becomes the track's recorded byte count.
    long long written = 0, fed = 0, shownMb = -1;
    for (;;) {
      size_t want = buffer_.size();
      // Shrinks the last chunk to what is left. When nothing is left it becomes 0 and ends the
      // loop, at once for an empty track.
      if (!unknown) want = static_cast<size_t>(std::min<long long>(want, t.bytes - written));
      if (want == 0) break;
      long long got = 0;
      if (t.source == "-") {
        // A read error on standard input becomes 0 and is treated like the end of the input.
        got = std::max(0LL, readFull(0, buffer_.data(), want));
        if (got == 0 && unknown) break;
        // Input that ends before tsize leaves the rest of the track zero.
        memset(buffer_.data() + got, 0, want - static_cast<size_t>(got));
      } else if (readAt(fd, t.dataOffset + written, buffer_.data(), want)) {
        got = static_cast<long long>(want);
      } else {
        err(format("%s: Input/output error. read error on input file\n", toolName()));
        return false;
      }
      // With an unknown length only the bytes received are written; with a known one the full
      // chunk goes out, zero-filled part included.
      size_t chunk = unknown ? static_cast<size_t>(got) : want;
      // The write stops inside the chunk: with 3 MB done and the fault at 3.5 MB, the first half
      // megabyte still reaches the image. The test also holds when a chunk ends exactly on the
      // point, so a fault placed at the very last byte count still strikes.
      if (failAt_ >= 0 && done_ + static_cast<long long>(chunk) >= failAt_) {
        size_t part = static_cast<size_t>(std::max(0LL, failAt_ - done_));
        if (!dummy_ && part > 0)
          image_.write(done.start * kSectorSize + written, buffer_.data(), part);
        // The partial counts go into done before the return because write records the damaged
        // track from them.
        written += static_cast<long long>(part);
        fed += std::min(got, static_cast<long long>(part));
        done_ += static_cast<long long>(part);
        done.bytes = fed;
        done.sectors = static_cast<long>((written + kSectorSize - 1) / kSectorSize);
        fail(done.start + written / kSectorSize);
        return false;
      }
      // The position counts over all tracks; subtracting done_ turns it into an index in this
      // chunk, and the default of -1 never matches. XOR with a nonzero value makes sure the byte
      // really differs. This stands after the fault check, since a failing chunk is not altered.
      if (badByteAt_ >= done_ && badByteAt_ < done_ + static_cast<long long>(chunk)) {
        buffer_[static_cast<size_t>(badByteAt_ - done_)] ^= 0x55;
      }
      if (!dummy_ && !image_.write(done.start * kSectorSize + written, buffer_.data(), chunk)) {
        err(format("%s: Cannot write the medium image.\n", toolName()));
        return false;
      }
      // Dummy runs are paced as well, so they take as long as real ones.
      paceTransfer(static_cast<long long>(chunk), rate_);
      written += static_cast<long long>(chunk);
      fed += got;
      done_ += static_cast<long long>(chunk);
      // A line for every megabyte, as the real program prints: the daemon counts a track as
      // finished on the line where its size is reached, so that line must come only once.
      long long mb = written / (1024 * 1024);
      // With an unknown length the megabytes written so far also serve as the total.
      if (mb != shownMb) progress(number, mb, unknown ? mb : trackMb);
      shownMb = mb;
      // Reached when standard input ends before tsize. With tsize=10m and 4 MB of input, the fifth
      // chunk is all zeros and the loop ends at 5 MB; the rest of the track's 5120 sectors is
      // covered by extendTo below.
      if (got == 0) break;
    }
    if (unknown) t.bytes = written;
    // The larger value wins: an unknown track grows to its real length, while one with a tsize
    // keeps the space planned for it.
    t.sectors = std::max(t.sectors, trackSectors(t));
    long long mb = written / (1024 * 1024);
    // Only a track for which the loop wrote nothing arrives here without a line, and it gets its
    // "0 of 0" now.
    if (mb != shownMb) progress(number, mb, mb);
    out("\n");
    out(format("Track %02d: Total bytes read/written: %lld/%lld (%ld sectors).\n", number, written,
               static_cast<long long>(t.sectors) * kSectorSize, t.sectors));
    // Padding is added by extending the image, so it is neither paced nor counted in done_.
    if (!dummy_) image_.extendTo((done.start + t.sectors) * kSectorSize);
    // Includes the padding, because write places the next track directly behind this length.
    done.sectors = t.sectors;
    done.bytes = fed;
    done.audio = t.audio;
    return true;
  }

  long long doneBytes() const { return done_; }

 private:
  void progress(int number, long long mb, long long total) {
    out(format("Track %02d: %4lld of %4lld MB written (fifo 100%%) [buf  99%%] %4.1fx.\r", number,
               mb, total, static_cast<double>(speed_)));
  }

  // Ends the open progress line, then reports by kind. "nodevice" prints a row of transport errors
  // and no sense data, as there is no drive left to supply any; other kinds get the SCSI error
  // block.
  void fail(long long sector) {
    out("\n");
    if (failKind_ == "hang") hangForever();
    if (failKind_ == "nodevice") {
      for (int k = 0; k < 12; ++k) {
        err(format("%s: No such device or address. Cannot send SCSI cmd via ioctl\n", toolName()));
      }
      return;
    }
    // The command bytes carry the sector high byte first: sector 74565 is 0x12345 and shows as "00
    // 01 23 45" after the opcode.
    printScsiError(toolName(), "write_g1",
                   format("2A 00 %02llX %02llX %02llX %02llX 00 00 1F 00", (sector >> 24) & 0xFF,
                          (sector >> 16) & 0xFF, (sector >> 8) & 0xFF, sector & 0xFF),
                   3, 0x0C, 0x00);
    err(format("write track data: error after %lld bytes\n", done_));
    err(format("%s: A write error occured.\n", toolName()));
    err(format("%s: Please properly read the error message above.\n", toolName()));
  }

  ImageWriter& image_;
  bool dummy_;
  double rate_;
  int speed_;
  std::vector<char> buffer_;
  // Bytes of all tracks so far, dummy writes included. setFault and setBadByte positions are
  // measured on this count.
  long long done_ = 0;
  long long failAt_ = -1;
  std::string failKind_;
  long long badByteAt_ = -1;
};

// Opens and sizes every source, prints the sizes, checks the room on the disc, waits, calibrates,
// burns track by track and fixates. Until the first track is burnt, an error return leaves the
// recorded tracks and the closed flag of the disc unchanged.
int write(const Options& oIn, const Simulator& sim, DriveHandle& h) {
  // A private copy, because the sizes of the tracks are filled in and overburn may be cleared
  // below.
  Options o = oIn;
  Drive& d = h.drive();
  if (!d.mediumReady()) return noDisk();
  if (!d.writesAnything()) {
    err(
        format("%s: Sorry, no CD/DVD-Recorder or unsupported CD/DVD-Recorder found on this "
               "target.\n",
               toolName()));
    return kExitError;
  }
  fixMediumKind(d, false, false);
  Medium& m = d.medium;
  // Runs parallel to o.tracks by index and keeps every source open until the function returns.
  std::vector<SourceFile> files(o.tracks.size());
  long long totalBytes = 0;
  long totalSectors = 0;
  for (size_t i = 0; i < o.tracks.size(); ++i) {
    if (!openTrack(sim, o.tracks[i], files[i], d.number)) return kExitError;
    o.tracks[i].sectors = trackSectors(o.tracks[i]);
    // A track of unknown length adds nothing to the bytes and only its padding to the sectors, so
    // the capacity check below cannot take its data into account.
    totalBytes += std::max(0LL, o.tracks[i].bytes);
    totalSectors += o.tracks[i].sectors;
  }
  for (size_t i = 0; i < o.tracks.size(); ++i) {
    const TrackSpec& t = o.tracks[i];
    if (t.bytes < 0) {
      // A sector is 2048 bytes, so twice the sector count gives KB.
      out(format("Track %02d: %s unknown length    padsize:  %ld KB\n", static_cast<int>(i + 1),
                 t.audio ? "audio" : "data ", t.padSectors * 2));
    } else {
      out(format("Track %02d: %s %4lld MB        \n", static_cast<int>(i + 1),
                 t.audio ? "audio" : "data ", t.bytes / (1024 * 1024)));
    }
  }
  // 512 sectors make a megabyte. Subtracting 150 cancels the offset in msf and shows the plain
  // duration.
  out(format("Total size:     %4ld MB (%s) = %ld sectors\n", totalSectors / 512,
             msf(totalSectors - 150).c_str(), totalSectors));
  long next = m.nextWritable();
  out(format("Lout start:     %4ld MB (%s) = %ld sectors\n", (totalSectors + 150) / 512,
             msf(totalSectors).c_str(), totalSectors + std::max(0L, next)));
  out("Current Secsize: 2048\n");
  if (!m.isDvd()) printAtip(d);
  if (!d.canWrite(m.type)) {
    err(format("%s: This drive cannot write %s media.\n", toolName(), m.type.c_str()));
    return kExitError;
  }
  // Sectors still free behind the data already on the disc. A negative next means there is no
  // place to write; without the line below such a disc would appear to have its full capacity
  // left.
  long current = m.capacity() - std::max(0L, next);
  if (next < 0) current = 0;
  out(format("Blocks total: %ld Blocks current: %ld Blocks remaining: %ld\n", m.capacity(), current,
             current - totalSectors));
  if (next < 0) {
    printScsiError(toolName(), "write_g1", "2A 00 00 00 00 00 00 00 1F 00", 5, 0x21, 0x02);
    err(format("%s: Cannot write to a closed disk.\n", toolName()));
    return kExitError;
  }
  // Too much data brings only a warning here; the refusal follows after the grace period, where
  // -overburn is considered.
  bool fits = totalSectors <= current;
  if (!fits) {
    err(format("%s: WARNING: Data may not fit on current disk.\n", toolName()));
    err(format("%s: Notice: Most recorders cannot write CD's >= 90 minutes.\n", toolName()));
    err(format("%s: Notice: Use -overburn option to write more than the official disk capacity.\n",
               toolName()));
  }
  int speed = writeSpeed(o, d);
  double rate = speed * (m.isDvd() ? kDvdBytesPerSecond : kCdBytesPerSecond);
  out(format("Speed set to %d KB/s\n", static_cast<int>(rate / 1000)));
  out(format("Starting to write CD/DVD at speed %s in %s %s mode for %s session.\n",
             speedText(speed).c_str(), o.dummy ? "dummy" : "real", o.dao ? "SAO" : "TAO",
             o.multi ? "multi" : "single"));
  lastChance(o);
  if (!fits && !o.overburn) {
    err(format("%s: Data does not fit on the disk.\n", toolName()));
    return kExitError;
  }
  // Up to a fiftieth above the free space, overburning succeeds: with 360000 sectors free that is
  // 367200. Beyond this the flag is cleared, which makes the burner fail at the end of the medium.
  if (!fits && totalSectors > current + current / 50) {
    // Even overburning has its limits: the write runs off the end of the medium.
    o.overburn = false;
  }
  out("Waiting for reader process to fill input buffer ... input buffer ready.\n");
  if (o.burnfree) out("BURN-Free is ON.\n");
  out("Performing OPC...\n");
  // Fails before the image is opened, so the disc keeps its state.
  if (d.fault == "pca") {
    printScsiError(toolName(), "send opc", "54 01 00 00 00 00 00 00 00 00", 3, 0x73, 0x03);
    err(format("%s: OPC failed.\n", toolName()));
    err(format("%s: Cannot init drive.\n", toolName()));
    return kExitError;
  }
  ImageWriter image(d.imagePath());
  // A dummy run never writes to the image and goes on without it.
  if (!o.dummy && !image.ok()) {
    err(format("%s: Cannot write the medium image %s.\n", toolName(), d.imagePath().c_str()));
    return kExitError;
  }
  Burner burner(image, o.dummy, rate, speed);
  // Without a planned failure the position is negative and setFault ignores the call, whatever the
  // fault text says.
  burner.setFault(d.failPoint(totalBytes), d.fault);
  // The bad byte lies at a share of the whole payload: 200000000 bytes at 50 percent give byte
  // 100000000.
  if (d.fault == "badbyte") burner.setBadByte(totalBytes * d.faultPercent / 100);
  // Only an overburn beyond the margin gets here with the flag cleared; plain oversize has
  // returned already. The free space in bytes becomes the failure point, unless an earlier one is
  // set.
  if (!fits && !o.overburn) burner.setFault(static_cast<long long>(current) * kSectorSize, "");
  double start = wallClock();
  // All tracks of this run share one session number, one above those on the disc.
  int session = m.sessions() + 1;
  long position = next;
  for (size_t i = 0; i < o.tracks.size(); ++i) {
    Track done;
    done.session = session;
    done.start = position;
    bool ok = burner.burn(o.tracks[i], files[i].fd, static_cast<int>(i + 1), done);
    // Done before the result is tested, so that a track cut short is recorded too. A failure that
    // wrote nothing leaves no empty track behind.
    if (!o.dummy && (done.sectors > 0 || done.bytes > 0)) m.tracks.push_back(done);
    if (!ok) {
      if (!o.dummy) {
        // What was burnt stays burnt; the damaged disc can take nothing more.
        m.closed = true;
        h.save();
      }
      return kExitError;
    }
    position += done.sectors;
  }
  double seconds = std::max(0.001, wallClock() - start);
  out(format("Writing  time:  %8.3fs\n", seconds));
  out(format("Average write speed %5.1fx.\n", static_cast<double>(speed)));
  out("Min drive buffer fill was 99%\n");
  out("Fixating...\n");
  if (o.dummy) out("WARNING: Some drives don't like fixation in dummy mode.\n");
  double fixStart = wallClock();
  // The first session takes 150 seconds divided by the speed and later ones 90: at 4x that is 37.5
  // and 22.5.
  simSleep((session == 1 ? 150.0 : 90.0) / speed);
  out(format("Fixating time: %8.3fs\n", wallClock() - fixStart));
  // Counts 64 KB blocks, plus one: 10 MB gives 160 + 1 = 161.
  int puts = static_cast<int>(burner.doneBytes() / 65536) + 1;
  err(format("%s: fifo had %d puts and %d gets.\n", toolName(), puts, puts));
  err(format("%s: fifo was 0 times empty and %d times full, min fill was 100%%.\n", toolName(),
             puts / 2));
  // -multi leaves the disc open for a further session; without it nextWritable has to report no
  // room on the next run.
  if (!o.dummy) m.closed = !o.multi;
  if (o.eject) d.trayOpen = true;
  h.save();
  return 0;
}

}  // namespace

// Answers what needs no drive first, then chooses and opens the drive, and then runs one action.
// The order of the tests is the precedence: -prcap, -checkdrive, the disc information, blanking,
// -fix, and last a plain write.
int cdrecordMain(const Args& args) {
  Options o = parseOptions(args);
  if (!o.bad.empty()) {
    err(format("%s: Bad Option: %s.\n", toolName(), o.bad.c_str()));
    err(format("Usage: %s [options] track1...trackn\n", toolName()));
    return kExitError;
  }
  if (o.version) {
    printVersion(out);
    return 0;
  }
  if (o.help) {
    printUsage();
    return 0;
  }
  if (o.blank == "help") {
    printBlankHelp();
    return 0;
  }
  Simulator sim;
  if (!openSimulator(sim, toolName())) return kExitError;
  if (o.scanbus) return scanbus(sim);
  if (!o.haveDev) {
    // Without dev= the environment variable decides, and after that the first drive on the bus
    // that can write. If there is none, o.dev stays empty and resolve has the last word.
    const char* env = getenv("CDR_DEVICE");
    if (env != nullptr && *env != '\0') {
      o.dev = env;
    } else {
      for (int n : sim.busOrder()) {
        Drive d;
        if (sim.peek(n, d) && d.writesAnything()) {
          o.dev = d.address;
          break;
        }
      }
    }
  }
  int number = sim.resolve(o.dev);
  if (number < 0) {
    if (o.verbose > 0 || o.inq) banner();
    return noSuchDevice();
  }
  // Held until the end of the run. d refers to the drive inside it, and blank and write change
  // that same object through h.
  DriveHandle h(sim, number);
  if (!h.ok()) {
    err(format("%s: Cannot read the state of drive %d.\n", toolName(), number));
    return kExitError;
  }
  Drive& d = h.drive();
  if (o.load) {
    // Closing the tray brings back the medium that is in it, as a real tray does: an eject and
    // load (before a verification) keeps the disc. An empty tray of a writer with autoload closes
    // on a fresh one; the swap of a written disc for a blank one, with autoload, happens when a
    // tray is found open by any other command (settle).
    if (d.missing()) return noSuchDevice();
    if (d.trayOpen) {
      if (d.autoload && d.writesAnything() && !d.medium.present()) insertBlank(d);
      d.trayOpen = false;
      h.save();
    }
    h.settle();
    return 0;
  }
  // Comes before the checks and before anything is printed, so that the output describes the drive
  // after an open tray has been dealt with.
  h.settle();
  if (d.missing()) return noSuchDevice();
  // -msinfo without -v is meant to be captured by a script, so the header, inquiry and driver
  // lines are held back and the pair of numbers stands alone, unless -V asks for its trace.
  bool quiet = o.msinfo && o.verbose == 0;
  if (!quiet && (o.verbose > 0 || o.inq || o.toc || o.atip || o.prcap || !o.tracks.empty() ||
                 !o.blank.empty())) {
    banner();
  }
  if (!quiet) printHeader(o, d);
  testUnitReady(o, d);
  if (!quiet) printInquiry(d);
  if (o.inq) return 0;
  // -eject with no other work opens the tray at once. With other work the tray opens after that
  // work has succeeded.
  if (o.eject && o.tracks.empty() && o.blank.empty() && !o.toc && !o.atip && !o.msinfo &&
      !o.prcap && !o.fix) {
    d.trayOpen = true;
    h.save();
    return 0;
  }
  if (!quiet) printDriver(d);
  int rc = 0;
  if (o.prcap) {
    printCapabilities(d);
  } else if (o.checkdrive) {
    rc = 0;
  } else if (o.toc || o.atip || o.msinfo) {
    if (!d.mediumReady()) return noDisk();
    // Printed in this order whatever the order on the command line; the first one that fails keeps
    // the later ones from running and sets the exit status.
    if (o.atip) rc = printAtip(d);
    if (o.toc && rc == 0) rc = printToc(d);
    if (o.msinfo && rc == 0) rc = printMsinfo(d);
  } else if (!o.blank.empty()) {
    rc = blank(o, h);
    // Blanking and writing can share a run: the write follows only when the blank succeeded, and
    // uses the same handle.
    if (rc != 0 || o.tracks.empty()) return rc;
    return write(o, sim, h);
  } else if (o.fix) {
    if (!d.mediumReady()) return noDisk();
    out("Fixating...\n");
    simSleep(20);
    out("Fixating time:    0.001s\n");
    // Closes a disc that has data; a blank one stays open, as there is nothing to fixate.
    d.medium.closed = !d.medium.blank();
    h.save();
  } else if (!o.tracks.empty()) {
    return write(o, sim, h);
  } else {
    err(format("%s: No tracks specified. Need at least one.\n", toolName()));
    return kExitError;
  }
  // Serves the actions that fall through to here; blanking and writing open the tray themselves
  // and have already returned.
  if (o.eject && rc == 0) {
    d.trayOpen = true;
    h.save();
  }
  return rc;
}

}  // namespace drivesim
