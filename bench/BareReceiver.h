// The baseline of the upload benchmarks: a bare TCP receiver on loopback that accepts one
// connection and writes everything it reads, in 64 KiB blocks, into a file.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

class BareReceiver {
 public:
  explicit BareReceiver(std::string path) : path_(std::move(path)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    address_.sin_family = AF_INET;
    address_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address_;
    ok_ = ::bind(listener_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) == 0 &&
          ::listen(listener_, 1) == 0 &&
          ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address_), &size) == 0;
    if (ok_) thread_ = std::thread([this] { receive(); });
  }
  ~BareReceiver() {
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
  }
  BareReceiver(const BareReceiver&) = delete;
  BareReceiver& operator=(const BareReceiver&) = delete;

  // A connected socket to the receiver, or -1.
  int connect() const {
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    if (!ok_ || ::connect(client, reinterpret_cast<const sockaddr*>(&address_), sizeof address_)) {
      ::close(client);
      return -1;
    }
    return client;
  }
  // Waits until the sender closed and everything is written; the number of bytes received.
  size_t finish() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }

 private:
  void receive() {
    int connection = ::accept(listener_, nullptr, nullptr);
    int out = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char> block(65536);
    ssize_t n;
    while ((n = ::read(connection, block.data(), block.size())) > 0) {
      if (::write(out, block.data(), static_cast<size_t>(n)) != n) break;
      received_ += static_cast<size_t>(n);
    }
    ::close(out);
    ::close(connection);
  }

  std::string path_;
  int listener_ = -1;
  sockaddr_in address_{};
  bool ok_ = false;
  std::atomic<size_t> received_{0};
  std::thread thread_;
};
