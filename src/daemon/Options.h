// The per-connection option record: what a client has chosen for its next jobs with the "set..."
// commands. The protocol level survives resets; everything else returns to its reset value.
#pragma once

namespace vz {

struct Options {
  // 1 until the client sets it. 3 or lower: backslash-coded arguments; 4 or higher: percent-coded.
  int protocolLevel = 1;

  // Every field except the protocol level goes back to its reset value.
  void reset() { *this = Options{protocolLevel}; }
};

}  // namespace vz
