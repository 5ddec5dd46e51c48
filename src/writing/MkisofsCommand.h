// The mkisofs command line of a data session. Everything the image depends on (the client's
// options, the writer's medium, the configuration) is gathered by the caller into one request, so
// the order and the conditions of the arguments are decided here and nowhere else, and can be
// checked without running anything. The boot-image and isolinux rules look at the session's files;
// the isolinux rule may copy the boot loader into the session (a failure there is only logged).
#pragma once

#include <sys/types.h>

#include <ctime>

#include "core/String.h"

namespace vz {

class Process;

struct MkisofsRequest {
  String mkisofsArgs;  // the configured extra words, split at blanks
  String dataDir;      // the session's data tree; the boot image path is relative to it
  String bootImage;    // empty: none; then an isolinux directory is looked for
  bool hfs = false;
  bool joliet = false;
  bool rockRidge = false;
  bool blankTOC = false;
  bool hideContents = false;
  String volumeId;  // the client's text; empty: the local date and time of now
  time_t now = 0;
  // "-o" and this file; empty when the image goes to standard output (on the fly, or streamed).
  String imageFile;
  // The writer's medium: type text, -msinfo numbers (-1 unknown) and the writer's address for
  // "-M". An empty type (no writer) means no continuation.
  String mediumType;
  int sessionStart = -1;
  int nextWritable = -1;
  String device;
  String preparer;       // already through the connection's preparerText
  String publisherTime;  // the connection's start time as date and time text
  String userKey;
  String organization;
  String defaultFilesDir;  // added when it is an existing directory
  // Where a missing isolinux.bin is copied from.
  String isolinuxSource = "/usr/lib/syslinux/isolinux.bin";
};

// The emulation option for an El Torito boot image of size bytes: none for the three floppy sizes,
// "-hard-disk-boot" above 10485759 bytes, "-no-emul-boot" otherwise.
const char* bootEmulationOption(off_t size);

// The volume ID: the client's text cut to 32 characters (":" becomes "_" with HFS), or the date
// and time of now as "YYYY-MM-DD hh:mm".
String volumeIdText(const String& clientText, bool hfs, time_t now);

// The isolinux directory of the data tree is "isolinux" when the tree has one, else
// "boot/isolinux"; it boots when it holds "isolinux.cfg". A missing (or linked) isolinux.bin is
// copied in from source. Returns that directory relative to the data tree when the boot loader is
// there and readable, else empty.
String prepareIsolinux(const String& dataDir, const String& source);

// Adds every argument for the request, in order, to a process not yet started. Runs
// prepareIsolinux when no boot image was given.
void addMkisofsArguments(Process& process, const MkisofsRequest& request);

// buildMkisofs: sets the process's output log, adds the arguments, logs the command line and
// starts mkisofs in the data directory, standard error apart when separateStderr.
void buildMkisofs(Process& process, const MkisofsRequest& request, const String& outputLog,
                  bool separateStderr);

}  // namespace vz
