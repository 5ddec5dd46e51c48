#include "writing/CdWriting.h"

#include "core/Exception.h"

namespace vz {

void run_cdrecord2(JobConnection&) { throw Exception("not implemented"); }
void run_cdrecord(JobConnection&) { throw Exception("not implemented"); }

}  // namespace vz
