// One program, many names: the name it is started under (cdrecord-dummy, growisofs-dummy, ...)
// picks the tool it plays. Under its own name it is the control command, which can also run a
// tool given as its first argument ("drivesim cdrecord -scanbus").
#include <cstring>
#include <exception>
#include <string>

#include "Tools.h"

namespace {

using drivesim::Args;

int runTool(const std::string& nameIn, const Args& args, bool& known) {
  std::string name = nameIn;
  size_t slash = name.find_last_of('/');
  if (slash != std::string::npos) name = name.substr(slash + 1);
  if (drivesim::endsWith(name, "-dummy")) name.resize(name.size() - 6);
  known = true;
  if (name == "cdrecord" || name == "wodim") return drivesim::cdrecordMain(args);
  if (name == "cdrdao") return drivesim::cdrdaoMain(args);
  if (name == "growisofs") return drivesim::growisofsMain(args);
  if (name == "dvd+rw-format") return drivesim::dvdFormatMain(args);
  if (name == "dvd+rw-mediainfo") return drivesim::mediainfoMain(args);
  if (name == "Ziruruzuv") return drivesim::verifierMain(args);
  if (name == "readcd" || name == "readom") return drivesim::readcdMain(args);
  known = false;
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    Args args;
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::string self = argc > 0 && argv[0] != nullptr ? argv[0] : "drivesim";
    bool known = false;
    int rc = runTool(self, args, known);
    if (known) return rc;
    if (!args.empty()) {
      Args rest(args.begin() + 1, args.end());
      rc = runTool(args[0], rest, known);
      if (known) return rc;
    }
    return drivesim::controlMain(args);
  } catch (const std::exception& e) {
    drivesim::err(std::string("drivesim: ") + e.what() + "\n");
    return 255;
  }
}
