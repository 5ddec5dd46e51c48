// A throw-away configuration tree for Config tests: its own directory, environment and user and
// group files, so tests never read the machine's configuration.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "config/Config.h"

namespace vz::testing {

class ConfigTree {
 public:
  ConfigTree() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vz-config-XXXXXX").string();
    const char* made = mkdtemp(pattern.data());
    root_ = made ? made : "";
    std::filesystem::create_directories(root_ + "/etc");
    std::filesystem::create_directories(root_ + "/bin");
    std::filesystem::create_directories(root_ + "/tools");
    env_["CONFIGDIR"] = root_ + "/etc";
    env_["BINDIR"] = root_ + "/bin";
    env_["TOOLSDIR"] = root_ + "/tools";
    write("passwd", "root:x:0:0:root:/root:/bin/sh\nvynserve:x:1234:1235::/:/bin/false\n");
    write("group", "root:x:0:\nvynserve:x:1235:\n");
    // A stored hash, so that loading does not choose a first password.
    write("etc/password", "$y$j9T$placeholder$unused");
  }
  ~ConfigTree() {
    std::error_code ignored;
    if (!root_.empty()) std::filesystem::remove_all(root_, ignored);
  }
  ConfigTree(const ConfigTree&) = delete;
  ConfigTree& operator=(const ConfigTree&) = delete;

  const std::string& root() const { return root_; }
  std::string etc() const { return root_ + "/etc"; }
  std::map<std::string, std::string>& env() { return env_; }

  // A Config seeing only this tree's environment.
  std::unique_ptr<Config> make() {
    auto config = std::make_unique<Config>([this](const char* name) -> const char* {
      auto it = env_.find(name);
      return it == env_.end() ? nullptr : it->second.c_str();
    });
    config->setUserDatabase((root_ + "/passwd").c_str(), (root_ + "/group").c_str());
    return config;
  }

  // Writes text into a file below the root.
  void write(const std::string& relative, const std::string& text) const {
    std::ofstream out(root_ + "/" + relative, std::ios::binary | std::ios::trunc);
    out << text;
  }
  void writeConfig(const std::string& text) const { write("etc/config", text); }
  void writeRoot(const std::string& text) const { write("etc/config-root", text); }

  std::string read(const std::string& relative) const {
    std::ifstream in(root_ + "/" + relative, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool exists(const std::string& relative) const {
    return std::filesystem::exists(root_ + "/" + relative);
  }

 private:
  std::string root_;
  std::map<std::string, std::string> env_;
};

}  // namespace vz::testing
