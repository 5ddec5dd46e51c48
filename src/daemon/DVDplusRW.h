// The command interpreter with DVD writing: the DVD versions of the medium and writing operations
// sit on top of the CD server.
#pragma once

#include "daemon/Server.h"

namespace vz {

class DVDplusRW : public Server {
 public:
  explicit DVDplusRW(Socket& socket) : Server(socket) {}

 protected:
  // Throws type + " support disabled!" without DVDSupport and "No " + type + " writer
  // available!" when no writer writes it.
  void checkMediumType(const String& type) override;

 public:
  // The DVD operations; the work is in writing/DvdWriting.h.
  // With DVDSupport the medium's type (and a DVD's blank state) is read first.
  bool isMediumOK() override;
  void run_cdrecordBlank(const String& mode) override;
  void writeDVD(int mode) override;
  void run_DVDplusRW_mediainfo();
};

}  // namespace vz
