// The runs of outside programs as the daemon's log records them: each command line is logged as
// "Process: \"<path>\"" followed by one line per argument, "N: \"arg\"". Tests and benchmarks read
// them here to check what a tool was given or to run the same command by hand.
#pragma once

#include <sstream>
#include <string>
#include <vector>

namespace vz::test {

// The command lines of every run of the program whose path ends in name, in the order of the
// log: the path as logged, then the arguments.
inline std::vector<std::vector<std::string>> commandLinesOf(const std::string& log,
                                                            const std::string& name) {
  std::vector<std::vector<std::string>> runs;
  std::istringstream in(log);
  bool inside = false;
  for (std::string line; std::getline(in, line);) {
    size_t p = line.find("Process: \"");
    if (p != std::string::npos) {
      std::string program = line.substr(p + 10);
      if (!program.empty() && program.back() == '"') program.pop_back();
      inside = program.size() >= name.size() &&
               program.compare(program.size() - name.size(), name.size(), name) == 0;
      if (inside) runs.push_back({program});
      continue;
    }
    if (!inside) continue;
    size_t colon = line.find(": \"");
    if (colon == std::string::npos || line.empty() || line.back() != '"') {
      inside = false;
      continue;
    }
    size_t digit = line.find_last_not_of("0123456789", colon - 1);
    if (digit == colon - 1) {
      inside = false;
      continue;
    }
    runs.back().push_back(line.substr(colon + 3, line.size() - colon - 4));
  }
  return runs;
}

// The argument lists of every run of that program (its command lines without the path).
inline std::vector<std::vector<std::string>> runsOf(const std::string& log,
                                                    const std::string& name) {
  std::vector<std::vector<std::string>> runs = commandLinesOf(log, name);
  for (std::vector<std::string>& run : runs) run.erase(run.begin());
  return runs;
}

// The command line of the last run of that program; empty when the log has none.
inline std::vector<std::string> lastCommandLineOf(const std::string& log, const std::string& name) {
  std::vector<std::vector<std::string>> runs = commandLinesOf(log, name);
  return runs.empty() ? std::vector<std::string>() : runs.back();
}

}  // namespace vz::test
