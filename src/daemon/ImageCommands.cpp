/*
 * Runs the image commands on the connection's session, which is dropped once the work has ended,
 * by success or by exception.
 */
#include "config/Config.h"
#include "core/Exception.h"
#include "daemon/CommandLine.h"
#include "daemon/Server.h"
#include "spool/Session.h"
#include "writing/ImageCreation.h"
#include "writing/Reading.h"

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

void Server::commandReadImage(const CommandLine&) {
  // Tested before the session is touched, so a refusal leaves an open session as it was.
  if (!settings().getActiveBoolean(item::kImportImageSupport)) throw Exception("error in command");
  Session& session = requireSession();
  try {
    session.newTrack("iso");
    vz::readImage(*this);
  } catch (const Exception&) {
    session_.reset();
    throw;
  }
  session_.reset();
}

}  // namespace vz
