/*
 * Reads the tools' output line by line and keeps what the lines mean together. A line goes down a
 * chain of patterns and the first match takes it, so the order of the branches matters. Some lines
 * count only through an earlier one: a CDB line picks the opcode that later status and sense lines
 * are charged to. Disc facts go to the MediumInfo, when there is one; errors, progress and
 * estimates stay in the parser, where failure() finds the text for a failed run.
 */
#include "writing/CdrecordOutput.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/Exception.h"

namespace vz {

namespace {

bool contains(const char* line, const char* text) { return strstr(line, text) != nullptr; }
bool begins(const char* line, const char* text) { return strncmp(line, text, strlen(text)) == 0; }

// The text between the first "(" and the next ")", at most 44 characters; false without a pair.
bool parenthesised(const char* line, String& out) {
  const char* open = strchr(line, '(');
  if (!open) return false;
  const char* close = strchr(open + 1, ')');
  if (!close) return false;
  size_t n = std::min<size_t>(static_cast<size_t>(close - open - 1), 44);
  out = String(open + 1, n);
  return true;
}

}  // namespace

CdrecordOutput::CdrecordOutput(MediumInfo* medium)
    : medium_(medium), clock_([] { return time(nullptr); }) {
  now_ = writeStart_ = expectedWriteEnd_ = clock_();
}

void CdrecordOutput::examine(const char* line) {
  // Reset for each line, or a caller would take a later unrelated line for another capacity or
  // progress line.
  lineKind_ = CdrecordLine::kOther;
  int a = 0, b = 0, c = 0, d = 0;
  if (sscanf(line, "Blocks total: %d Blocks current: %d Blocks remaining: %d", &a, &b, &c) == 3) {
    if (medium_) {
      medium_->blocksTotal = a;
      medium_->blocksCurrent = b;
      medium_->blocksRemaining = c;
    }
    lineKind_ = CdrecordLine::kCapacity;
  } else if (contains(line, "Cannot read first writable address") ||
             contains(line, "Cannot get next writable address")) {
    // The second is how the Debian tool words the same failure.
    throw Exception("can't read first writable address");
  } else if (contains(line, "Cannot read session offset")) {
    cannotReadSessionOffset_ = true;
  } else if (contains(line, "Cannot read TOC header") || contains(line, "Cannot read TOC/PMA")) {
    cannotReadTOC_ = true;
  } else if (unsigned op = 0; sscanf(line, "CDB: %x", &op) == 1) {
    // The table has one record per byte value. With -1, the status and sense lines that follow are
    // charged to no command.
    if (op > 255) {
      currentOpcode_ = -1;
    } else {
      currentOpcode_ = static_cast<int>(op);
      Command& cmd = commands_[op];
      // A repeated opcode starts with a fresh record; only its completed count carries over.
      cmd.senseKey = cmd.senseCode = cmd.senseQualifier = 0;
      cmd.status = 0;
      cmd.message = String();
    }
  } else if (begins(line, "cmd finished")) {
    if (currentOpcode_ >= 0) {
      Command& cmd = commands_[currentOpcode_];
      // Counts a command only when no sense or status was noted since its CDB line, so those lines
      // have to come before this one.
      if (cmd.senseKey == 0 && cmd.senseCode == 0 && cmd.senseQualifier == 0 && cmd.status == 0)
        ++cmd.completed;
    }
  } else if (unsigned status = 0;
             begins(line, "status: ") && sscanf(line, "status: %x", &status) == 1) {
    // A drive that answers BUSY, or CHECK CONDITION without sense data, has not done the command.
    if (currentOpcode_ >= 0) commands_[currentOpcode_].status = static_cast<int>(status & 0xFF);
  } else if (sscanf(line, "Current Secsize: %d", &a) == 1) {
    if (medium_) medium_->sectorSize = a;
  } else if (begins(line, "Fixating...")) {
    fixating_ = true;
  } else if (contains(line, "Is erasable") || contains(line, "Is not erasable")) {
    if (medium_) medium_->erasable = contains(line, "Is erasable") ? 1 : 0;
  } else if (contains(line, "Last chance to quit")) {
    // The size warning alone does not end the run; it is acted on here, while nothing has been
    // written yet.
    if (mayNotFit_) {
      stopRequested_ = true;
      throw Exception(ErrorKind::MayNotFit, "may not fit");
    }
    // With 11249 blocks or fewer left, a write that keeps the disc open is stopped here, and
    // run_cdrecord answers the first such stop by closing the disc. At 11250 the write goes on.
    if (medium_ && medium_->singleSession == 0 && medium_->blocksRemaining <= 11249) {
      stopRequested_ = true;
      throw Exception(ErrorKind::RestartWithoutMulti, "restartWithoutMulti");
    }
  } else if (sscanf(line, "Manuf. index: %d", &a) == 1) {
    if (medium_) medium_->manufacturerIndex = a;
  } else if (contains(line, "may not fit on current disk")) {
    // With overburn on, the warning is expected and dropped.
    mayNotFit_ = !overburn_;
  } else if (unsigned x = 0, y = 0, z = 0;
             sscanf(line, "Mode Sense Data %x %x %x", &x, &y, &z) == 3) {
    if (trayState_ == TrayState::kUnknown && z > 0) {
      trayState_ = (z & 1) ? TrayState::kOpen : TrayState::kClosed;
    }
  } else if (contains(line, "No such device")) {
    noSuchDevice_ = true;
  } else if (contains(line, "Re-load disk and hit <CR>")) {
    throw Exception("Hardware error. Try again!");
  } else if (unsigned code = 0, qual = 0;
             sscanf(line, "Sense Code: %x Qual %x", &code, &qual) == 2) {
    lastSenseCode_ = static_cast<int>(code);
    lastSenseQualifier_ = static_cast<int>(qual);
    if (currentOpcode_ >= 0) {
      // The first failure stays put for failure(), while the last one moves with each new sense
      // line.
      if (firstFailed_ == -1) firstFailed_ = currentOpcode_;
      lastFailed_ = currentOpcode_;
      Command& cmd = commands_[currentOpcode_];
      // The key comes from the Sense Key line read earlier, so this needs the tool to print the
      // key before the code.
      cmd.senseKey = lastSenseKey_;
      cmd.senseCode = lastSenseCode_;
      cmd.senseQualifier = lastSenseQualifier_;
      String message;
      if (parenthesised(line, message)) cmd.message = message;
      // Opcode 0 is TEST UNIT READY, and code 0x3A its answer for no medium; a qualifier of 1 or 2
      // also tells the tray's position.
      if (currentOpcode_ == 0 && code == 0x3A) {
        noMedium_ = true;
        if (qual == 1) trayState_ = TrayState::kClosed;
        if (qual == 2) trayState_ = TrayState::kOpen;
      }
    }
  } else if (unsigned key = 0; sscanf(line, "Sense Key: %x", &key) == 1) {
    lastSenseKey_ = static_cast<int>(key);
  } else if (sscanf(line, "Starting to write CD/DVD at speed %d", &a) == 1 ||
             sscanf(line, "Starting to write CD/DVD/BD at speed %d", &a) == 1) {
    if (medium_) {
      // A speed that is not positive would divide by zero below; treat it as 1x.
      medium_->writeSpeed = a > 0 ? a : 1;
      if (contains(line, "multi session")) medium_->singleSession = 0;
      if (contains(line, "single session")) medium_->singleSession = 1;
      now_ = writeStart_ = clock_();
      int speed = medium_->writeSpeed;
      // Current minus remaining is taken as the sectors to write. With 359849 blocks current and
      // total, 59849 remaining and 4x, that is 300000, and the end is expected (300000 + 11250) /
      // 75 / 4 + 9 = 1046 s from now.
      int sectors = medium_->blocksCurrent - medium_->blocksRemaining;
      int leadOut = medium_->blocksCurrent == medium_->blocksTotal ? 11250 : 6750;
      expectedWriteEnd_ = now_ + (sectors + leadOut) / 75 / speed + 9;
      // The same disc gives 150 / 4 = 37, then 37 * 14 / 10 = 51 s, or 81 s if erasable. Each
      // division drops its remainder, so the order of the steps changes the result.
      fixationSeconds_ = leadOut / 75 / speed * (medium_->erasable ? 22 : 14) / 10;
    }
  } else if (sscanf(line, "Track %d: audio %d", &a, &b) == 2 ||
             sscanf(line, "Track %d: data %d", &a, &b) == 2) {
    totalMB_ += b;
  } else if (int n = sscanf(line, "Track %d: %d of %d MB written (fifo %d", &a, &b, &c, &d);
             n >= 3) {
    lineKind_ = CdrecordLine::kProgress;
    // At 300 of 650 the running track counts 300; at 650 of 650 those 650 MB move to the finished
    // tracks.
    if (b == c) {
      mbFinishedTracks_ += b;
      mbCurrentTrack_ = 0;
    } else {
      mbCurrentTrack_ = b;
    }
    fifoPercent_ = n >= 4 ? d : 100;
  } else if (contains(line, "Trying to use high speed medium on low speed writer.")) {
    throw Exception("Trying to use high speed medium on low speed writer.");
  }
}

String CdrecordOutput::firstErrorText() const {
  if (firstFailed_ < 0 || firstFailed_ > 255) return mayNotFit_ ? String("may not fit") : String();
  return commands_[firstFailed_].message;
}

ErrorKind CdrecordOutput::firstErrorKind() const {
  if (firstFailed_ < 0 || firstFailed_ > 255) return ErrorKind::Plain;
  const Command& c = commands_[firstFailed_];
  // run_cdrecord retries this one error after ejecting and loading the disc, so the kind must
  // reach it through failure().
  return c.senseCode == 0x73 && c.senseQualifier == 0x03 ? ErrorKind::PowerCalibration
                                                         : ErrorKind::Plain;
}

Exception CdrecordOutput::failure() const {
  String text = firstErrorText();
  // Reached when the tool failed without a sense line, or that line had no text in parentheses.
  if (text.isEmpty()) return Exception("unknown cdrecord error");
  return Exception(firstErrorKind(), text);
}

String CdrecordOutput::lastErrorText() const {
  if (lastFailed_ < 0 || lastFailed_ > 255) return String();
  return commands_[lastFailed_].message;
}

void CdrdaoOutput::examine(const char* line) {
  lineKind_ = CdrdaoLine::kOther;
  int a = 0, b = 0, c = 0;
  char mode[16] = {};
  if (sscanf(line, "%d DATA %d", &a, &b) == 2) {
    // Only track 1 decides. Nothing here clears the flag, so a disc that starts with audio leaves
    // it as it was.
    if (medium_ && a == 1) medium_->verifyAfterCopy = 1;
  } else if (sscanf(line, "%d %15s %x", &a, mode, &b) == 3 && strncmp(mode, "MODE", 4) == 0) {
    // cdrdao's own track table names a data track by its sector mode ("MODE1", "MODE2_FORM1").
    if (medium_ && a == 1) medium_->verifyAfterCopy = 1;
  } else if (int n = sscanf(line, "Wrote %d of %d MB (Buffer %d", &a, &b, &c); n >= 2) {
    mbWritten_ = a;
    mbTotal_ = b;
    // "(Buffers 100%  99%)": the first is the fifo of the data, as "Buffer" was.
    if (n < 3 && sscanf(line, "Wrote %*d of %*d MB (Buffers %d", &c) == 1) n = 3;
    bufferPercent_ = n >= 3 ? c : 100;
    lineKind_ = CdrdaoLine::kProgress;
  } else if (strstr(line, "CD copying finished successfully.")) {
    succeeded_ = true;
  } else if (strstr(line, "Please insert a recordable medium and hit enter.")) {
    waitsForMedium_ = true;
    if (errorText_.isEmpty()) errorText_ = "cdrdao asks for a recordable medium in the reader";
  } else if (strncmp(line, "ERROR: ", 7) == 0) {
    // The first error is the cause; the ones after it ("Writing failed.") only follow from it.
    if (errorText_.isEmpty()) errorText_ = String(line + 7).trim();
  } else if (strncmp(line, "Usage: cdrdao ", 14) == 0) {
    if (errorText_.isEmpty()) errorText_ = "cdrdao does not accept its arguments";
  }
}

}  // namespace vz
