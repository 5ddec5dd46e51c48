// Writing a small flat ISO 9660 volume, for the reader's disc when no mkisofs is at hand. Reading
// and comparing volumes is the verifier's (verify.h, DiscFiles.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace drivesim {

// A plain ISO 9660 image (no extensions) holding the given files in its root directory. Names
// must be valid ISO names such as "README.TXT".
std::string buildSimpleIso(const std::string& volumeId, const std::string& preparer,
                           const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace drivesim
