// The verifier Ziruruzuv: compares a written disc with its source, or prints the preparer field
// of an ISO 9660 volume. See verify.h for the command line and the exit statuses.
#include <cstdio>
#include <string>
#include <vector>

#include "verify.h"

int main(int argc, char** argv) {
  // Each line must reach the daemon as soon as it is printed, even through a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vz::verify::run(args, [](const std::string& line) { std::printf("%s\n", line.c_str()); });
}
