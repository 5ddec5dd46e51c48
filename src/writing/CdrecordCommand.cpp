/*
 * Turns resolved requests into tool arguments, and raw figures into the percentages and times a
 * run reports. Both cdrecord builders that write data go through addGeneral, so simulation, speed
 * and session options stay alike for a session and a copy. Order carries meaning: general options
 * come first, then track options, and the track files or the source last. The number functions
 * keep no state.
 */
#include "writing/CdrecordCommand.h"

#include <algorithm>

#include "core/Process.h"
#include "writing/MediumInfo.h"

namespace vz {

namespace {

constexpr int kPadSectors = 512;  // the least a track on the fly is padded to

void addGeneral(Process& p, bool burnFree, bool dummy, const std::optional<int>& gracetime,
                bool multi, int speed) {
  if (burnFree) p.addArg("driveropts=burnfree");
  if (dummy) p.addArg("-dummy");
  if (gracetime) p.addArg("gracetime=%d", *gracetime);
  if (multi) p.addArg("-multi");
  p.addArg("speed=%d", speed);
  p.addArg("-v");
}

}  // namespace

void addCdrecordWriteArguments(Process& p, const CdrecordWriteRequest& r) {
  p.addArgs(r.cdrecordArgs);
  // The overburn arguments take the place of -tao, which is added only when neither overburn nor
  // disc-at-once is asked for.
  if (r.overburn) {
    p.addArgs(r.overburnSupportArgs);
  } else if (!r.discAtOnce && r.wantsTAO) {
    p.addArg("-tao");
  }
  addGeneral(p, r.burnFree, r.dummy, r.gracetime, r.multi, r.speed);
  if (r.tracks.empty()) return;
  if (!r.firstTrackIsDirectory) {
    if (r.tracks.front().indexOf(".wav") >= 0) {
      p.addArg("-pad");
      if (r.discAtOnce) p.addArg("-dao");
      if (r.cdText) {
        p.addArg("-text");
        p.addArg("-useinfo");
      }
    } else {
      p.addArg("-data");
      p.addArg("padsize=64s");
    }
    for (const String& track : r.tracks) p.addArg(track);
  } else if (r.onTheFly) {
    // cdrecord cannot learn a size from a pipe, so it is told beforehand; -waiti holds it back
    // from the drive until mkisofs delivers data.
    p.addArg("tsize=%ds", r.imageSectors);
    p.addArg("-waiti");
    // An image of 300 sectors gets padsize=212s, one of 512 or more gets none.
    if (r.imageSectors < kPadSectors) p.addArg("padsize=%ds", kPadSectors - r.imageSectors);
    p.addArg("-data");
    p.addArg("-");
  } else {
    p.addArg("-data");
    p.addArg(r.imageFile);
  }
}

void addCdrecordBlankArguments(Process& p, const CdrecordBlankRequest& r) {
  p.addArg("blank=%s", r.mode.bytes());
  if (r.gracetime) p.addArg("gracetime=%d", *r.gracetime);
  p.addArg("speed=%d", r.speed);
  p.addArg("-v");
}

void addCdrecordCopyArguments(Process& p, const CdrecordCopyRequest& r) {
  p.addArgs(r.cdrecordArgs);
  addGeneral(p, r.burnFree, r.dummy, r.gracetime, r.multi, r.speed);
  p.addArg("-isosize");
  p.addArg(r.sourceDevice);
}

void addCdrdaoCopyArguments(Process& p, const CdrdaoCopyRequest& r) {
  p.addArg("copy");
  p.addArg("-n");
  p.addArg("--on-the-fly");
  p.addArgs(r.cdrdaoArgs);
  if (r.simulate) p.addArg("--simulate");
  p.addArg("--speed");
  p.addArg("%d", r.speed);
  p.addArg("-v");
  p.addArg("2");
  p.addArg("--source-device");
  p.addArg(r.sourceDevice);
  p.addArg("--device");
  p.addArg(r.device);
}

CapacityKB capacityKB(const MediumInfo& m) {
  long s = m.sectorSize / 512;
  // Equal current and total blocks are taken as a first session, which costs 11250 sectors; with
  // 10000 remaining the result is 0, not negative.
  long overhead = m.blocksCurrent == m.blocksTotal ? 11250 : 6750;
  long remaining = std::max(0L, static_cast<long>(m.blocksRemaining) - overhead);
  return CapacityKB{static_cast<int>(s * m.blocksTotal / 2),
                    static_cast<int>(s * m.blocksCurrent / 2), static_cast<int>(s * remaining / 2)};
}

int progressPercent(int done, int total) {
  if (total == 0) return 100;
  return static_cast<int>(static_cast<long>(done) * 100 / total);
}

int fixationPercent(int ticks, int fixationSeconds) {
  // With an estimate of 51 s, 20 ticks give 39 percent; without one, 120 ticks give 50.
  int seconds = fixationSeconds > 0 ? fixationSeconds : 240;
  return static_cast<int>(std::min(100L, static_cast<long>(ticks) * 100 / seconds));
}

int blankExpectedSeconds(const String& mode, const MediumInfo& m) {
  int speed = m.writeSpeed > 0 ? m.writeSpeed : 1;
  int expected;
  if (mode.indexOf("fast") >= 0) {
    expected = 240 / speed + 9;
  } else if (m.blocksTotal > 0) {
    // At 4x, 359849 blocks give 4797 / 4 + 9 = 1208 s, and 1449 s with the margin.
    expected = m.blocksTotal / 75 / speed + 9;
  } else {
    expected = 4800;
  }
  return expected * 12 / 10;
}

double blankPercent(double elapsedSeconds, int expectedSeconds) {
  double percent = elapsedSeconds * 100 / expectedSeconds;
  return percent >= 100 ? 99 : percent;
}

}  // namespace vz
