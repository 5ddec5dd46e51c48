// The programs of the simulator. Each takes the arguments of the tool it stands for and returns
// the exit status that tool would have.
#pragma once

#include <string>
#include <vector>

#include "State.h"

namespace drivesim {

using Args = std::vector<std::string>;

int cdrecordMain(const Args& args);
int cdrdaoMain(const Args& args);
int growisofsMain(const Args& args);
int dvdFormatMain(const Args& args);
int verifierMain(const Args& args);
int readcdMain(const Args& args);
int mediainfoMain(const Args& args);
int controlMain(const Args& args);

// Shared by the tools.

constexpr double kCdBytesPerSecond = 75.0 * 2048;     // 1x CD
constexpr double kDvdBytesPerSecond = 1385.0 * 1000;  // 1x DVD

// Sets up the state directory; prints the problem prefixed with `tool` and returns false when it
// cannot be used.
bool openSimulator(Simulator& sim, const std::string& tool);

// The SCSI error report a drive gives for a failed command, as the transport layer prints it.
void printScsiError(const std::string& tool, const std::string& command, const std::string& cdb,
                    int senseKey, int code, int qualifier);
std::string senseText(int code, int qualifier);

// Writes sectors into a medium image. The image grows as needed; gaps read as zeros.
class ImageWriter {
 public:
  explicit ImageWriter(const std::string& path);
  ~ImageWriter();
  ImageWriter(const ImageWriter&) = delete;
  ImageWriter& operator=(const ImageWriter&) = delete;
  bool ok() const { return fd_ >= 0; }
  bool write(long long offset, const void* data, size_t length);
  // Makes the image at least `bytes` long.
  bool extendTo(long long bytes);

 private:
  int fd_ = -1;
};

// The size in sectors of the ISO 9660 volume in an image (primary descriptor at sector 16), or 0.
long long isoVolumeSectors(const std::string& imagePath, long long sessionStart = 0);

// Paces a simulated transfer: `wait` sleeps as long as moving `bytes` takes at `rate` bytes per
// second, scaled by DRIVESIM_SPEED.
void paceTransfer(long long bytes, double rate);

}  // namespace drivesim
