// A stand-in daemon for the client's tests: listens on a free port of 127.0.0.1, takes one
// connection and runs a script on it in its own thread, so a test can make the server say
// exactly what it needs (garbage, a close in the middle of an upload, a wait that only a cancel
// ends) and see every line the client sent.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vz::client::test {

class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}
  // The next line from the client without its line feed; empty at end of input.
  std::string readLine() {
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1) {
      if (c == '\n') {
        record(line);
        return line;
      }
      line += c;
    }
    closed_ = true;
    return line;
  }
  // Exactly n bytes (fewer at end of input).
  std::string readBytes(size_t n) {
    std::string bytes(n, '\0');
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::read(fd_, bytes.data() + done, n - done);
      if (r <= 0) break;
      done += static_cast<size_t>(r);
    }
    bytes.resize(done);
    return bytes;
  }
  void send(const std::string& text) { (void)!::write(fd_, text.data(), text.size()); }
  // Answers "OK " to every line until one starts with word; returns that line.
  std::string okUntil(const std::string& word) {
    for (;;) {
      std::string line = readLine();
      if (closed_ || line.rfind(word, 0) == 0) return line;
      send("OK \n");
    }
  }
  bool closed() const { return closed_; }
  std::vector<std::string> received() {
    std::lock_guard<std::mutex> guard(lock_);
    return lines_;
  }

 private:
  void record(const std::string& line) {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back(line);
  }
  int fd_;
  bool closed_ = false;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

class FakeServer {
 public:
  explicit FakeServer(std::function<void(FakePeer&)> script) : script_(std::move(script)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t length = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &length);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 1);
    thread_ = std::thread([this] {
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      peer_ = std::make_unique<FakePeer>(fd);
      script_(*peer_);
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    });
  }
  ~FakeServer() {
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  // Waits for the script to end; the lines the client sent.
  std::vector<std::string> finish() {
    if (thread_.joinable()) thread_.join();
    return peer_ ? peer_->received() : std::vector<std::string>{};
  }

  // The greeting of a daemon: version, the feature lines of hints (each ending in a line feed;
  // by default one feature), "OK connected".
  static void greet(FakePeer& p, const std::string& hints = "HINT maxSpeed 8\n") {
    std::string first = p.readLine();
    if (first == "VynP") p.send("INFO Vedizodez Pro 2.6.94b\n" + hints + "OK connected\n");
  }

  // Greets, takes the upload of one file of one byte, and answers "OK " to everything up to the
  // line that starts with word, which it returns.
  static std::string takeOneByteFileUntil(FakePeer& p, const std::string& word) {
    greet(p);
    p.okUntil("putFile");
    p.readBytes(1);
    p.send("OK file stored\n");
    return p.okUntil(word);
  }

 private:
  std::function<void(FakePeer&)> script_;
  std::unique_ptr<FakePeer> peer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace vz::client::test
