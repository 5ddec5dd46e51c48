#include "core/Exception.h"
#include "daemon/CommandLine.h"
#include "daemon/Server.h"
#include "writing/ImageCreation.h"

namespace vz {

void Server::commandCreateImage(const CommandLine&) {
  requireSession();
  try {
    createISOImage(*this);
  } catch (const Exception&) {
    session_.reset();
    throw;
  }
  session_.reset();
}

}  // namespace vz
