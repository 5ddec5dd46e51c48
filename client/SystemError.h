// The text of the last system error as a std::string, so messages are built from standard
// strings alone.
#pragma once

#include <cerrno>
#include <cstring>
#include <string>

namespace vz::client {

inline std::string systemError(int error = errno) { return std::string(std::strerror(error)); }

}  // namespace vz::client
