// Text output to a connection with a time-out: a peer that stops reading cannot hold a thread for
// longer than the time-out per wait. The writer works on its own duplicate of the descriptor, so
// closing it never closes the connection.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "core/String.h"
#include "core/UniqueFd.h"

namespace vz {

class PrintWriter {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout = std::chrono::seconds(60);

  // Duplicates fd; failure throws "PrintWriter::PrintWriter: dup <errno> <error text>".
  explicit PrintWriter(int fd, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Takes over the other writer's descriptor; the other writer is destroyed.
  explicit PrintWriter(std::unique_ptr<PrintWriter> other);
  PrintWriter(const PrintWriter&) = delete;
  PrintWriter& operator=(const PrintWriter&) = delete;

  void print(const char* text);
  void print(std::string_view text);
  void print(const String& text) { print(text.view()); }
  void print(const StringBuffer& text) { print(std::string_view(text.str())); }

  // Writes length bytes starting at offset. Waits for the descriptor to become writable before each
  // chunk and throws "timeout" when that takes longer than the time-out. A failed write is logged
  // (debug topic "PrintWriter::write") and ends the call quietly, as does a write of 0 bytes.
  void write(const char* bytes, int offset, int length);

  void close() { fd_.reset(); }
  int getFd() const { return fd_.get(); }

 private:
  UniqueFd fd_;
  std::chrono::milliseconds timeout_;
};

}  // namespace vz
