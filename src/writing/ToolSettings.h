// Settings every cdrecord and cdrdao run resolves the same way from the configuration and the
// client's options.
#pragma once

#include <optional>

namespace vz {

class Config;
struct Options;

// The speed to ask for: the client's, or defaultSpeed when it asked for none (below 1).
int requestedSpeed(const Config& config, const Options& options);
// gracetime, when the setting differs from its default (only then is it passed on).
std::optional<int> changedGracetime(const Config& config);
// Whether the laser stays off: the client asked for a simulation or the setting laser is off.
bool simulatedWrite(const Config& config, const Options& options);

}  // namespace vz
