// The records a client connection leaves in the log directory: one line per ended connection in
// "connects", and a raw copy of every command line the daemon did not understand below "lineStr".
// Appends to "connects" are serialised by the statistics mutex, which the burn records share.
#pragma once

#include <ctime>
#include <mutex>

#include "core/StatisticsText.h"
#include "core/String.h"
#include "core/Texts.h"

namespace vz {

// Appends "<start> <user padded to 20> <duration> <uploaded bytes in 10>" to logDir/connects. A
// file that cannot be opened is skipped. REQUIRES: statisticsMutex() held.
void logConnection(const String& logDir, time_t start, time_t now, const String& userName,
                   unsigned uploadedBytes);

// How much lineStr keeps: a client that sends nothing but unknown lines must not fill the disc.
struct LineStrBounds {
  // Lines one connection may have saved; the connection counts them.
  int perConnection = 10;
  // Files and bytes of the whole directory; the oldest files go first to make room.
  int maxFiles = 1000;
  long long maxBytes = 10LL * 1024 * 1024;
};

// Writes the whole command line buffer (size bytes) to logDir/lineStr/pid<pid>.<n>, n counting the
// saved lines of this process, after removing the oldest files beyond bounds (logged once per
// process). Failures are logged, never thrown.
void saveLineStr(const String& logDir, const char* buffer, size_t size,
                 const LineStrBounds& bounds = LineStrBounds());

}  // namespace vz
