// The message of the vz::Exception a callable throws, for tests that check error texts byte for
// byte. "(nothing thrown)" when it returns normally.
#pragma once

#include <functional>
#include <string>

#include "core/Exception.h"

namespace vz::test {

inline std::string thrownMessage(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return e.getMessage().str();
  }
  return "(nothing thrown)";
}

}  // namespace vz::test
