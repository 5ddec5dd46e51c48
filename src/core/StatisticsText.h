// The statistics lock and the time texts of the statistics files in the log directory. Every
// append to those files ("connects", "sessions", "CDinfos") and every update of the session
// history happens under statisticsMutex(), from connection and burn threads alike.
#pragma once

#include <ctime>
#include <mutex>

#include "core/String.h"
#include "core/Texts.h"  // timeText

namespace vz {

// Guards every append to the statistics files of the log directory and the history update.
std::mutex& statisticsMutex();

// Local time as fourteen digits: year, month, day, hour, minute, second.
String compactTimeText(time_t t);
// A duration as hours:minutes:seconds of that many seconds taken as a time of day (wraps at 24 h).
String durationText(time_t seconds);

}  // namespace vz
