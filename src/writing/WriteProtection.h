// Write protection: the user ID a writer puts at the front of the preparer field of every image
// it makes ("Key: " + ID + ", " + the preparer text), and the checks of the full server that
// refuse (with a numbered reply and an eject) media of the wrong type, blank media on request,
// media without an ID on request, and media that carry another user's ID.
#pragma once

#include "core/String.h"

namespace vz {

class JobConnection;

// The preparer text with the write-protection key in front; text alone without a key.
String preparerText(const String& key, const String& text);

// What the preparer field of a disc says about its owner.
struct PreparerMark {
  bool marked = false;  // the field begins with "Key: " (any case)
  String userId;        // between the first ": " and the first ", "; empty when there is none
};
PreparerMark readPreparerMark(const String& preparerId);
// The user ID made fit for a reply line: control bytes and bytes above 126 (a binary field)
// become "?", and an overlong one is cut with "..." at the end. Only for showing: the comparison
// with the accept key uses the ID as it is on the disc.
String shownUserId(const String& userId);

// The full server's table of contents: blank, the burn-free flag and where the last track
// starts; the blank state of a DVD stays as its medium inspection found it.
void readFullTOC(JobConnection& connection);

// The full server's medium check (see the header comment). False when the medium was refused;
// it has been ejected then.
bool isMediumOKFull(JobConnection& connection);

}  // namespace vz
