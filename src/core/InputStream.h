// Buffered byte input of a connection. InputStream reads a descriptor it does not own (the socket
// owns it); SSLInputStream reads through a TLS connection; BufferInputStream hands out a buffer its
// owner fills directly. All keep 0 <= position <= count <= capacity.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string_view>

namespace vz {

class InputStream {
 public:
  // fd is read from but never closed here.
  InputStream(int fd, int capacity);
  virtual ~InputStream();
  InputStream(const InputStream&) = delete;
  InputStream& operator=(const InputStream&) = delete;

  // Starts again at the front of the buffer when everything was consumed, then makes one read of
  // at most capacity - count bytes and adds what came to count. Returns the read's result.
  virtual int fill();

  // The next byte as 0 to 255, or -1 at end of input (fill gave 0 or less). An Exception of kind
  // EndOfInput from fill also means end of input; any other is passed on.
  int read();
  // Copies up to length bytes, filling the buffer once when it is empty. Returns the number copied,
  // 0 at end of input.
  int read(unsigned char* dest, int length);
  // Reads into buffer until a line feed (not stored), until size - 1 bytes are stored, or until end
  // of input, and terminates the text with NUL. A carriage return and bytes 0x80 to 0xFF are kept
  // as they are. Returns nullptr when the very first read finds end of input, else buffer.
  char* readLine(char* buffer, int size);

  // Bytes buffered and not yet handed out.
  int available() const { return count_ - position_; }
  // Puts bytes in front of everything not yet handed out, as if they had been read first (the
  // front door read them before this stream took over the connection).
  void pushBack(std::string_view bytes);
  int getFd() const { return fd_; }
  // True at once when a byte can be read without waiting; otherwise waits at most milliseconds for
  // the descriptor to become readable. True when it did or the wait failed, false on time-out.
  virtual bool waitForInput(int milliseconds);

 protected:
  int fd_;
  std::unique_ptr<unsigned char[]> buffer_;
  int capacity_;
  int position_ = 0;
  int count_ = 0;
};

// A stream over a buffer that its owner fills directly (for example one block read from a disc):
// the owner writes data() and then reads the block back through the stream.
class BufferInputStream : public InputStream {
 public:
  explicit BufferInputStream(int capacity);

  // Makes the whole buffer available again, from its beginning once everything was consumed.
  int fill() override;

  unsigned char* data() { return buffer_.get(); }
  int capacity() const { return capacity_; }
};

// Input through a TLS connection that the stream does not own. Other threads may write through the
// same connection: every call into the library takes sslLock, the connection's one lock for its
// TLS state, and no read holds it while it waits for the peer.
class SSLInputStream : public InputStream {
 public:
  SSLInputStream(SSL* ssl, std::mutex& sslLock, int capacity = 16384,
                 std::chrono::milliseconds retryPause = std::chrono::seconds(1));

  // Waits for the socket to become readable without the lock, then reads what has come under it,
  // until a read gives bytes. Throws "SSL connection error <code>" when the connection ended
  // (read() turns that into end of input) and "SSL_read error <code>" on a protocol error; a
  // system-call error gives its negative result. When the library asks to write first it pauses
  // retryPause and retries.
  int fill() override;
  // Only decrypted bytes count as input: those the TLS library already holds, and those it can
  // decrypt from what has come. Part of a record is taken in and the wait goes on, so that a read
  // after a true result never waits for the rest of a record. The connection's read side must take
  // BIO_set_nbio as "take only what has come" (SSLSocket's does).
  bool waitForInput(int milliseconds) override;

 private:
  // One read of what has come, without waiting, under the lock; returns SSL_read's result and
  // sets code to its error (SSL_ERROR_NONE when bytes came).
  int readWithoutWaiting(int& code);
  // True when bytes came or the connection ended or failed (a read then finds that at once), false
  // when nothing or only part of a record came.
  bool readArrived();

  SSL* ssl_;
  std::mutex& sslLock_;
  std::chrono::milliseconds retryPause_;
};

}  // namespace vz
