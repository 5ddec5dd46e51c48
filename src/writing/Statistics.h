// The record of every finished burn and copy, failed ones included: a line in "sessions" (which
// the status page reads back at start-up), a line with the medium's details in "CDinfos", a mail
// to the administrator when it failed, and a row in the session history of the status page.
#pragma once

#include <ctime>

#include "core/String.h"

namespace vz {

class JobConnection;

// kind: the burn's kind letters ("S", "A", "I", "C", with "D" for DVDs); result: "OK" or the error
// text. burnStart: when the burn command started. Files that cannot be opened are skipped. Throws
// "Internal error: Has no writer" when the calling thread holds none (after the first words of the
// sessions line were written). REQUIRES: statisticsMutex() held.
void logSession(JobConnection& connection, const String& kind, const String& result,
                time_t burnStart);

// The same under the statistics mutex, never throwing (a failure is logged): what the burn flow
// calls at the end of every copy.
void recordSession(JobConnection& connection, const String& kind, const String& result,
                   time_t burnStart);

}  // namespace vz
