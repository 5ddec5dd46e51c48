// Erasing a rewritable CD and copying a CD from the copy source drive to the writer the calling
// thread holds, with cdrecord or cdrdao. Each throws on failure; the writer's status entry shows
// the progress (state 2 while blanking, 4 and 5 while copying).
#pragma once

#include "core/String.h"

namespace vz {

class JobConnection;

// The base blanking with cdrecord "blank=" + mode (the connection's run_cdrecordBlank forwards
// here; the DVD server handles DVD media first).
void run_cdrecordBlank(JobConnection& connection, const String& mode);
// Copies the source drive's disc (connection.sourceWriter()) with cdrecord.
void run_cdrecordCopy(JobConnection& connection);
// The same with cdrdao.
void run_cdrdaoCopy(JobConnection& connection);

}  // namespace vz
