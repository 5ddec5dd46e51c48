// Checks shared by our set-user-id helpers, which run with root rights on behalf of the daemon.
// Who may use them: root, and the members of the group that owns the helper's executable file.
// That group is the one the administrator chose at installation (owner root, that group, mode
// 4750), so the rule always matches the permissions that already keep everybody else out, and a
// helper made runnable by others by mistake still refuses them.
#pragma once

#include <string>

namespace vz::guard {

// True when the real user is root or belongs (as real or supplementary group) to the group owning
// the running executable. Otherwise false, with the reason in why.
bool callerAllowed(std::string& why);

// True when the process runs with rights its caller does not have (set-user-id or set-group-id).
bool privileged();

// The value of an environment variable that redirects system paths for tests, or nullptr. Such
// variables are ignored whenever the process is privileged, so a caller cannot point a root
// helper at files of its own.
const char* testOverride(const char* name);

// Leaves the process with an empty environment (PATH set to the system directories), no open
// descriptors above standard error and a umask of 022. Call after reading any test override.
void sanitizeProcess();

}  // namespace vz::guard
