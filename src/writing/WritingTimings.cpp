/*
 * Builds the one set of waits that the process uses: the struct's defaults, overlaid with the
 * numbers found in the environment. The first call of current() reads the variables, and later
 * calls return the same object, so a variable changed afterwards has no effect.
 */
#include "writing/WritingTimings.h"

#include <cstdlib>

namespace vz {

namespace {

void fromEnv(const char* name, long& value) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == '\0') return;
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  // Trailing text or a negative number leaves the default: "50ms" and "-1" are ignored, "0" is
  // taken.
  if (*end == '\0' && v >= 0) value = v;
}

void msFromEnv(const char* name, WritingTimings::ms& value) {
  long v = static_cast<long>(value.count());
  fromEnv(name, v);
  value = WritingTimings::ms(v);
}

void secondsFromEnv(const char* name, int& value) {
  long v = value;
  fromEnv(name, v);
  value = static_cast<int>(v);
}

WritingTimings load() {
  WritingTimings t;
  msFromEnv("VZ_TEST_QUEUE_POLL_MS", t.queuePoll);
  msFromEnv("VZ_TEST_MEDIUM_POLL_MS", t.mediumPoll);
  msFromEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", t.reservationMinute);
  msFromEnv("VZ_TEST_NO_DISC_PAUSE_MS", t.noDiscShortPause);
  t.noDiscLongPause = t.noDiscShortPause * 2;
  msFromEnv("VZ_TEST_WORKER_POLL_MS", t.workerPoll);
  msFromEnv("VZ_TEST_RESCAN_PAUSE_MS", t.rescanPause);
  msFromEnv("VZ_TEST_FIXATION_TICK_MS", t.fixationTick);
  secondsFromEnv("VZ_TEST_CDRECORD_SILENCE_S", t.cdrecordSilenceSeconds);
  secondsFromEnv("VZ_TEST_CDRDAO_SILENCE_S", t.cdrdaoSilenceSeconds);
  secondsFromEnv("VZ_TEST_MKISOFS_SILENCE_S", t.mkisofsSilenceSeconds);
  const int dvdDefault = t.dvdSilenceSeconds;
  secondsFromEnv("VZ_TEST_DVD_SILENCE_S", t.dvdSilenceSeconds);
  // Fixation follows a changed value: 5 gives 5 for both, while 120, the default, leaves fixation
  // at 300.
  if (t.dvdSilenceSeconds != dvdDefault) t.dvdFixationSilenceSeconds = t.dvdSilenceSeconds;
  secondsFromEnv("VZ_TEST_READCD_SILENCE_S", t.readcdSilenceSeconds);
  secondsFromEnv("VZ_TEST_RESCAN_S", t.rescanSeconds);
  secondsFromEnv("VZ_TEST_VERIFY_SILENCE_S", t.verifySilenceSeconds);
  return t;
}

}  // namespace

const WritingTimings& WritingTimings::current() {
  // Not deleted, so the reference stays valid during static destruction at exit.
  static const WritingTimings* const timings = new WritingTimings(load());
  return *timings;
}

}  // namespace vz
