// Small byte and text helpers shared by the log (time stamps) and the audio checks (WAV headers).
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/String.h"

namespace vz {

// Appends value in decimal, preceded by as many pad characters as make it width characters long
// (none when it is already that long or longer): appendPadded(s, 0, 2, '0') appends "00".
void appendPadded(String& buffer, long value, int width, char pad);
void appendPadded(StringBuffer& buffer, long value, int width, char pad);

// Reads four bytes, least significant first. End of input throws "Unexpected end of input stream".
// The result is unsigned because WAV sizes use the whole 32-bit range.
uint32_t readInt32LE(FILE* stream);

}  // namespace vz
