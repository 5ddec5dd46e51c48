// Small helpers shared by the simulated tools: printf-style formatting, whole-file reads and atomic
// writes, advisory locks, child programs and the simulated passage of time. Nothing here throws
// except where noted; a helper that fails reports it through its return value.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace drivesim {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

bool startsWith(const std::string& s, const std::string& prefix);
bool endsWith(const std::string& s, const std::string& suffix);
std::string trim(const std::string& s);
std::vector<std::string> splitWords(const std::string& s);

// Parses a whole decimal number (optionally signed); false for anything else or on overflow.
bool parseLong(const std::string& s, long long& value);

bool readFile(const std::string& path, std::string& contents);
// Writes to a temporary file beside the target and renames it over the target, so that readers
// without a lock never see a half-written file.
bool writeFileAtomic(const std::string& path, const std::string& contents);
// Copies a file in pieces, so that a DVD image never has to fit into memory.
bool copyFile(const std::string& from, const std::string& to, long long& bytes);
bool isDirectory(const std::string& path);
bool exists(const std::string& path);
bool makeDirs(const std::string& path);
long long fileSize(const std::string& path);  // -1 when it cannot be stat()ed
// The size of what an open descriptor reads: a file's length, a block device's capacity, 0 for a
// pipe or character device, -1 for a directory or on error.
long long descriptorSize(int fd);

// Reads exactly `length` bytes at `offset`; missing bytes beyond the end of the file read as zeros.
// Returns false only when the file cannot be opened or read.
bool readAt(int fd, long long offset, void* buffer, size_t length);
bool writeAll(int fd, const void* data, size_t length);
// Reads up to `length` bytes, retrying short reads; returns the count read, -1 on error.
long long readFull(int fd, void* buffer, size_t length);

// An exclusive advisory lock on a file, held for the lifetime of the object. The file is created
// when it does not exist. The lock dies with the process, so a killed tool never leaves it behind.
class FileLock {
 public:
  explicit FileLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  bool locked() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// Runs a program with the given arguments (argv[0] is looked up in PATH), waits for it and returns
// its exit status, 128 when it could not be started, 1000 + signal when a signal ended it. The
// child's standard output goes to `stdoutFd` when that is not -1.
int runProgram(const std::vector<std::string>& argv, int stdoutFd = -1);

// Starts a program whose standard output is a pipe; returns the read end (or -1) and the pid.
int startReading(const std::vector<std::string>& argv, int& pid);
int waitChild(int pid);

// Whose lines the simulated cdrecord prints: DRIVESIM_FLAVOUR=wodim (the default, the program
// Debian installs as cdrecord) or cdrecord (the original cdrtools). Any other value is wodim.
enum class Flavour { kWodim, kCdrecord };
Flavour flavour();

// Seconds since the epoch, with fractions; for the durations the tools report.
double wallClock();

// The factor from DRIVESIM_SPEED: 1 when unset or unreadable, 0 for "as fast as possible".
double speedFactor();
// Sleeps for a simulated duration: the real time is `seconds` divided by the speed factor.
void simSleep(double seconds);
// Sleeps until killed; the silent hang of a faulty drive.
[[noreturn]] void hangForever();

// Prints to standard output and flushes at once, because the daemon reads the lines as they come.
void out(const std::string& text);
void err(const std::string& text);

}  // namespace drivesim
