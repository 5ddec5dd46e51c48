// Any bytes as the lines of a configuration file: splitting and applying each line must never
// crash, loop or corrupt the table. Afterwards the configuration still answers its look-ups and
// writes itself out, and every name splitLine found holds no blank, tab or "=".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/Config.h"
#include "core/Exception.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // No directory of this machine is read or written: every variable is unset.
  vz::Config config([](const char*) -> const char* { return nullptr; });
  int lineNo = 0;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, std::min<size_t>(end, vz::Config::kMaxLineLength));
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    vz::String name, value;
    vz::Config::splitLine(line, name, value);
    for (char c : name.str()) {
      if (c == ' ' || c == '\t' || c == '=') __builtin_trap();
    }
    if (!value.isEmpty() && (value.str().back() == ' ' || value.str().back() == '\t')) {
      __builtin_trap();
    }
    if (name.isEmpty()) continue;
    try {
      config.parseLine(++lineNo, name, value);
    } catch (const vz::Exception&) {
    }
  }
  try {
    config.getActiveInt("portNo");
    config.writeConfigText(false);
    config.writeConfigText(true);
  } catch (const vz::Exception&) {
    __builtin_trap();
  }
  return 0;
}
