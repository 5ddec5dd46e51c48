/*
 * Passes each line a tool prints through its parser before returning it, so the parser's state
 * already fits the line the caller gets.
 */
#include "writing/Cdrecord.h"

namespace vz {

Cdrecord::Cdrecord(const String& program, const String& device, MediumInfo* medium)
    : Process(program), output_(medium) {
  if (!device.isEmpty()) addArg(String::seed + "dev=" + device);
}

const char* Cdrecord::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (!line) return line;
  try {
    output_.examine(line);
  } catch (...) {
    // Set only at the last prompt before writing starts.
    if (output_.stopRequested()) terminate();
    throw;
  }
  return line;
}

const char* Cdrdao::readLine(int timeoutSeconds) {
  const char* line = Process::readLine(timeoutSeconds);
  if (line) output_.examine(line);
  return line;
}

}  // namespace vz
