// Writing the connection's session to a CD with cdrecord, from the writer's image file or fed on
// the fly by mkisofs, with progress hints to the client and the writer's status kept current.
#pragma once

namespace vz {

class JobConnection;

// One attempt; throws the tool's error text on failure. REQUIRES: the calling thread holds a
// writer with a medium checked by the burn flow.
void run_cdrecord2(JobConnection& connection);
// The attempts: retries after "power calibration area error" (twice, with eject and load) and
// once without "-multi" after "restartWithoutMulti".
void run_cdrecord(JobConnection& connection);

}  // namespace vz
