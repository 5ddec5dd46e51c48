// Settings every cdrecord and cdrdao run resolves the same way from the job's settings and the
// client's options.
#pragma once

#include <optional>

namespace vz {

class Settings;
struct Options;

// The speed to ask for: the client's, or defaultSpeed when it asked for none (below 1).
int requestedSpeed(const Settings& settings, const Options& options);
// gracetime, when the setting differs from its built-in value (only then is it passed on).
std::optional<int> changedGracetime(const Settings& settings);
// Whether the laser stays off: the client asked for a simulation or the setting laser is off.
bool simulatedWrite(const Settings& settings, const Options& options);

}  // namespace vz
