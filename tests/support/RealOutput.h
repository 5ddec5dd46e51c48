// The recorded output of the real tools (tests/fixtures/real-output/): a fixture is named by the
// number its file name starts with, and its lines come out as the daemon would read them from the
// tool, through the process runner's line reader (line feeds, carriage returns and backspaces end
// lines). The two header lines that name the source and the version are left out.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/Process.h"

namespace vz::test {

inline std::string realOutputPath(const std::string& number) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(VZ_SOURCE_DIR) / "tests" / "fixtures" / "real-output";
  for (const auto& entry : fs::directory_iterator(dir)) {
    std::string name = entry.path().filename().string();
    if (name.rfind(number + "_", 0) == 0) return entry.path().string();
  }
  ADD_FAILURE() << "no fixture " << number;
  return std::string();
}

// The lines of fixture number. With pasteIndent, the one blank a front end's log paste put in
// front of every line is taken off again.
inline std::vector<std::string> realOutputLines(const std::string& number,
                                                bool pasteIndent = false) {
  std::vector<std::string> lines;
  std::string path = realOutputPath(number);
  if (path.empty()) return lines;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path;
    return lines;
  }
  LineReader reader(fd);
  int header = 2;
  while (const char* line = reader.readLine(0)) {
    if (header > 0 && line[0] == '#') {
      header--;
      continue;
    }
    header = 0;
    std::string text(line);
    if (pasteIndent && !text.empty() && text[0] == ' ') text.erase(0, 1);
    lines.push_back(text);
  }
  close(fd);
  return lines;
}

// The lines of fixture number from the first one that holds marker on: the run of one tool in
// a transcript that holds several.
inline std::vector<std::string> realOutputLinesFrom(const std::string& number,
                                                    const std::string& marker) {
  std::vector<std::string> lines = realOutputLines(number);
  for (size_t i = 0; i < lines.size(); i++) {
    if (lines[i].find(marker) != std::string::npos) {
      return std::vector<std::string>(lines.begin() + static_cast<long>(i), lines.end());
    }
  }
  ADD_FAILURE() << number << " has no line with " << marker;
  return {};
}

}  // namespace vz::test
