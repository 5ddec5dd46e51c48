// Any bytes as a client's command line at any protocol level: taking the line apart and decoding
// its names must never crash or read past the line; a decoded word is never longer than what was
// sent; a login is never logged with its password; and a name the daemon sends is one word of
// printable bytes that decodes back to itself where the coding is exact (seven-bit names
// without NUL).
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/Exception.h"
#include "core/NameCoding.h"
#include "daemon/CommandLine.h"

namespace {

bool isWireWord(const vz::String& text) {
  for (unsigned char c : text.str()) {
    if (c < 0x21 || c > 0x7E) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  int level = 1 + data[0] % 6;
  vz::WideCodes wide = (data[0] & 0x80) ? vz::WideCodes::kUtf8 : vz::WideCodes::kBytes;
  // The command loop hands over at most 1023 bytes and never a line feed.
  std::string line(reinterpret_cast<const char*>(data + 1), size - 1);
  line = line.substr(0, line.find('\n')).substr(0, 1023);
  try {
    vz::CommandLine command(vz::String(line), level, wide);
    if (command.argCount() < 0 || command.argCount() > vz::CommandLine::kMaxWords - 1) {
      __builtin_trap();
    }
    for (int i = 1; i < vz::CommandLine::kMaxWords; i++) {
      // Every coding turns one or more sent bytes into at most four (a code in UTF-8).
      if (command.arg(i).length() > 4 * static_cast<int>(line.size())) __builtin_trap();
    }
    vz::String logged = vz::commandLogText(command);
    if (command.isCommand("login") && command.argCount() >= 2 && command.arg(2).length() > 0 &&
        !(logged == command.word() + " " + command.arg(1) + " xxxx")) {
      __builtin_trap();
    }
    for (int i = 1; i <= command.argCount(); i++) {
      vz::String encoded = vz::encodeName(command.arg(i));
      if (!isWireWord(encoded)) __builtin_trap();
      // NUL names no file and decodes to "_" on purpose, so it cannot come back.
      bool sevenBit = true;
      for (unsigned char c : command.arg(i).str()) sevenBit = sevenBit && c < 0x80 && c != 0;
      if (sevenBit && !(vz::decodeArgument(encoded, 4, wide) == command.arg(i))) __builtin_trap();
    }
  } catch (const vz::Exception&) {
  }
  return 0;
}
