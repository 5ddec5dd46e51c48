// How names and arguments travel on the command connection, in both directions. The daemon
// decodes a client's arguments with decodeArgument and sends names with encodeName; the client
// encodes its arguments with encodeName (at protocol level 4 and up that is the coding the
// daemon decodes) and shows names it receives with decodeArgument in UTF-8.
#pragma once

#include "core/String.h"

namespace vz {

// How a level-4 (percent-coded) argument above 127 comes out: as its byte when it fits one, or in
// UTF-8 when the image tool is known to take UTF-8 file names.
enum class WideCodes { kBytes, kUtf8 };

// Bytes 0x21 to 0x7E other than "%" stay; well-formed two-byte UTF-8 and the three-byte forms with
// a lead byte 0xE1 to 0xEF are taken as one code; every other code is written as "%XX" (up to 255)
// or "%uXXXX".
String encodeName(const String& name);

// Level 3 or lower: backslash coding. Level 4 or higher: percent coding.
String decodeArgument(const String& word, int protocolLevel, WideCodes wide);

}  // namespace vz
