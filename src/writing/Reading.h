// Reading and checking discs: a data disc read into a session's image track with readcd, and the
// verifier's comparison of a written disc with what it was written from. Both act on the writer
// the calling thread holds ("Internal error: Has no writer" without one).
#pragma once

#include "core/String.h"

namespace vz {

class JobConnection;

// Reserves a drive, reads the whole ISO 9660 volume of its disc into the session's current track
// (already started as an image track) and answers "readcd success". A disc without an ISO 9660
// volume fails with "no ISO 9660 volume on the disc". The writer is released and the connection's
// queue keys removed on every way out.
void readImage(JobConnection& connection);

// With count 0: reads the first 32 sectors and returns the size in 2048-byte sectors of the
// ISO 9660 volume found there (0 for none). With count above 0: appends the first count sectors
// of the disc to the session's current track and returns 0. A readcd silent for longer than the
// readcd silence of WritingTimings is stopped ("readcd timeout").
int run_readcd(JobConnection& connection, int start, int count);

// The short read of the disc's first sectors before a verification, into a scratch file beside
// the writer's image file. Throws "readcd timeout" or "readcd failed".
void run_readcd(JobConnection& connection);

// Compares the disc in the writer with the session's data tree or image, or with the copy source
// drive; throws "N verify errors" (data trees) or the verifier's last message. A verifier silent
// for longer than the verifier silence of WritingTimings is stopped and the verification fails
// with "Ziruruzuv timeout".
void verify(JobConnection& connection);

}  // namespace vz
