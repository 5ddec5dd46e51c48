/*
 * Turns growisofs, dvd+rw-mediainfo and dvd+rw-format output into state, one line per call. The
 * growisofs parser tests its rules in order, and the first match decides the line: it throws,
 * stores an error text or fills the step it returns. Progress base, flags and the caller's medium
 * record carry over between lines, so lines must arrive in the order the tool printed them. The
 * other two parsers keep the last values they saw for their getters.
 */
#include "writing/DvdOutput.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/Exception.h"

namespace vz {

namespace {

bool begins(const char* line, const char* text) { return strncmp(line, text, strlen(text)) == 0; }
bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }

}  // namespace

const GrowisofsStep& GrowisofsOutput::examine(const char* line) {
  // Starting from a fresh step keeps a percentage of the previous line from being reported again.
  // The returned reference is to this member, so the next call overwrites it.
  step_ = GrowisofsStep();
  long long done = 0, total = 0;
  // Must precede the general ":-( " rule, which would only store the text. writeDVD() recognises
  // this message by its "unable to open" start and retries.
  if (begins(line, ":-( unable to open64(")) {
    throw Exception("unable to open " + rawDevice_);
  } else if (begins(line, ":-(") && contains(line + 1, "aborting...")) {
    throw Exception(line);
  } else if (begins(line, ":-( ") || begins(line, ":-[ ")) {
    errorText_ = String(line + 4);
    step_.kind = GrowisofsLine::kError;
  } else if (begins(line, "FATAL: ")) {
    errorText_ = String(line + 7);
    step_.kind = GrowisofsLine::kError;
  } else if (contains(line, "you most likely want to use -Z option")) {
    throw Exception(line);
  } else if (contains(line, "reloading tray")) {
    trayReloaded_ = true;
    step_.kind = GrowisofsLine::kTrayReloaded;
  } else if (contains(line, "writing lead-out") || contains(line, "closing session")) {
    fixating_ = true;
    step_.kind = GrowisofsLine::kFixating;
  } else if (const char* c = strstr(line, " -C ")) {
    int a = 0, b = 0;
    if (sscanf(c, " -C %d,%d", &a, &b) == 2) {
      step_.kind = GrowisofsLine::kSessionOffset;
      // 512 sectors of 2048 bytes make 1 MB: " -C 0,51200" gives 100 MB in use.
      step_.mbInUse = b / 512;
      if (medium_) medium_->blocksCurrent = medium_->blocksTotal - b;
      base_ = -1;
    }
  } else if (sscanf(line, "%lld/%lld", &done, &total) == 2 && total > 0) {
    step_.kind = GrowisofsLine::kWriteProgress;
    // In KB, so that the product stays inside 64 bits; a total below 1 KB is all done.
    long long totalKB = total / 1024;
    // Whole percent, rounded down: 1 GB done of 4 GB is 1048576 * 100 / 4194304 = 25.
    long long p = totalKB > 0 ? (done / 1024) * 100 / totalKB : 100;
    step_.hasPercent = true;
    step_.percent = static_cast<double>(p);
    if (medium_) {
      long long sectors = std::min<long long>(total / 2048, INT_MAX / 2);
      medium_->blocksRemaining = medium_->blocksTotal - static_cast<int>(sectors);
    }
  } else {
    const char* p = line;
    while (*p == ' ' || *p == '\t') p++;
    if (*p >= '0' && *p <= '9') {
      errno = 0;
      char* rest = nullptr;
      long n = strtol(p, &rest, 10);
      // Counts beyond any disc would overflow the medium record.
      if (errno == ERANGE || n > INT_MAX / 2) n = INT_MAX / 2;
      if (begins(rest, " extents written")) {
        step_.kind = GrowisofsLine::kExtents;
        step_.hasPercent = true;
        step_.percent = 100;
        if (medium_) {
          medium_->imageKB = static_cast<int>(2 * n);
          medium_->blocksRemaining = medium_->blocksTotal - static_cast<int>(n);
        }
      }
      // An extents line passes here too, so it carries a KByte value beside its 100 percent.
      if (*rest == ' ') step_.kByte = 2 * n;
      if (*rest == '.') {
        double v = strtod(line, nullptr);
        bool setNow = false;
        if (base_ < 0) {
          base_ = v;
          setNow = true;
        }
        // With a base of 40, the first line gives 0 and a later 70 gives (70 - 40) * 100 / 60 =
        // 50. A base of 100 is left alone, as it would divide by zero.
        if (base_ < 100 && (!setNow || v < 100)) v = (v - base_) * 100 / (100 - base_);
        step_.kind = GrowisofsLine::kImageProgress;
        step_.hasPercent = std::isfinite(v);
        step_.percent = step_.hasPercent ? std::clamp(v, 0.0, 100.0) : 0;
      }
    }
  }
  return step_;
}

String GrowisofsOutput::failure(int exitStatus) const {
  if (exitStatus == 0) return String();
  if (!errorText_.isEmpty()) return "growisofs [" + errorText_ + "]";
  if (exitStatus == 1) return "growisofs failed";
  return String();
}

void DvdMediaInfoOutput::examine(const char* line) {
  if (contains(line, "non-DVD media mounted")) {
    type_ = "CD-R";
  } else if (contains(line, "Mounted Media:")) {
    if (contains(line, "1Ah, DVD+RW")) {
      type_ = "DVD+RW";
    } else if (contains(line, "1Bh, DVD+R")) {
      type_ = "DVD+R";
    } else if (contains(line, "2Bh, DVD+R D")) {
      type_ = "DVD+R_DL";
    } else if (contains(line, "DVD-RAM")) {
      type_ = "DVD-RAM";
    } else if (contains(line, "DVD-RW")) {
      // Tested before "DVD-R", which is a prefix of it.
      type_ = "DVD-RW";
    } else if (const char* r = strstr(line, "DVD-R"); r && r[5] != 'O') {
      // A pressed "DVD-ROM" is no DVD-R to write on.
      type_ = "DVD-R";
    }
  } else if (contains(line, "Disc status:")) {
    if (contains(line, "blank")) blank_ = true;
  } else if (contains(line, "Track State:")) {
    // Only the first track's state decides; a blank track after a written one does not make the
    // disc blank.
    if (++trackLines_ == 1 && contains(line, "blank")) blank_ = true;
  }
}

bool DvdFormatOutput::examine(const char* line) {
  const char* sad = strstr(line, ":-( ");
  if (!sad) sad = strstr(line, ":-[ ");
  // The message may stand anywhere in the line, and the same line is still tested for progress.
  if (sad) errorText_ = String(sad + 4);
  float v = 0;
  if (sscanf(line, "* formatting %f", &v) != 1) return false;
  percent_ = v;
  return true;
}

}  // namespace vz
