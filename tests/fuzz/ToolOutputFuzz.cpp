// The output parsers of the outside tools under libFuzzer: the input is cut into lines at line
// feeds, carriage returns and backspaces, as the process runner cuts a child's output, and every
// line goes to every parser. The recorded output of the real tools is the seed corpus.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/ToolOutputParsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vz::test::AllToolOutputParsers parsers;
  std::string line;
  for (size_t i = 0; i <= size; i++) {
    char c = i < size ? static_cast<char>(data[i]) : '\n';
    if (c != '\n' && c != '\r' && c != '\b') {
      line += c;
      continue;
    }
    std::string broken = parsers.examine(line.c_str());
    if (!broken.empty()) {
      fprintf(stderr, "%s\n", broken.c_str());
      abort();
    }
    line.clear();
  }
  if (size >= 2048) parsers.examineBlock(data);
  return 0;
}
