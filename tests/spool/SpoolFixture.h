// A throw-away spool for the store, session and audio tests: its own directory tree, a Config that
// sees only that tree, and a stand-in for the connection that owns a session.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "config/Config.h"
#include "core/InputStream.h"
#include "core/UniqueFd.h"
#include "spool/Session.h"
#include "spool/Store.h"

namespace vz::testing {

namespace fs = std::filesystem;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The connection as the store sees it. waitForService polls the rank the way the daemon does, with
// a short pause, until the rank is reached or cancel is set.
class FakeOwner : public SessionOwner {
 public:
  explicit FakeOwner(int id) : id_(id) {}
  int getConnectionId() const override { return id_; }
  bool waitForService(Queue& queue, int maxRank, int key) override {
    while (queue.getRank(key) > maxRank) {
      waited = true;
      if (cancel) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }
  std::atomic<bool> cancel{false};
  std::atomic<bool> waited{false};

 private:
  int id_;
};

// Upload bytes as the client would send them: an input stream over a file holding them, so a test
// can check how many bytes an operation consumed.
class Upload {
 public:
  Upload(const std::string& dir, const std::string& bytes) {
    static std::atomic<int> counter{0};
    path_ = dir + "/upload" + std::to_string(counter++);
    writeFile(path_, bytes);
    fd_.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    in_ = std::make_unique<InputStream>(fd_.get(), 4096);
  }
  ~Upload() { unlink(path_.c_str()); }
  InputStream& in() { return *in_; }
  // What is left unread in the stream.
  std::string rest() {
    std::string out;
    unsigned char buffer[4096];
    while (int n = in_->read(buffer, sizeof buffer)) {
      if (n < 0) break;
      out.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    }
    return out;
  }

 private:
  std::string path_;
  UniqueFd fd_;
  std::unique_ptr<InputStream> in_;
};

class SpoolFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (fs::temp_directory_path() / "vz-spool-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    spool_ = root_ + "/spool";
    fs::create_directories(spool_);
    fs::create_directories(root_ + "/etc");
    fs::create_directories(root_ + "/work");
    env_["CONFIGDIR"] = root_ + "/etc";
    env_["SPOOLDIR"] = spool_;
    env_["LOGDIR"] = root_ + "/log";
    config_ = std::make_unique<Config>([this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
    set("soxPath", "/usr/bin/sox");
    set("mpg123Path", "/usr/bin/mpg123");
    set("ogg123Path", "/usr/bin/ogg123");
  }
  void TearDown() override {
    sessions_.clear();
    store_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Sets a configuration line as the file would, and makes it active.
  void set(const std::string& name, const std::string& value) {
    if (config_->hasItem(name.c_str())) {
      config_->setFileValue(name.c_str(), value.c_str());
    } else {
      config_->parseLine(1, name.c_str(), value.c_str());
    }
    config_->commit();
  }

  Store& store() {
    if (!store_) store_ = Store::create(*config_, options_);
    return *store_;
  }
  void restartStore() {
    store_.reset();
    store();
  }

  std::unique_ptr<Session> open(FakeOwner& owner, const std::string& user, const std::string& name,
                                bool isNew = true) {
    return store().openSession(owner, user.c_str(), name.c_str(), isNew);
  }

  std::string work() const { return root_ + "/work"; }
  std::string sessionDir(const std::string& id) const { return spool_ + "/" + id; }

  std::string root_;
  std::string spool_;
  std::map<std::string, std::string> env_;
  std::unique_ptr<Config> config_;
  Store::Options options_;
  std::shared_ptr<Store> store_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace vz::testing
