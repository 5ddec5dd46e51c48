// printf-style formatting into a String, checked by the compiler, so "%d", "%02d" and "%f" come
// out exactly as C prints them.
#pragma once

#include <cstdarg>

#include "core/String.h"

namespace vz {

String format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
String vformat(const char* fmt, va_list args) __attribute__((format(printf, 1, 0)));

}  // namespace vz
