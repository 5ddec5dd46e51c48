// cdrdao-dummy: the disc-at-once copier of the simulator. "copy" reads the source drive's disc and
// writes it, closed, to the blank medium of the target drive, with the track listing and the
// "Wrote ... MB (Buffer ...)" lines of the real program.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "Tools.h"

namespace drivesim {

namespace {

// Splits a sector count at 75 sectors a second: 10000 sectors give 2 minutes (4500 each), 13
// seconds and 25 frames, so "02:13:25". The count is used as it is, without the 150 frames that
// msf in Cdrecord.cpp adds.
std::string msf(long sectors) {
  return format("%02ld:%02ld:%02ld", sectors / (75 * 60), (sectors / 75) % 60, sectors % 75);
}

void usage() {
  err("Cdrdao version 1.2.4 (drive simulator)\n\n"
      "Usage: cdrdao <command> [options] [toc-file]\n"
      "command:\n"
      "  disk-info  - shows information about inserted medium\n"
      "  scanbus    - scan for devices\n"
      "  copy       - copies CD\n\n"
      " Try 'cdrdao <command> -h' to get a list of available options\n");
}

// The widths pad the vendor and model but do not cut them, so a longer name moves the rest of the
// line to the right.
void driveLine(const Drive& d) {
  err(format("%s: %-8s %-16s Rev: %s\n", d.address.c_str(), d.vendor.c_str(), d.model.c_str(),
             d.revision.c_str()));
  err("Using driver: Generic SCSI-3/MMC - Version 2.0 (options 0x0000)\n\n");
}

// Works in stages: parse every option, find and check both drives, print the source's track list,
// then move the data. Changes to the target drive live in the handle's Drive and last only if
// h.save() is reached, so an early return leaves the recorded disc as it was.
int copy(const Args& args) {
  bool simulate = false, pause = true, eject = false;
  int speed = 0;
  std::string source, target;
  // Options whose value is skipped along with them. Leaving the value in place would make the next
  // pass of the loop reject it as an illegal option.
  static const std::vector<std::string> withValue = {
      "--driver",         "--source-driver", "--buffers",      "--datafile",
      "--paranoia-mode",  "--blank-mode",    "--cddb-servers", "--cddb-timeout",
      "--cddb-directory", "--tmpdir",        "--read-subchan", "--capacity"};
  // Starts at 1 because args[0] is the command word "copy".
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches none of the branches guarded by this
    // flag and ends up reported as illegal.
    bool hasNext = i + 1 < args.size();
    long long n = 0;
    if (a == "--simulate") {
      simulate = true;
    } else if (a == "-n") {
      pause = false;
    } else if (a == "--eject") {
      eject = true;
    } else if (a == "--speed" && hasNext) {
      // 0 is accepted and means no request; the drive's own speed is chosen further down.
      if (!parseLong(args[++i], n) || n < 0 || n > 1000) {
        err("ERROR: Illegal writing speed: " + args[i] + "\n");
        return 1;
      }
      speed = static_cast<int>(n);
    } else if (a == "-v" && hasNext) {
      ++i;
    } else if (a == "--source-device" && hasNext) {
      source = args[++i];
    } else if (a == "--device" && hasNext) {
      target = args[++i];
    } else if (std::find(withValue.begin(), withValue.end(), a) != withValue.end() && hasNext) {
      ++i;
    } else if (a == "--on-the-fly" || a == "--force" || a == "--keepimage" || a == "--reload" ||
               a == "--overburn" || a == "--fast-toc" || a == "--with-cddb" || a == "--multi" ||
               a == "--swap" || a == "--keep" || a == "--full-burn" || a == "--no-mode2-mixed") {
    } else {
      err("ERROR: Illegal option: " + a + "\n");
      usage();
      return 1;
    }
  }
  err("Cdrdao version 1.2.4 (drive simulator)\n");
  Simulator sim;
  if (!openSimulator(sim, "cdrdao")) return 1;
  int from = sim.resolve(source.empty() ? "1,0,0" : source);
  int to = sim.resolve(target.empty() ? "0,0,0" : target);
  if (from < 0 || to < 0) {
    err("ERROR: Cannot open SCSI device '" + (from < 0 ? source : target) +
        "': No such device or address\nERROR: Cannot setup device " + (from < 0 ? source : target) +
        ".\n");
    return 1;
  }
  // Compares the resolved drive numbers rather than the text given for the two devices.
  if (from == to) {
    err("ERROR: Source and destination device are the same for an on-the-fly copy.\n");
    return 1;
  }
  Drive src;
  // The source is read into a local copy and never saved back, while the target is held through a
  // DriveHandle because its tray and medium change.
  if (!sim.peek(from, src)) return 1;
  DriveHandle h(sim, to);
  if (!h.ok()) return 1;
  // Settling can close an open tray on a disc, so it comes before the tests of whether the target
  // is ready.
  h.settle();
  Drive& d = h.drive();
  for (const Drive* drive : {static_cast<const Drive*>(&src), static_cast<const Drive*>(&d)}) {
    if (drive->missing()) {
      err("ERROR: Cannot open SCSI device '" + drive->address + "': No such device or address\n");
      return 1;
    }
  }
  driveLine(src);
  driveLine(d);
  // The code below uses tracks.back() and tracks[0] without a test of its own and relies on this
  // check having turned a blank source away.
  if (!src.mediumReady() || src.medium.blank()) {
    err("WARNING: Unit not ready, still trying...\nERROR: Unit not ready, giving up.\n");
    return 1;
  }
  if (!d.mediumReady()) {
    err("WARNING: Unit not ready, still trying...\nERROR: Unit not ready, giving up.\n");
    return 1;
  }
  // Has to run before the medium's type is examined by canWrite and isDvd.
  fixMediumKind(d, false, false);
  if (!d.canWrite(d.medium.type) || d.medium.isDvd()) {
    err("ERROR: Medium in the recorder is not a recordable CD.\n");
    return 1;
  }
  if (!d.medium.blank()) {
    err("ERROR: Inserted disk is not empty.\n");
    return 1;
  }
  err("Starting on-the-fly copy\nReading toc and track data...\n\n");
  err("Track   Mode    Flags  Start                Length\n");
  err("------------------------------------------------------------\n");
  // Running sum of the track lengths. The list therefore shows the tracks back to back from 0, and
  // after the loop the sum is the leadout position and the total number of sectors to copy.
  long position = 0;
  for (size_t i = 0; i < src.medium.tracks.size(); ++i) {
    const Track& t = src.medium.tracks[i];
    err(format("%2d      %s      %d    %s(%6ld)     %s(%6ld)\n", static_cast<int>(i + 1),
               t.audio ? "AUDIO" : "DATA ", t.audio ? 0 : 4, msf(position).c_str(), position,
               msf(t.sectors).c_str(), t.sectors));
    position += t.sectors;
  }
  err(format("Leadout %s      %d    %s(%6ld)\n\n",
             src.medium.tracks.back().audio ? "AUDIO" : "DATA ",
             src.medium.tracks.back().audio ? 0 : 4, msf(position).c_str(), position));
  // Checked before the write starts, so a source that is too long costs no disc. The parser
  // accepts --overburn without storing it, so it does not lift this limit.
  if (position > d.medium.capacity()) {
    err("ERROR: Length of the source exceeds the capacity of the medium.\n");
    return 1;
  }
  // At least 1, which keeps the transfer rate above zero. With a 48x drive, a request of 8 gives
  // 8, while 0 or 60 gives 48.
  int maxSpeed = std::max(1, d.cdWriteSpeed);
  int writeSpeed = (speed > 0 && speed < maxSpeed) ? speed : maxSpeed;
  err(format("Starting write %sat speed %d...\n", simulate ? "simulation " : "", writeSpeed));
  if (pause) {
    err("Pausing 10 seconds - hit CTRL-C to abort.\n");
    simSleep(10);
  }
  err("Process can be aborted with QUIT signal (usually CTRL-\\).\n");
  err("Turning BURN-Proof on\nPerforming write calibration...\n");
  // Stops before the target's image is opened and without a save, so the blank disc stays blank.
  if (d.fault == "pca") {
    err("ERROR: Power calibration area error.\nERROR: Cannot perform power calibration.\n");
    return 1;
  }
  int in = open(src.imagePath().c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) {
    err("ERROR: Cannot read the source disc.\n");
    return 1;
  }
  ImageWriter image(d.imagePath());
  long long totalBytes = position * kSectorSize;
  long long totalMb = totalBytes / (1024 * 1024);
  long long failAt = d.failPoint(totalBytes);
  double rate = writeSpeed * kCdBytesPerSecond;
  // One megabyte a step, which also sets how finely progress and failures are placed.
  std::vector<char> buffer(1024 * 1024);
  long long done = 0;
  long long lastMb = -1;
  bool failed = false;
  // The flag is part of the condition because break in the inner loop leaves only the current
  // track.
  for (size_t i = 0; i < src.medium.tracks.size() && !failed; ++i) {
    const Track& t = src.medium.tracks[i];
    err(format("Writing track %02d (mode %s)...\n", static_cast<int>(i + 1),
               t.audio ? "AUDIO/AUDIO " : "MODE1/MODE1 "));
    long long trackBytes = t.sectors * kSectorSize;
    for (long long offset = 0; offset < trackBytes;) {
      size_t want = static_cast<size_t>(std::min<long long>(buffer.size(), trackBytes - offset));
      // A chunk that would reach the failure point is not written at all. With failAt at 2.5 MB in
      // a single track, two chunks go through, the third would bring done to 3 MB, and the error
      // names 2 MB.
      if (failAt >= 0 && done + static_cast<long long>(want) >= failAt) {
        if (d.fault == "hang") hangForever();
        err(format("ERROR: Write data failed.\nERROR: Writing failed at %lld MB.\n",
                   done / (1024 * 1024)));
        failed = true;
        break;
      }
      if (!readAt(in, t.start * kSectorSize + offset, buffer.data(), want)) {
        err("ERROR: Read error on the source disc.\n");
        failed = true;
        break;
      }
      // The first track's start is subtracted so that the copy begins at sector 0: source tracks
      // starting at 100 and 600 land at 0 and 500. The track records made at the end use the same
      // shift and must stay in step with this.
      if (!simulate) {
        image.write((t.start - src.medium.tracks[0].start) * kSectorSize + offset, buffer.data(),
                    want);
      }
      paceTransfer(static_cast<long long>(want), rate);
      offset += static_cast<long long>(want);
      done += static_cast<long long>(want);
      long long mb = done / (1024 * 1024);
      // One line for each new megabyte count; lastMb starts at -1 so that a count of 0 is shown
      // too.
      if (mb != lastMb) {
        err(format("Wrote %lld of %lld MB (Buffer 100%%).\r", mb, totalMb));
        lastMb = mb;
      }
    }
  }
  close(in);
  err("\n");
  // A failed real write leaves a closed disc, which takes no further data. Whatever was copied,
  // even from several tracks, is recorded as one track, its length rounded up to whole sectors; if
  // nothing was copied, no track is added.
  if (failed) {
    if (!simulate) {
      d.medium.closed = true;
      Track t;
      t.bytes = done;
      t.sectors = static_cast<long>((done + kSectorSize - 1) / kSectorSize);
      if (t.sectors > 0) d.medium.tracks.push_back(t);
      h.save();
    }
    return 1;
  }
  err("Flushing cache...\nWriting finished successfully.\n");
  if (!simulate) {
    long base = src.medium.tracks[0].start;
    // The records keep the source's lengths and track kinds, but all go into session 1, so a
    // multi-session source becomes a single-session copy.
    for (const Track& t : src.medium.tracks) {
      Track copy = t;
      copy.session = 1;
      copy.start = t.start - base;
      d.medium.tracks.push_back(copy);
    }
    d.medium.closed = true;
  }
  err(format("On-the-fly CD copying %sfinished successfully.\n", simulate ? "simulation " : ""));
  if (eject) d.trayOpen = true;
  // Saved after a simulation as well, since the tray may have been opened by --eject.
  h.save();
  return 0;
}

// Drives whose state cannot be read are left out of the list and do not make the scan fail.
int scanbus() {
  Simulator sim;
  if (!openSimulator(sim, "cdrdao")) return 1;
  for (int n : sim.busOrder()) {
    Drive d;
    if (sim.peek(n, d)) {
      err(format("%s : %-8s, %-16s, %s\n", d.address.c_str(), d.vendor.c_str(), d.model.c_str(),
                 d.revision.c_str()));
    }
  }
  return 0;
}

}  // namespace

// args[0] is the command word, not the program name. A word other than the two handled here prints
// the usage and returns 1.
int cdrdaoMain(const Args& args) {
  if (args.empty()) {
    usage();
    return 1;
  }
  if (args[0] == "copy") return copy(args);
  if (args[0] == "scanbus") return scanbus();
  usage();
  return 1;
}

}  // namespace drivesim
