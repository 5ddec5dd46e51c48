#include "writing/BlankingCopying.h"

#include "core/Exception.h"

namespace vz {

void run_cdrecordBlank(JobConnection&, const String&) { throw Exception("not implemented"); }
void run_cdrecordCopy(JobConnection&) { throw Exception("not implemented"); }
void run_cdrdaoCopy(JobConnection&) { throw Exception("not implemented"); }

}  // namespace vz
