// What is in the drive: the checks a job runs on the medium of the writer the calling thread
// holds, recording what they learn in the writer's MediumInfo, and the tray operations. They run
// cdrecord (for the TOC, ATIP and session offsets) and the verifier (for the ISO header); their
// output goes to the connection's tool output log, except for the quick tray and presence runs.
//
// Every operation throws "Internal error: Has no writer" when the calling thread holds none. The
// connection's readTOC and isMediumOK forward to the base versions here; the full server refines
// them.
#pragma once

#include "core/String.h"
#include "writing/MediumOutput.h"

namespace vz {

class JobConnection;
class Writer;

// True when there is no usable disc in the drive; with ejectWhenEmpty a closed empty drive is
// opened so the user can insert one. Asks up to 20 times while the drive is becoming ready.
bool noDisc(JobConnection& connection, bool ejectWhenEmpty);
// Opens the tray unless it is already open and empty; a successful eject, or a tray found open and
// empty, counts (ejectCount).
void eject(JobConnection& connection);
// Opens the tray of the copy source drive; the result is ignored.
void ejectSource(JobConnection& connection);
// Closes the tray.
void load(JobConnection& connection);
// Sets blank (1 when the TOC lists no track) and the writer's burn-free flag.
void readTOC(JobConnection& connection);
// The "-toc" run both readTOC versions share: sets the writer's burn-free flag and returns what
// the output said.
TocOutput readTocOutput(JobConnection& connection);
// Fills erasable and manufacturerIndex from the ATIP.
void readATIP(JobConnection& connection);
// Sets sessionStart and nextWritable from "-msinfo" (0 and 0 when unreadable) and sends the hint
// "msinfo <start*2> <next*2>"; throws "invalid session offset" when the start lies past the next.
void msinfo(JobConnection& connection);
// Sets preparerID from the verifier's "-readISOHeader" output.
void readISOHeader(JobConnection& connection);
// The base medium check: without the connection's medium check every medium is fine; otherwise
// only a blank one, and a written one is ejected after the hint "not empty -> eject".
bool isMediumOK(JobConnection& connection);
// Has the privileged helper rescan the SCSI bus (only for a writer on scd0) and waits until the
// writer answers again. A scan that does not end within WritingTimings::rescanSeconds is
// cancelled and logged; false then, true otherwise.
bool rescanScsi(JobConnection& connection);
// The numbered status lines (199) of every writer for a waiting client.
void showWriters(JobConnection& connection, bool showUsers);
// The status text of one writer as showWriters and the waiting clients see it.
String writerStateText(int index, bool showUsers, time_t now);

// Successful ejects since the daemon started.
int ejectCount();

}  // namespace vz
