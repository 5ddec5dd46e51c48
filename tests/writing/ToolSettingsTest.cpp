#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/Config.h"
#include "writing/JobOptions.h"
#include "writing/ToolSettings.h"

namespace vz::testing {
namespace {

// The speed, the grace time and the laser of a cdrecord or cdrdao run, resolved from the settings
// the job holds and the client's options. Most cases set values other than the built-in ones, so a
// look-up anywhere but in the given settings would answer otherwise.
TEST(ToolSettingsTest, ResolvesFromTheGivenSettingsAndTheClientsOptions) {
  const struct {
    const char* name;
    std::vector<std::pair<std::string, std::string>> lines;
    int clientSpeed;
    bool clientLaserOff;
    int speed;
    std::optional<int> gracetime;
    bool simulated;
  } cases[] = {
      {"built-in values", {}, 0, false, 8, std::nullopt, false},
      {"the client's speed", {{"defaultSpeed", "12"}}, 4, false, 4, std::nullopt, false},
      {"defaultSpeed without one", {{"defaultSpeed", "12"}}, 0, false, 12, std::nullopt, false},
      {"a changed gracetime", {{"gracetime", "2"}}, 0, false, 8, 2, false},
      {"gracetime at its built-in value", {{"gracetime", "9"}}, 0, false, 8, std::nullopt, false},
      {"the laser setting off", {{"laser", "off"}}, 0, false, 8, std::nullopt, true},
      {"the client's laser off", {}, 0, true, 8, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config;
    int lineNo = 1;
    for (const auto& [name, value] : c.lines) config.parseLine(lineNo++, name, value);
    config.commit();
    std::shared_ptr<const Settings> settings = config.settings();
    Options options;
    options.speed = c.clientSpeed;
    options.laserOff = c.clientLaserOff;
    EXPECT_EQ(requestedSpeed(*settings, options), c.speed);
    EXPECT_EQ(changedGracetime(*settings), c.gracetime);
    EXPECT_EQ(simulatedWrite(*settings, options), c.simulated);
  }
}

}  // namespace
}  // namespace vz::testing
