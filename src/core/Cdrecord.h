// cdrecord and cdrdao as child processes whose output is understood. Cdrecord watches every line
// for the capacity, progress, SCSI trace and error lines of the writing tool and keeps what they
// say: per SCSI operation the last sense data and message, the tray state, progress in MB and the
// fifo, and the estimated end of the write. Some lines end the run with an Exception ("may not
// fit", "restartWithoutMulti", "Hardware error. Try again!", ...). Cdrdao does the same for the
// copy lines of cdrdao.
//
// The parsers do not look up the configuration: the caller passes the configured program path and
// the writer's device address, and the MediumInfo of the writer (which may be null and must
// outlive the object).
#pragma once

#include <ctime>
#include <functional>

#include "core/MediumInfo.h"
#include "core/Process.h"

namespace vz {

class Cdrecord : public Process {
 public:
  struct Command {
    int senseKey = -1;  // -1: never failed
    int senseCode = 0;
    int senseQualifier = 0;
    String message;
    int completed = 0;  // completed without error
  };

  // The first argument is "dev=" + device; an empty device adds no dev= argument (bus scan,
  // version, help).
  Cdrecord(const String& program, const String& device, MediumInfo* medium);

  const char* readLine(int timeoutSeconds) override;

  void getProgressMB(int& done, int& total) const {
    done = mbFinishedTracks_ + mbCurrentTrack_;
    total = totalMB_;
  }
  String firstErrorText() const;
  String lastErrorText() const;

  bool noSuchDevice() const { return noSuchDevice_; }
  bool trayClosed() const { return trayState_ == 0; }
  bool trayOpenWithoutMedium() const { return noMedium_ && trayState_ == 1; }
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
  int trayState() const { return trayState_; }
  // 0 other, 1 capacity line, 2 progress line: the kind of the last line read.
  int lineKind() const { return lineKind_; }
  int fifoPercent() const { return fifoPercent_; }
  time_t now() const { return now_; }
  time_t writeStart() const { return writeStart_; }
  time_t expectedWriteEnd() const { return expectedWriteEnd_; }
  int fixationSeconds() const { return fixationSeconds_; }
  void setOverburn(bool allowed) { overburn_ = allowed; }

  // Examines one line as readLine does; exposed so the recognition can be driven without a child.
  void examine(const char* line);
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
  int trayState_ = -1;
  int lineKind_ = 0;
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

class Cdrdao : public Process {
 public:
  Cdrdao(const String& program, MediumInfo* medium) : Process(program), medium_(medium) {}

  const char* readLine(int timeoutSeconds) override;
  void examine(const char* line);

  // 0 other, 1 progress line.
  int lineKind() const { return lineKind_; }
  int bufferPercent() const { return bufferPercent_; }
  int mbWritten() const { return mbWritten_; }
  int mbTotal() const { return mbTotal_; }

 private:
  MediumInfo* medium_;
  int lineKind_ = 0;
  int bufferPercent_ = 100;
  int mbWritten_ = 0;
  int mbTotal_ = 0;
};

}  // namespace vz
