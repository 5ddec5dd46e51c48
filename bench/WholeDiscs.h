// The set-up of the benchmarks that move whole discs through the daemon: simulated drives as fast
// as they go, and limits that let sessions and transfers of several GB through.
#pragma once

#include "support/DaemonFixture.h"

inline void setUpForWholeDiscs(vz::test::DaemonFixture& daemon) {
  daemon.setEnv("DRIVESIM_SPEED", "0");
  daemon.addConfig("transferLimitMB = 100000");
  daemon.addConfig("maxMBytesPerSession = 100000");
  daemon.addConfig("maxMBytesInSpoolDir = 200000");
}
