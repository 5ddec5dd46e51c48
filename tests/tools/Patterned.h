// Test data for the programs that write and compare discs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vz::test {

// Content that differs from sector to sector and from seed to seed, so a sector in the wrong place
// or a file written from the wrong source shows.
inline std::string patterned(size_t size, unsigned seed) {
  std::string data(size, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : data) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return data;
}

}  // namespace vz::test
