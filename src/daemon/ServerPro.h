// The full command interpreter, the only kind that is ever made: medium identification, write
// protection, table-of-contents handling and local-file uploads on top of the DVD server.
#pragma once

#include "daemon/DVDplusRW.h"

namespace vz {

class ServerPro : public DVDplusRW {
 public:
  explicit ServerPro(Socket& socket) : DVDplusRW(socket) {}
};

}  // namespace vz
