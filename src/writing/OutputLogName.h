// Names of the files that keep the output of the outside programs a connection runs: one directory
// per user below logDir, one file per program run, named by the connection's start time and a
// running number. The user's name comes from the client, so it is made a safe single path
// component before it is used.
#pragma once

#include <ctime>

#include "core/String.h"

namespace vz {

class Settings;

// Increments counter and returns logDir + "/" + user + "/" + the local start time as fourteen
// digits (year, month, day, hour, minute, second) + "." + counter in at least three digits.
String nextOutputLogName(const String& logDir, const String& userName, time_t connectionStart,
                         int& counter);
// The same with logDir from the given settings.
String nextOutputLogName(const Settings& settings, const String& userName, time_t connectionStart,
                         int& counter);

}  // namespace vz
