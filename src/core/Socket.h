// One TCP connection. The socket owns its descriptor and both readers on it: the MarkableReader the
// front door peeks through and the InputStream the command loop reads from. Closing shuts down the
// sending side and drains what the peer still sends, so the peer sees our last bytes instead of a
// reset, for as long as data keeps arriving within the drain time-out.
#pragma once

#include <sys/uio.h>

#include <chrono>
#include <memory>
#include <string_view>

#include "core/InputStream.h"
#include "core/MarkableReader.h"
#include "core/String.h"
#include "core/UniqueFd.h"

namespace vz {

// How long closing a socket may drain the peer's remaining input.
struct SocketClosing {
  // Longest wait for each further chunk from the peer.
  std::chrono::milliseconds chunkTimeout = std::chrono::seconds(2);
  // Upper bound of the whole drain, so a peer that never stops sending cannot keep the
  // connection's thread for long.
  std::chrono::milliseconds totalLimit = std::chrono::seconds(5);
};

class Socket {
 public:
  using Closing = SocketClosing;

  // Takes over an accepted descriptor.
  explicit Socket(UniqueFd fd, Closing closing = Closing());
  // Resolves host by name and connects to port. Failures throw "Socket: hostinfo == NULL",
  // "Socket: fd < 0" or "Socket: cannot connect".
  Socket(const String& host, int port, Closing closing = Closing());
  virtual ~Socket();
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  // Writes all bytes, retrying after EINTR; stops at any other error. Returns the number written.
  virtual int write(const char* bytes, int length);
  int write(std::string_view text) { return write(text.data(), static_cast<int>(text.size())); }
  // Writes the parts one after the other as one stream, handing the kernel many parts per system
  // call; stops as write does. Returns the number of bytes written.
  virtual size_t writeGathered(const iovec* parts, int count);

  // nullptr for a TLS socket, which has no reader.
  MarkableReader* getReader() { return reader_.get(); }
  InputStream* getInputStream() { return input_.get(); }
  int getFd() const { return fd_; }

  // The peer's numeric IPv4 address; the name found last (initially "unknown") when the address
  // cannot be read.
  String getPeerName();
  // Throws "setsockopt SO_LINGER: <error text>" on failure.
  void setLinger(bool on, int seconds);
  // How closing will drain the peer (for a connection refused right after accept: not at all).
  void setClosing(Closing closing) { closing_ = closing; }

 protected:
  // A socket that uses fd without owning it and without readers of its own; the derived class
  // provides the input stream.
  struct Borrowed {};
  Socket(Borrowed, int fd);

  std::unique_ptr<InputStream> input_;

 private:
  void drainAndClose();

  UniqueFd owned_;
  int fd_;
  std::unique_ptr<MarkableReader> reader_;
  String peerName_ = "unknown";
  Closing closing_;
};

}  // namespace vz
