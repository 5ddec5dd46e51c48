// Runs an outside program for a check or a detection step and hands its output to the caller line
// by line. Limits bound how long a run may take, so a tool that hangs or talks without end cannot
// stall a reload: when one is reached the child is killed, the rest of its output is dropped, and
// the kill shows in the exit result (never 0), which the callers already treat as a failed run.
#pragma once

#include <functional>
#include <vector>

#include "core/String.h"

namespace vz {

struct ToolLimits {
  int silenceSeconds = 60;  // ended after this long without a line
  int totalSeconds = 600;   // ended after this long in all
};

// Called for each line; returning false ignores the rest of the output (it is still read, so the
// tool never blocks on a full pipe).
using LineHandler = std::function<bool(const String& line)>;

// Runs program with args (each passed literally) and returns its exit result as
// Process::getResult gives it; a program that cannot be started gives no line and a non-zero
// result. With logOutput every line is also copied to the daemon log at level 5.
int runTool(const String& program, const std::vector<String>& args, const ToolLimits& limits,
            const LineHandler& onLine, bool logOutput = false);

// The same with the program given as a setting value: split at blanks into program and leading
// arguments, args following them.
int runToolCommand(const String& command, const std::vector<String>& args, const ToolLimits& limits,
                   const LineHandler& onLine, bool logOutput = false);

// The same for the root gate, which runs with other rights: its environment names the cancel
// directory, and a run that reaches a limit is ended through the gate's cancel file.
int runRootGate(const String& command, const std::vector<String>& args, const ToolLimits& limits,
                const LineHandler& onLine);

}  // namespace vz
