// The waits of the writing jobs. Every one has the daemon's default; the test daemon shortens them
// through its environment (VZ_TEST_... variables, read once), so the same flow runs in
// milliseconds. Nothing here changes what a job does, only how long it waits.
#pragma once

#include <chrono>

namespace vz {

struct WritingTimings {
  using ms = std::chrono::milliseconds;
  ms queuePoll{1000};           // one step of the wait for a writer    VZ_TEST_QUEUE_POLL_MS
  ms mediumPoll{5000};          // one step of the wait for a medium    VZ_TEST_MEDIUM_POLL_MS
  ms reservationMinute{60000};  // one minute of waitForCD             VZ_TEST_WAIT_FOR_CD_MINUTE_MS
  ms noDiscShortPause{1000};    // noDisc after "medium not present"    VZ_TEST_NO_DISC_PAUSE_MS
  ms noDiscLongPause{2000};     // noDisc while becoming ready (same variable, doubled)
  ms workerPoll{1000};          // the burn's wait for its workers      VZ_TEST_WORKER_POLL_MS
  ms rescanPause{1000};         // rescanScsi's inquiries after the scan VZ_TEST_RESCAN_PAUSE_MS
  // A bus scan waits for every target of every host to answer or time out in the kernel; five
  // minutes without an end is a scan that hangs, and the writer must not stay held for it.
  int rescanSeconds = 300;            // the root gate's bus scan             VZ_TEST_RESCAN_S
  int cdrecordSilenceSeconds = 3600;  // cdrecord output silence        VZ_TEST_CDRECORD_SILENCE_S
  // cdrdao reads a whole audio track before its next line; an hour without one is a hung drive.
  int cdrdaoSilenceSeconds = 3600;      // cdrdao output silence            VZ_TEST_CDRDAO_SILENCE_S
  int mkisofsSilenceSeconds = 120;      // mkisofs output silence         VZ_TEST_MKISOFS_SILENCE_S
  int dvdSilenceSeconds = 120;          // DVD tool output silence      VZ_TEST_DVD_SILENCE_S
  int dvdFixationSilenceSeconds = 300;  // growisofs silence once fixating (same variable)
  int readcdSilenceSeconds = 120;       // readcd output silence          VZ_TEST_READCD_SILENCE_S
  // The verifier prints a line for every MB it compares; ten minutes without one is a drive
  // that hangs, and the writer must not stay held for it.
  int verifySilenceSeconds = 600;  // verifier output silence       VZ_TEST_VERIFY_SILENCE_S
  ms fixationTick{1000};           // fixation estimate step                VZ_TEST_FIXATION_TICK_MS

  // The process-wide values: the defaults, changed by the variables above where set.
  static const WritingTimings& current();
};

}  // namespace vz
