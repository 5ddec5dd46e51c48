// The command interpreter with DVD writing: the DVD versions of the medium and writing operations
// sit on top of the CD server.
#pragma once

#include "daemon/Server.h"

namespace vz {

class DVDplusRW : public Server {
 public:
  explicit DVDplusRW(Socket& socket) : Server(socket) {}

  // The DVD types that at least one configured writer writes, separated by ", ", in the order
  // DVD-R, DVD-RW, DVD+R, DVD+RW, DVD-RAM, DVD+R_DL.
  static String getSupportedMedia();

 protected:
  // Throws type + " support disabled!" without DVDSupport and "No " + type + " writer
  // available!" when no writer writes it.
  void checkMediumType(const String& type) override;
};

}  // namespace vz
