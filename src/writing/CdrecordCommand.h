// The command lines of cdrecord and cdrdao for writing a session, blanking and copying, and the
// numbers the runs derive from their output (capacity, fixation and blanking estimates). Each
// request holds what the caller resolved from the client's options, the writer and the
// configuration; the builders add the arguments in their fixed order to a process whose first
// argument ("dev=" and the writer) is already there.
#pragma once

#include <optional>
#include <vector>

#include "core/String.h"

namespace vz {

class Process;
struct MediumInfo;

struct CdrecordWriteRequest {
  String cdrecordArgs;
  bool overburn = false;
  String overburnSupportArgs;
  bool discAtOnce = false;
  bool wantsTAO = false;         // cdrecordWantsTAO
  bool burnFree = false;         // useBurnFree and the writer is burn-free capable
  bool dummy = false;            // simulation asked for, or the laser is off
  std::optional<int> gracetime;  // set when the setting differs from its default
  bool multi = false;            // close-the-disc not asked for
  int speed = 1;                 // the requested speed, or the default one
  // The session's tracks in number order; the first decides what kind of write this is.
  std::vector<String> tracks;
  bool firstTrackIsDirectory = false;
  bool cdText = false;
  bool onTheFly = false;
  int imageSectors = 0;  // measured beforehand, for on-the-fly writing
  String imageFile;      // the writer's image file, for a data tree not written on the fly
};

void addCdrecordWriteArguments(Process& process, const CdrecordWriteRequest& request);

struct CdrecordBlankRequest {
  String mode;
  std::optional<int> gracetime;
  int speed = 1;
};

void addCdrecordBlankArguments(Process& process, const CdrecordBlankRequest& request);

struct CdrecordCopyRequest {
  String cdrecordArgs;
  bool burnFree = false;
  bool dummy = false;
  std::optional<int> gracetime;
  bool multi = false;
  int speed = 1;
  String sourceDevice;  // the reader's device path
};

void addCdrecordCopyArguments(Process& process, const CdrecordCopyRequest& request);

struct CdrdaoCopyRequest {
  String cdrdaoArgs;
  bool simulate = false;
  int speed = 1;
  String sourceDevice;  // the reader's address
  String device;        // the writer's address
};

void addCdrdaoCopyArguments(Process& process, const CdrdaoCopyRequest& request);

// The capacity hint of a capacity line, in KB: total, current and what remains after the lead-in
// and lead-out overhead of a new session.
struct CapacityKB {
  int total;
  int current;
  int remaining;
};
CapacityKB capacityKB(const MediumInfo& medium);

// Done as a percentage of total MB; 100 when total is 0.
int progressPercent(int done, int total);

// Fixation progress after ticks silent seconds: of the parser's estimate (240 s when it has none),
// at most 100.
int fixationPercent(int ticks, int fixationSeconds);

// How long a blank is expected to take, in seconds, with its 20 percent margin.
int blankExpectedSeconds(const String& mode, const MediumInfo& medium);
// The blanking estimate elapsed seconds after the start; never 100 or more.
double blankPercent(double elapsedSeconds, int expectedSeconds);

}  // namespace vz
