// Shared pieces of the web tests: a Site with settings the test controls, a temporary web
// directory, and a wire that captures what a PrintWriter sends.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "core/Exception.h"
#include "core/PrintWriter.h"
#include "support/HttpClient.h"
#include "web/ConfigSite.h"
#include "web/HTTPRequest.h"
#include "web/Site.h"

namespace vz::test {

// The getters hand out the public fields with a trailing underscore, so a test sets a field and
// the next call returns it. Port, user and group are constants that expected texts can rely on.
class FakeSite : public Site {
 public:
  String httpDir() override { return httpDir_; }
  String cssFile() override { return css_; }
  String logoURL() override { return logo_; }
  int portNo() override { return 12411; }
  String configDir() override { return configDir_; }
  bool sslEnabled() override { return ssl_; }
  String userName() override { return "vynuser"; }
  String groupName() override { return "vyngroup"; }
  // Two items are known and every other name throws, which gives tests a way into the handling of
  // an unknown item.
  String editorValueText(const String& item) override {
    if (item == "maxCopies") return "10";
    if (item == "spoolDir") return "/var/spool/vz";
    throw Exception(item + " does not exist");
  }
  String mimeType(const String& fileName) override {
    if (fileName.endsWith(".png")) return "image/png";
    if (fileName.endsWith(".c") || fileName.endsWith(".h")) return "text/x-c";
    return "application/octet-stream";
  }
  String errorMessage() override { return errorMessage_; }
  String errorHelp() override { return errorHelp_; }
  int errorSeverity() override { return errorSeverity_; }
  void requestReload() override { reloads_++; }

  String httpDir_;
  String configDir_ = "/etc/vz/";
  String css_ = "/default.css";
  String logo_;
  bool ssl_ = false;
  String errorMessage_;
  String errorHelp_;
  int errorSeverity_ = 0;
  int reloads_ = 0;
};

// A fresh directory below the system's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes over the six X characters in place, so the pattern has to be a modifiable
    // string; path_ then holds a copy of the result.
    std::string pattern = std::filesystem::temp_directory_path() / "vz-web-XXXXXX";
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& relative, const std::string& content) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    // An output stream does not create directories, so those of a nested name such as a/b.txt come
    // first.
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  void touch(const std::string& relative, time_t mtime) const {
    std::filesystem::path p = std::filesystem::path(path_) / relative;
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    utimensat(AT_FDCWD, p.c_str(), times, 0);
  }

 private:
  std::string path_;
};

// Both ends of a socket pair: the writer sends on one, a reader thread collects everything from
// the other, and take() returns it once the writer is closed.
class Wire {
 public:
  Wire() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) abort();
    writer_ = std::make_unique<PrintWriter>(fds_[0]);
    // Reading starts before anything is sent, so a test may write more than the socket buffers
    // hold without blocking.
    reader_ = std::thread([this] {
      char buf[65536];
      ssize_t n;
      while ((n = read(fds_[1], buf, sizeof buf)) > 0) received_.append(buf, n);
    });
  }
  ~Wire() {
    // The thread must be joined before its descriptor is closed and before the std::thread is
    // destroyed.
    take();
    close(fds_[1]);
  }
  PrintWriter& writer() { return *writer_; }
  int fd() const { return fds_[0]; }
  std::string take() {
    // Closing the sending end lets read() return 0 and the thread finish, so the join comes after
    // it. received_ has no lock and is therefore read only after the join. The -1 marks the work
    // as done: a second call, such as the destructor's, skips it and returns the same text.
    if (fds_[0] >= 0) {
      writer_->close();
      close(fds_[0]);
      fds_[0] = -1;
      reader_.join();
    }
    return received_;
  }

 private:
  int fds_[2];
  std::unique_ptr<PrintWriter> writer_;
  std::thread reader_;
  std::string received_;
};

inline HTTPRequest parseHead(const std::string& head) {
  TextHeadSource source(head);
  return HTTPRequest(source);
}

}  // namespace vz::test
