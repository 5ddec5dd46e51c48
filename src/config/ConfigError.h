// Severities of the configuration error state. The state keeps the first problem of the highest
// severity; at kConfigErrorSeverity or above the daemon refuses client logins and answers web
// requests with the error page.
#pragma once

namespace vz {

// A configuration or environment error found by a load or a reload.
inline constexpr int kConfigErrorSeverity = 100;
// The notice the configuration editor leaves after a save until the next reload runs.
inline constexpr int kReloadPendingSeverity = 95;

}  // namespace vz
