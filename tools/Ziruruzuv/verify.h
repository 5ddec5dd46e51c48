// The verifier's comparison logic: checks a written disc (or an image file standing in for one)
// against the data tree, image or drive it was written from, and reads the preparer field of an
// ISO 9660 volume. Every difference becomes one "error: ..." line, progress comes as
// "<MB> MB, <percent>" lines, and only a complete match yields exit status 0. Kept apart from main
// so the drive simulator's verifier runs exactly the same checks on its image files.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace vz::verify {

// Receives each output line, without its line feed.
using LineSink = std::function<void(const std::string&)>;

// Exit statuses of the verifier.
enum ExitStatus : int {
  kMatch = 0,      // everything compared equal
  kDifferent = 1,  // at least one "error:" line was reported
  kNoMedium = 2,   // the drive is empty ("No medium found")
  kUsage = 3,      // bad command line
};

struct Options {
  // Read speed asked of a real drive (CD speed factor); 0 leaves the drive's choice.
  int maxSpeed = 0;
  // Sectors read at a time in byte-wise comparisons.
  int64_t chunkSectors = 32;
  // The source is an image file standing for a drive (a simulated one): like a drive, only its
  // ISO 9660 volume was copied, so only that is compared.
  bool sourceIsDrive = false;
};

// Runs the verifier on its command-line arguments (program name excluded):
//   -readISOHeader <sector> <device>
//   [maxSpeed=N] <source> <device>
// and returns its exit status. The command line's options are added to base.
int run(const std::vector<std::string>& args, const LineSink& out, const Options& base = {});

// Prints "preparer ID = " and the preparer field of the volume whose session starts at sector.
int readISOHeader(int64_t sessionStart, const std::string& device, const LineSink& out);

// Compares device with source: a directory (against the ISO 9660 file system on device), a
// regular file (byte for byte against the last session on device, where it was written), or
// another device (byte for byte over its ISO 9660 volume, from the first sector on).
int compare(const std::string& source, const std::string& device, const Options& options,
            const LineSink& out);

}  // namespace vz::verify
