/*
 * Combines client options with settings on each call and stores nothing, so a changed setting
 * counts from the next call.
 */
#include "writing/ToolSettings.h"

#include "config/ItemNames.h"
#include "config/Settings.h"
#include "writing/JobOptions.h"

namespace vz {

int requestedSpeed(const Settings& settings, const Options& options) {
  return options.speed >= 1 ? options.speed : settings.getActiveInt(item::kDefaultSpeed);
}

std::optional<int> changedGracetime(const Settings& settings) {
  int gracetime = settings.getActiveInt(item::kGracetime);
  if (gracetime == item::kGracetimeDefault) return std::nullopt;
  return gracetime;
}

bool simulatedWrite(const Settings& settings, const Options& options) {
  // Either side can keep the laser off; neither can switch it on against the other.
  return options.laserOff || !settings.laser();
}

}  // namespace vz
