/*
 * Recognises lines by their prefix and overwrites its state on each match, so the last matching
 * line counts; lines with other beginnings change nothing.
 */
#include "writing/MediumOutput.h"

#include <cstdio>
#include <cstring>

namespace vz {

void TocOutput::examine(const char* line) {
  if (strncmp(line, "track:", 6) == 0) {
    blank_ = false;
    int number = 0, lba = 0;
    if (sscanf(line, "track: %d lba: %d", &number, &lba) == 2) lastTrackStart_ = lba;
  } else if (strncmp(line, "Driver flags", 12) == 0) {
    burnFreeSeen_ = true;
    burnFree_ = strstr(line + 1, "BURNFREE") != nullptr;
  }
}

bool msinfoOffsets(const char* line, int& start, int& next) {
  int a = 0, b = 0;
  // On false, start and next keep their old values.
  if (sscanf(line, "%d,%d", &a, &b) != 2) return false;
  start = a;
  next = b;
  return true;
}

}  // namespace vz
