// Reading a tool's output to its end with a silence limit: a tool that hangs on its drive must not
// keep the writer for ever, so after silenceSeconds without a line it is stopped and the run ends
// with timeoutText (for instance "growisofs timeout").
#pragma once

#include "core/Exception.h"
#include "core/Process.h"

namespace vz {

// Hands every line of tool to handle until its output ends. silenceSeconds is read before each
// line, so a handler may change the limit as the run goes on. Exceptions of the handler pass on.
template <typename Handler>
void readAll(Process& tool, const int& silenceSeconds, const char* timeoutText, Handler handle) {
  for (;;) {
    const char* line;
    try {
      line = tool.readLine(silenceSeconds);
    } catch (const Exception& e) {
      if (!e.is(ErrorKind::Timeout)) throw;
      tool.terminate();
      throw Exception(timeoutText);
    }
    if (line == nullptr) return;
    handle(line);
  }
}

}  // namespace vz
