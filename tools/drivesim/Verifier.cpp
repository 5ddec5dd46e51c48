// Ziruruzuv-dummy: the verifier run against a simulated disc. The checks are the real verifier's
// own (verify.h); what is left here is what a simulated drive changes: a drive name stands for
// the drive's medium image, an empty or blank drive has no medium, and with maxSpeed=N the
// reading takes the time a drive reading at N times CD speed would. Like the real verifier it
// stops when the daemon leaves its cancel file.
#include <unistd.h>

#include <cstdio>

#include "CancelWatch.h"
#include "Tools.h"
#include "verify.h"

namespace drivesim {

namespace {

// The medium image of a simulated drive; false when the name is no drive. `ready` tells whether
// there is a written disc to read.
bool driveImage(const Simulator& sim, const std::string& name, std::string& image, bool& ready) {
  int number = sim.resolve(name);
  Drive d;
  if (number < 0 || !sim.peek(number, d)) return false;
  ready = d.mediumReady() && !d.missing() && !d.medium.blank() && exists(d.imagePath());
  image = d.imagePath();
  return true;
}

// Prints the verifier's lines; each progress line ("<MB> MB, <percent>") is a further stretch
// read, so a paced run waits as long as the drive would take for it.
class PacedOutput {
 public:
  explicit PacedOutput(int maxSpeed) : maxSpeed_(maxSpeed) {}

  void operator()(const std::string& line) {
    long long mb = 0;
    int percent = 0;
    if (maxSpeed_ > 0 && sscanf(line.c_str(), "%lld MB, %d", &mb, &percent) == 2 && mb > mb_) {
      paceTransfer((mb - mb_) << 20, maxSpeed_ * kCdBytesPerSecond);
      mb_ = mb;
    }
    out(line + "\n");
  }

 private:
  int maxSpeed_;
  long long mb_ = 0;
};

}  // namespace

int verifierMain(const Args& argsIn) {
  vz::guard::CancelWatch cancelWatch(vz::guard::cancelFileOf(getpid()));
  Args args = argsIn;
  Simulator sim;
  if (!openSimulator(sim, "Ziruruzuv")) return vz::verify::kDifferent;
  // The last word is the disc; the one before it, when it is no option, the source. A command
  // line of another shape is left to the verifier, which refuses it.
  bool header = !args.empty() && args[0] == "-readISOHeader";
  bool paced = !args.empty() && args[0].rfind("maxSpeed=", 0) == 0;
  bool wellFormed = args.size() == (header || paced ? 3u : 2u);
  if (wellFormed) {
    std::string image;
    bool ready = true;
    if (driveImage(sim, args.back(), image, ready)) {
      if (!ready) {
        out("No medium found\n");
        return vz::verify::kNoMedium;
      }
      args.back() = image;
    }
  }
  vz::verify::Options options;
  int maxSpeed = 0;
  if (wellFormed && !header) {
    std::string& source = args[args.size() - 2];
    std::string image;
    bool ready = true;
    if (driveImage(sim, source, image, ready)) {
      if (!ready) {
        // Not the empty target's words: those end a verification quietly, this one cannot run.
        out("error: the source drive " + source + " holds no disc\n");
        return vz::verify::kDifferent;
      }
      source = image;
      options.sourceIsDrive = true;
    }
    long long speed = 0;
    if (paced && parseLong(args[0].substr(9), speed) && speed > 0 && speed <= 1000) {
      maxSpeed = static_cast<int>(speed);
    }
  }
  PacedOutput output(maxSpeed);
  return vz::verify::run(
      args, [&output](const std::string& line) { output(line); }, options);
}

}  // namespace drivesim
