// The command interpreter with DVD writing: the DVD versions of the medium and writing operations
// sit on top of the CD server.
#pragma once

#include "daemon/Server.h"

namespace vz {

class DVDplusRW : public Server {
 public:
  explicit DVDplusRW(Socket& socket) : Server(socket) {}
};

}  // namespace vz
