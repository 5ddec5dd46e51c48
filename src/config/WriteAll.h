// Writing a whole text to a descriptor for the files the configuration writes.
#pragma once

#include <unistd.h>

#include <cerrno>

#include "core/Exception.h"
#include "core/String.h"

namespace vz {

// Writes all of text to fd; on a failed write closes fd and throws failure.
inline void writeAllOrThrow(int fd, const String& text, const String& failure) {
  const char* p = text.bytes();
  size_t left = static_cast<size_t>(text.length());
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      close(fd);
      throw Exception(failure);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace vz
