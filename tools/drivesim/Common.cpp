/*
 * Shared helpers for the simulated drive tools: start-up with error reporting, SCSI failure text,
 * disc image output and transfer pacing. Failures come back as false or 0 rather than as
 * exceptions, so callers must check results. An image writer holds one descriptor from
 * construction to destruction, and its methods refuse to work if the open failed.
 */
#include <fcntl.h>
#include <unistd.h>

#include "DiscFiles.h"
#include "Tools.h"
#include "core/UniqueFd.h"

namespace drivesim {

bool openSimulator(Simulator& sim, const std::string& tool) {
  std::string error;
  if (sim.setUp(error)) return true;
  err(tool + ": " + error + "\n");
  return false;
}

std::string senseText(int code, int qualifier) {
  struct Entry {
    int code, qualifier;
    const char* text;
  };
  static const Entry entries[] = {
      {0x3A, 0x00, "medium not present"},
      {0x3A, 0x01, "medium not present - tray closed"},
      {0x3A, 0x02, "medium not present - tray open"},
      {0x04, 0x01, "logical unit is in process of becoming ready"},
      {0x73, 0x03, "power calibration area error"},
      {0x0C, 0x00, "write error"},
      {0x30, 0x05, "cannot write medium - incompatible format"},
      {0x21, 0x02, "invalid address for write"},
      {0x64, 0x00, "illegal mode for this track"},
  };
  // Code and qualifier must both match: 0x3A with 0x02 gives the tray open text, while 0x3A with
  // 0x05 falls through to "unknown error".
  for (const Entry& e : entries) {
    if (e.code == code && e.qualifier == qualifier) return e.text;
  }
  return "unknown error";
}

void printScsiError(const std::string& tool, const std::string& command, const std::string& cdb,
                    int senseKey, int code, int qualifier) {
  static const char* keys[] = {"No Additional Sense", "Recovered Error", "Not Ready",
                               "Medium Error",        "Hardware Error",  "Illegal Request",
                               "Unit Attention"};
  // The range check keeps the index inside the seven names; 5 gives "Illegal Request", while 7 or
  // -1 gives "Vendor Unique".
  const char* keyName = (senseKey >= 0 && senseKey < 7) ? keys[senseKey] : "Vendor Unique";
  err(format("%s: Input/output error. %s: scsi sendcmd: no error\n", tool.c_str(),
             command.c_str()));
  err("CDB:  " + cdb + "\n");
  err("status: 0x2 (CHECK CONDITION)\n");
  // Fixed-format sense data: the key sits in byte 2, the code in byte 12 and the qualifier in byte
  // 13, counting from 0.
  err(format("Sense Bytes: 70 00 %02X 00 00 00 00 0A 00 00 00 00 %02X %02X 00 00\n", senseKey, code,
             qualifier));
  err(format("Sense Key: 0x%X %s, Segment 0\n", senseKey, keyName));
  err(format("Sense Code: 0x%02X Qual 0x%02X (%s) Fru 0x0\n", code, qualifier,
             senseText(code, qualifier).c_str()));
  err("Sense flags: Blk 0 (not valid) \n");
  err("cmd finished after 0.001s timeout 40s\n");
}

ImageWriter::ImageWriter(const std::string& path) {
  // Without O_TRUNC an existing image keeps its contents, so later writes can add to it.
  fd_ = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
}

ImageWriter::~ImageWriter() {
  if (fd_ >= 0) close(fd_);
}

bool ImageWriter::write(long long offset, const void* data, size_t length) {
  if (fd_ < 0) return false;
  const char* p = static_cast<const char*>(data);
  while (length > 0) {
    // pwrite may store fewer bytes than asked, so the loop advances by n and continues. A failure
    // midway leaves the earlier bytes in the file.
    ssize_t n = pwrite(fd_, p, length, static_cast<off_t>(offset));
    if (n <= 0) return false;
    p += n;
    offset += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

bool ImageWriter::extendTo(long long bytes) {
  if (fd_ < 0) return false;
  off_t size = lseek(fd_, 0, SEEK_END);
  // Only ever grows the file; the added range reads as zeros.
  if (size >= bytes) return true;
  return ftruncate(fd_, static_cast<off_t>(bytes)) == 0;
}

long long isoVolumeSectors(const std::string& imagePath, long long sessionStart) {
  vz::UniqueFd fd(open(imagePath.c_str(), O_RDONLY | O_CLOEXEC));
  // An image that can't be opened yields 0.
  return fd ? vz::verify::volumeSectors(fd.get(), sessionStart) : 0;
}

void paceTransfer(long long bytes, double rate) {
  // 3000 bytes at rate 1500 sleeps for 2.0; a zero or negative rate turns pacing off and avoids
  // dividing by zero.
  if (rate > 0 && bytes > 0) simSleep(static_cast<double>(bytes) / rate);
}

}  // namespace drivesim
