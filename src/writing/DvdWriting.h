// DVD writing: the medium inspection with dvd+rw-mediainfo, formatting with dvd+rw-format, and
// writing, copying and blanking with growisofs, for the writer the calling thread holds (each
// throws "Internal error: Has no writer" without one). The output of the tools is read by the
// parsers of DvdOutput.h; the runs send every growisofs and dvd+rw-format line to the client as
// "MKISOFS" output and keep the writer's status entry and MediumInfo current.
//
// The connection's DVD operations (writeDVD, run_cdrecordBlank, the medium check) forward here.
#pragma once

#include "core/String.h"

namespace vz {

class JobConnection;

// Throws "DVDplusRW::checkDVDSize: session == NULL" when the connection has no open session.
void checkDVDSize(JobConnection& connection);
// Fills the medium's type and blank state. In simulation no dvd+rw-mediainfo runs: the type is
// the requested one and the blank state comes from the simulated drive's table of contents.
void run_DVDplusRW_mediainfo(JobConnection& connection);
// Formats the medium; a failed format is only logged (the write that follows reports it).
void run_DVDplusRW_format(JobConnection& connection, bool force);
// One growisofs run for writeMode 0 (copy from the source drive), 1 (the session's data tree,
// made on the fly) or 2 (the session's current track, an image file). Throws on failure.
void growisofs(JobConnection& connection, int writeMode);
// Formats when asked or when a blank rewritable DVD needs it, then writes; "unable to open" is
// tried three times in all.
void writeDVD(JobConnection& connection, int writeMode);
// Blanks a DVD-RW or DVD+RW with growisofs ("all": zeros over the whole medium, any other mode
// an empty file system); every other requested medium goes to the CD blanking.
void run_dvdBlank(JobConnection& connection, const String& mode);

}  // namespace vz
