/*
 * Lets the client's speed win over the configured one, drops a grace time equal to its default,
 * and lets either side keep the laser off.
 */
#include "writing/ToolSettings.h"

#include "config/Config.h"
#include "writing/JobOptions.h"

namespace vz {

int requestedSpeed(const Config& config, const Options& options) {
  return options.speed >= 1 ? options.speed : config.getActiveInt("defaultSpeed");
}

std::optional<int> changedGracetime(const Config& config) {
  int gracetime = config.getActiveInt("gracetime");
  // Wrapped as a ConfigItem::Value so both sides compare as the same type.
  if (config.getItem("gracetime").defaultValue() == ConfigItem::Value(gracetime)) {
    return std::nullopt;
  }
  return gracetime;
}

bool simulatedWrite(const Config& config, const Options& options) {
  return options.laserOff || !config.laser();
}

}  // namespace vz
