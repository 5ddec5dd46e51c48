// The checks of the outside programs that a reload runs before a configuration takes effect:
// presence (checkTool), the version and option tests that learn what the installed programs can
// do, the resource-manager check of cdrecord, and the raw device access test of the writers.
// Every check returns normally or throws an Exception whose help is a page of the web directory
// ("/config/error/" + page + ".html" or "/config/tools.html#" + tool). Programs are run with the
// given limits, so a tool that hangs ends the test as a failed run instead of stalling the reload.
#pragma once

#include <functional>

#include "config/Config.h"
#include "config/ToolRun.h"
#include "core/String.h"

namespace vz {

class ToolChecks {
 public:
  // Flags of checkTool.
  static constexpr int kInternalTool = 1;  // its name + "InternalPath" must be readable
  static constexpr int kRootTool = 4;      // must run with root rights

  explicit ToolChecks(Config& config) : ToolChecks(config, ToolLimits()) {}
  ToolChecks(Config& config, ToolLimits limits) : config_(config), limits_(limits) {}

  void checkTool(const String& name, int flags);
  void testGrowisofs();
  void testMkisofs();
  void testMpg123();
  void testOgg123();
  void testSox();
  void testCdrecordOptions();
  void testRawDevices();
  void checkForResMgrPatch(const String& name);

  // Programs larger than this are searched only this far for the resource-manager mark.
  static constexpr long kMaxProgramBytes = 256L << 20;

 private:
  // Runs a decoder test: the value of pathItem with argument; scan is applied to every line and
  // returns the captured version text, or nothing when the line does not match; `also`, when
  // given, sees every line too.
  void testDecoder(const char* program, const char* pathItem, const char* argument,
                   const char* helpPage, String (*scan)(const char* line), String& version,
                   const std::function<void(const String&)>& also = nullptr);

  Config& config_;
  ToolLimits limits_;
};

// "%d.%d" over text without the undefined behaviour of sscanf for numbers out of range (they are
// clamped). Returns how many numbers were read.
int scanMajorMinor(const char* text, int& major, int& minor);

}  // namespace vz
