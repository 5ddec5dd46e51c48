// The drive simulator's control command as the integration tests use it: run it with the daemon's
// environment, fail the test on a non-zero exit, and read a drive's device path off its status.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/DaemonFixture.h"

namespace vz::test {

inline ProgramRun runDrivesim(DaemonFixture& daemon, const std::vector<std::string>& args) {
  ProgramRun run = daemon.runProgram("drivesim", args);
  EXPECT_EQ(run.exitStatus, 0) << run.err;
  return run;
}

// The device path the simulator gives drive n, "" when its status names none.
inline std::string simulatedDevicePath(DaemonFixture& daemon, int n) {
  std::string status = runDrivesim(daemon, {"status"}).out;
  size_t at = ("\n" + status).find("\n" + std::to_string(n) + " ");
  size_t dev = status.find("device=", at == std::string::npos ? 0 : at);
  size_t end = status.find('\n', dev);
  return dev == std::string::npos ? "" : status.substr(dev + 7, end - dev - 7);
}

}  // namespace vz::test
