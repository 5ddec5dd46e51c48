// Small text helpers shared by the log, the pages and the password checks.
#pragma once

#include <ctime>
#include <string_view>

#include "core/String.h"

namespace vz {

// Local time as year, month and day run together, a blank, then hours:minutes:seconds
// ("20260102 03:04:05").
String timeText(time_t t);

// True when a and b hold the same bytes. The time taken depends on the sizes only, never on where
// the first difference lies, so a secret compared with it leaks nothing through the reply time.
bool sameBytes(std::string_view a, std::string_view b);

}  // namespace vz
