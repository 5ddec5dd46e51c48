/*
 * Starts a program and pumps its output to a handler under two time limits. The three public
 * functions differ in how they build the Process: from a program name, or from a command line that
 * is split. All then share runProcess, which reads until the output ends or a limit is hit and
 * returns the exit result.
 */
#include "config/ToolRun.h"

#include <signal.h>

#include <chrono>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"

namespace vz {

namespace {

using Clock = std::chrono::steady_clock;

int runProcess(Process& process, const ToolLimits& limits, const LineHandler& onLine,
               bool logOutput, bool viaCancelFile = false) {
  if (logOutput) process.setOutputLog(nullptr);
  process.start();
  auto deadline = Clock::now() + std::chrono::seconds(limits.totalSeconds);
  bool handling = true;
  for (;;) {
    // Whole seconds, rounded down, so a run can be ended up to a second before its total limit.
    auto left = std::chrono::duration_cast<std::chrono::seconds>(deadline - Clock::now()).count();
    const char* line = nullptr;
    bool ended = left <= 0;
    if (!ended) {
      // The shorter limit decides: with 60 seconds of silence allowed and 20 left in all, the wait
      // is 20. A silence limit of 0 or less leaves only the total.
      int wait = limits.silenceSeconds > 0 ? std::min<long>(limits.silenceSeconds, left) : left;
      try {
        line = process.readLine(wait);
      } catch (const Exception&) {
        // An exception from readLine is handled just like a reached limit.
        ended = true;
      }
    }
    if (ended) {
      log(kLogAlways,
          String::seed + process.getProgram().c_str() + " did not finish in time and was ended");
      // A helper with other rights is out of reach of the signal; it ends on its cancel file.
      if (viaCancelFile) {
        process.cancel();
      } else {
        ::kill(process.getPid(), SIGKILL);
      }
      return process.getResult();
    }
    if (!line) break;
    if (handling && !onLine(String(line))) handling = false;
  }
  return process.getResult();
}

}  // namespace

int runTool(const String& program, const std::vector<String>& args, const ToolLimits& limits,
            const LineHandler& onLine, bool logOutput) {
  Process process(program);
  for (const String& arg : args) process.addArg(arg);
  return runProcess(process, limits, onLine, logOutput);
}

int runToolCommand(const String& command, const std::vector<String>& args, const ToolLimits& limits,
                   const LineHandler& onLine, bool logOutput) {
  std::unique_ptr<Process> process = Process::fromCommandLine(command);
  for (const String& arg : args) process->addArg(arg);
  return runProcess(*process, limits, onLine, logOutput);
}

int runRootGate(const String& command, const std::vector<String>& args, const ToolLimits& limits,
                const LineHandler& onLine) {
  std::unique_ptr<Process> process = Process::fromCommandLine(command);
  for (const String& arg : args) process->addArg(arg);
  // Must precede the start in runProcess, as a child's environment is fixed when it is launched.
  process->passCancelDir();
  return runProcess(*process, limits, onLine, false, true);
}

}  // namespace vz
