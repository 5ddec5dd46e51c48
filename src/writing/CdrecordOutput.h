// What the output of the writing tools says, line by line, without the tool: CdrecordOutput keeps
// what cdrecord's capacity, progress, SCSI trace and error lines tell (per SCSI operation the last
// sense data and message, the tray state, progress in MB and the fifo, the estimated end of the
// write), CdrdaoOutput the copy lines of cdrdao. Cdrecord and Cdrdao (Cdrecord.h) feed them the
// lines of a running child; tests and replays feed them recorded lines.
//
// Some lines end the run: examine() throws the Exception the caller turns into its message ("may
// not fit", "restartWithoutMulti", "Hardware error. Try again!", ...). When the tool must be
// stopped before that exception travels on, stopRequested() is true afterwards.
//
// The parsers do not look up the configuration. The MediumInfo of the writer may be null and must
// outlive the parser.
#pragma once

#include <array>
#include <ctime>
#include <functional>

#include "core/Exception.h"
#include "core/String.h"
#include "writing/MediumInfo.h"

namespace vz {

// The kind of the last line examined.
enum class CdrecordLine { kOther, kCapacity, kProgress };

// What the mode sense data and the "medium not present" sense codes tell of the tray.
enum class TrayState : int { kUnknown = -1, kClosed = 0, kOpen = 1 };

class CdrecordOutput {
 public:
  struct Command {
    int senseKey = -1;  // -1: never failed
    int senseCode = 0;
    int senseQualifier = 0;
    String message;
    int status = 0;     // the SCSI status of its last run; 0 is GOOD
    int completed = 0;  // completed without error
  };

  explicit CdrecordOutput(MediumInfo* medium);

  // Takes one line of output. Throws Exception for the lines that end the run.
  void examine(const char* line);

  void getProgressMB(int& done, int& total) const {
    done = mbFinishedTracks_ + mbCurrentTrack_;
    total = totalMB_;
  }
  String firstErrorText() const;
  String lastErrorText() const;
  // The kind of the first failed command's error: PowerCalibration for the drive's "power
  // calibration area error" (sense code 0x73, qualifier 0x03), Plain otherwise.
  ErrorKind firstErrorKind() const;
  // What a run that ended with a non-zero status throws: the first error text with its kind, or
  // "unknown cdrecord error" when no command failed.
  Exception failure() const;

  bool noSuchDevice() const { return noSuchDevice_; }
  bool trayClosed() const { return trayState_ == TrayState::kClosed; }
  bool trayOpenWithoutMedium() const { return noMedium_ && trayState_ == TrayState::kOpen; }
  bool unitReadySeen() const { return commands_[0].completed > 0; }
  bool becomingReady() const {
    return commands_[0].senseCode == 4 && commands_[0].senseQualifier == 1;
  }
  bool mediumNotPresent() const { return commands_[0].senseCode == 0x3A; }

  const Command& command(int opcode) const { return commands_.at(opcode); }
  int firstFailedOpcode() const { return firstFailed_; }
  int lastFailedOpcode() const { return lastFailed_; }
  int lastSenseKey() const { return lastSenseKey_; }
  int lastSenseCode() const { return lastSenseCode_; }
  int lastSenseQualifier() const { return lastSenseQualifier_; }
  bool cannotReadTOC() const { return cannotReadTOC_; }
  bool cannotReadSessionOffset() const { return cannotReadSessionOffset_; }
  bool fixating() const { return fixating_; }
  bool mayNotFit() const { return mayNotFit_; }
  bool noMedium() const { return noMedium_; }
  TrayState trayState() const { return trayState_; }
  CdrecordLine lineKind() const { return lineKind_; }
  int fifoPercent() const { return fifoPercent_; }
  time_t now() const { return now_; }
  time_t writeStart() const { return writeStart_; }
  time_t expectedWriteEnd() const { return expectedWriteEnd_; }
  int fixationSeconds() const { return fixationSeconds_; }
  void setOverburn(bool allowed) { overburn_ = allowed; }
  // True once a line asked for the tool to be stopped before its exception is passed on.
  bool stopRequested() const { return stopRequested_; }

  // Time source for the write estimates; tests inject their own.
  void setClock(std::function<time_t()> clock) { clock_ = std::move(clock); }

 private:
  std::array<Command, 256> commands_;
  int firstFailed_ = -1;
  int currentOpcode_ = -1;
  int lastFailed_ = -1;
  int lastSenseKey_ = 0;
  int lastSenseCode_ = 0;
  int lastSenseQualifier_ = 0;
  bool cannotReadTOC_ = false;
  bool cannotReadSessionOffset_ = false;
  bool fixating_ = false;
  bool mayNotFit_ = false;
  bool noMedium_ = false;
  bool stopRequested_ = false;
  TrayState trayState_ = TrayState::kUnknown;
  CdrecordLine lineKind_ = CdrecordLine::kOther;
  MediumInfo* medium_;
  int fifoPercent_ = 100;
  int mbFinishedTracks_ = 0;
  int mbCurrentTrack_ = 0;
  int totalMB_ = 0;
  time_t now_;
  time_t writeStart_;
  time_t expectedWriteEnd_;
  bool overburn_ = false;
  int fixationSeconds_ = 150;
  bool noSuchDevice_ = false;
  std::function<time_t()> clock_;
};

// The kind of the last cdrdao line examined.
enum class CdrdaoLine { kOther, kProgress };

class CdrdaoOutput {
 public:
  explicit CdrdaoOutput(MediumInfo* medium) : medium_(medium) {}

  void examine(const char* line);

  CdrdaoLine lineKind() const { return lineKind_; }
  int bufferPercent() const { return bufferPercent_; }
  int mbWritten() const { return mbWritten_; }
  int mbTotal() const { return mbTotal_; }
  // It reported "CD copying finished successfully." (also after an on-the-fly copy).
  bool succeeded() const { return succeeded_; }
  // It stopped to ask for a recordable medium and Enter: a copy with one drive for both ends,
  // which waits for ever for an answer that no one gives.
  bool waitsForMedium() const { return waitsForMedium_; }
  // Why the run failed, as far as cdrdao said: the text of its first "ERROR: " line, a text of
  // ours for its prompt for a medium and for its usage text (it refused its arguments); empty
  // when no line explains it.
  const String& errorText() const { return errorText_; }

 private:
  bool succeeded_ = false;
  bool waitsForMedium_ = false;
  String errorText_;
  MediumInfo* medium_;
  CdrdaoLine lineKind_ = CdrdaoLine::kOther;
  int bufferPercent_ = 100;
  int mbWritten_ = 0;
  int mbTotal_ = 0;
};

}  // namespace vz
