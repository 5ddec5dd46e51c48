// The daemon's name, edition and version as the greeting, the usage text and the log banner show
// them.
#pragma once

namespace vz {

inline constexpr const char* kProgramName = "Vedizodez";
inline constexpr const char* kEdition = " Pro";
inline constexpr const char* kVersion = "2.6.94b";

}  // namespace vz
