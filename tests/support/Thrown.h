// The message of the Exception that f throws, or "(nothing thrown)", so a test can compare error
// texts in one expectation; thrownKind does the same for the kind and message together.
#pragma once

#include <functional>
#include <ostream>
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

struct Thrown {
  ErrorKind kind = ErrorKind::Plain;
  std::string message = "(nothing thrown)";
  bool operator==(const Thrown&) const = default;
  friend std::ostream& operator<<(std::ostream& out, const Thrown& t) {
    return out << "kind " << static_cast<int>(t.kind) << ": " << t.message;
  }
};

inline Thrown thrownKind(const std::function<void()>& f) {
  try {
    f();
  } catch (const Exception& e) {
    return {e.kind(), e.getMessage().str()};
  }
  return {};
}

}  // namespace vz::test
