#include "writing/ImageCreation.h"

#include "core/Exception.h"

namespace vz {

void buildMkisofs(JobConnection&, Process&) { throw Exception("not implemented"); }
void run_mkisofs(JobConnection&) { throw Exception("not implemented"); }
void createISOImage(JobConnection&) { throw Exception("not implemented"); }

}  // namespace vz
