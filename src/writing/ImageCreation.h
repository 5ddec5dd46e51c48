// Image creation with mkisofs: the command line built from the session and the client's options,
// the run that writes (or, on the fly, measures) the image for the writer the calling thread
// holds, and the command that streams an image to the client.
#pragma once

#include "core/String.h"

namespace vz {

class JobConnection;
class Process;

// Adds every mkisofs argument for the connection's session to mkisofs (already constructed with
// the program path) and starts it in the session's data directory.
void buildMkisofs(JobConnection& connection, Process& mkisofs);
// Makes the writer's image file, or with imageOnTheFly measures the image size, filling the
// writer's MediumInfo (imageSectors, imageKB). REQUIRES: the calling thread holds a writer.
void run_mkisofs(JobConnection& connection);
// The "createImage" command: streams the image of the session to the client (701 and 702 lines)
// and ends the command with its final line.
void createISOImage(JobConnection& connection);

}  // namespace vz
