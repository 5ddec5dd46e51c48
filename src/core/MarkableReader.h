// Buffered byte reader with mark and reset, used by the front door to look at the first request of
// a connection. It reads a descriptor it does not own. Bytes read after an active mark are kept in
// the buffer until more than the mark's limit have been read past it.
#pragma once

#include <memory>
#include <string>

namespace vz {

class MarkableReader {
 public:
  explicit MarkableReader(int fd, int capacity = 4096);
  MarkableReader(const MarkableReader&) = delete;
  MarkableReader& operator=(const MarkableReader&) = delete;

  // The next byte as 0 to 255, or -1 at end of input or on a read error.
  int read();
  // Grows the buffer to at least limit + 1024 bytes and remembers the position and the limit.
  void mark(int limit);
  // Goes back to the marked position; when more than limit bytes were read since the mark, the mark
  // is dropped instead and the position stays. Without a mark nothing happens.
  void reset();
  // True at once when unread bytes are buffered; otherwise waits at most milliseconds for the
  // descriptor to become readable. True when it did or the wait failed, false on time-out.
  bool waitForInput(int milliseconds);

  int getFd() const { return fd_; }
  int available() const { return count_ - position_; }
  // Hands out the bytes read from the descriptor but not yet consumed, and forgets them (and the
  // mark): whoever reads the connection next must start with them.
  std::string takeBuffered();

 private:
  bool refill();

  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  int capacity_;
  int count_ = 0;
  int position_ = 0;
  int markPosition_ = -1;
  int markLimit_ = 0;
};

}  // namespace vz
