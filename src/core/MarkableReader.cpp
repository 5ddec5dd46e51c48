/*
 * Serves single bytes from a buffer that is refilled from the descriptor once position_ has caught
 * up with count_. An active mark holds back the bytes behind it, so that going back replays them
 * without touching the descriptor. When the look-ahead is over, the bytes still buffered have to
 * be taken along, because the descriptor will not deliver them a second time.
 */
#include "core/MarkableReader.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>

#include "core/Files.h"

namespace vz {

MarkableReader::MarkableReader(int fd, int capacity)
    : fd_(fd), buffer_(std::make_unique<unsigned char[]>(capacity)), capacity_(capacity) {}

int MarkableReader::read() {
  if (position_ == count_ && !refill()) return -1;
  return buffer_[position_++];
}

bool MarkableReader::refill() {
  // A mark that has been read past its limit is given up first, which frees the whole buffer for
  // new input.
  if (markPosition_ >= 0 && position_ - markPosition_ > markLimit_) markPosition_ = -1;
  if (markPosition_ < 0) {
    position_ = count_ = 0;
  } else if (markPosition_ > 0) {
    // Keep the bytes after the mark at the front so that reset can still reach them.
    std::memmove(buffer_.get(), buffer_.get() + markPosition_, count_ - markPosition_);
    count_ -= markPosition_;
    position_ -= markPosition_;
    markPosition_ = 0;
  }
  // mark() leaves at least 1024 bytes beyond the limit, so there is always room here.
  ssize_t n;
  do {
    n = ::read(fd_, buffer_.get() + count_, capacity_ - count_);
  } while (n < 0 && errno == EINTR);
  // End of input and a read error look the same to the caller; an active mark stays usable after
  // either.
  if (n <= 0) return false;
  count_ += static_cast<int>(n);
  return true;
}

void MarkableReader::mark(int limit) {
  // The upper bound keeps limit + 1024 from overflowing an int, and a negative limit counts as 0.
  // With the default 4096 bytes, mark(3000) leaves the buffer alone and mark(4000) grows it to
  // 5024.
  limit = std::clamp(limit, 0, std::numeric_limits<int>::max() - 1024);
  int wanted = limit + 1024;
  if (capacity_ < wanted) {
    auto bigger = std::make_unique<unsigned char[]>(wanted);
    std::memcpy(bigger.get(), buffer_.get(), count_);
    buffer_ = std::move(bigger);
    capacity_ = wanted;
  }
  markPosition_ = position_;
  markLimit_ = limit;
}

void MarkableReader::reset() {
  if (markPosition_ < 0) return;
  if (position_ - markPosition_ > markLimit_) {
    markPosition_ = -1;
    return;
  }
  position_ = markPosition_;
}

std::string MarkableReader::takeBuffered() {
  std::string rest(reinterpret_cast<const char*>(buffer_.get()) + position_,
                   static_cast<size_t>(count_ - position_));
  position_ = count_ = 0;
  markPosition_ = -1;
  return rest;
}

bool MarkableReader::waitForInput(int milliseconds) {
  return position_ < count_ || waitReadable(fd_, milliseconds);
}

}  // namespace vz
