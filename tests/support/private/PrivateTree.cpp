// Linked into every test program: before any test runs, the directories the process-wide
// configuration falls back to (log, spool, projects, export, configuration, cancel files) are
// moved into a temporary tree of this process, removed again at exit. A unit test that builds a
// connection, a burn or a log line on the built-in defaults then writes there, never into the
// host's daemon directories, whoever runs the suite. Daemons the integration tests start get
// their own trees from their fixture, which sets all of these itself.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <system_error>

#include "core/Process.h"

namespace {

namespace fs = std::filesystem;

class PrivateTree : public ::testing::Environment {
 public:
  // Runs before the first test, before anything builds the process-wide configuration.
  void SetUp() override {
    std::error_code error;
    fs::path base = fs::temp_directory_path(error);
    if (error) base = "/tmp";
    std::string pattern = (base / "vz-unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr) << "cannot make the tests' own directory tree";
    root_ = pattern;
    const std::pair<const char*, const char*> dirs[] = {
        {"LOGDIR", "log"},       {"SPOOLDIR", "spool"}, {"PROJECTSDIR", "projects"},
        {"EXPORTDIR", "export"}, {"CONFIGDIR", "etc"},
    };
    for (const auto& [variable, name] : dirs) {
      std::string dir = root_ + "/" + name;
      fs::create_directories(dir, error);
      setenv(variable, dir.c_str(), 1);
    }
    // A configuration file named by the caller would lead the defaults elsewhere again.
    unsetenv("VedizodezConfig");
    // Until a configuration is loaded, cancel files go below the private log directory too.
    vz::Process::setCancelDir(vz::String(root_ + "/log/cancel"));
  }
  void TearDown() override {
    if (root_.empty() || getenv("VZ_KEEP_TEST_TREE")) return;
    std::error_code error;
    fs::remove_all(root_, error);
  }

 private:
  std::string root_;
};

// gtest owns the environment once it is added.
::testing::Environment* const privateTree = ::testing::AddGlobalTestEnvironment(new PrivateTree);

}  // namespace
