// The message of the Exception that f throws, or "(nothing thrown)", so a test can compare error
// texts in one expectation.
#pragma once

#include <functional>
#include <string>

#include "core/Exception.h"

namespace vz::test {

inline std::string thrownBy(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.getMessage().str();
  }
  return "(nothing thrown)";
}

}  // namespace vz::test
