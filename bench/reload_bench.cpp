// Measures a full configuration reload in simulation mode over the drive simulator's three
// standard drives: reading the files, the presence checks, the tool tests (with the system's
// mkisofs and sox), writer detection through cdrecord-dummy, and the commits. The baseline, in the
// same run, starts /bin/true as often as the reload starts outside programs, one after the other,
// so the ratio tells how much the reload adds to the cost of its process starts.
//
// Not a test: it prints figures and exits 0 unless something could not be measured.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Measure.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 20;
// uname, rpm, cdrecord and mkisofs for the log; growisofs, mkisofs, cdrecord -version and -help;
// the bus scan; inquiry and capabilities of three drives; sox.
constexpr int kProcessesPerReload = 16;

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

std::string systemProgram(const char* name) {
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (fs::exists(path)) return path;
  }
  return std::string("/usr/bin/") + name;
}

double spawnBaselineMillis() {
  auto start = Clock::now();
  for (int i = 0; i < kProcessesPerReload; i++) {
    pid_t pid = fork();
    if (pid == 0) {
      execl("/bin/true", "true", static_cast<char*>(nullptr));
      _exit(127);
    }
    int status;
    waitpid(pid, &status, 0);
  }
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main() {
  std::string bin = VZ_BIN_DIR;
  if (!fs::exists(bin + "/cdrecord-dummy")) {
    std::fprintf(stderr, "reload_bench: %s/cdrecord-dummy is missing; build drivesim\n",
                 bin.c_str());
    return 1;
  }
  std::string pattern = (fs::temp_directory_path() / "vz-reload-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return 1;
  std::string root = pattern;
  for (const char* dir : {"etc", "log", "spool", "projects", "drives"}) {
    fs::create_directories(root + "/" + dir);
  }
  writeFile(root + "/etc/accounts", "");
  // A stored hash, so that loading does not choose and print a first editor password.
  writeFile(root + "/etc/password", "$y$j9T$placeholder$unused");
  writeFile(root + "/etc/config-root", "user = root\ngroup = root\n");
  writeFile(root + "/etc/config",
            "simulation = on\ndevices = auto\ntryPatchedCdrecord = on\n"
            "cdrecordSimulationPath = " +
                bin + "/cdrecord-dummy\n" + "growisofsSimulationPath = " + bin +
                "/growisofs-dummy\n" + "dvd+rw-formatSimulationPath = " + bin +
                "/dvd+rw-format-dummy\n" + "verifySimulationPath = " + bin + "/Ziruruzuv-dummy\n" +
                "setSchedulerPath = /bin/true\n" + "mkisofsInternalPath = " +
                systemProgram("mkisofs") + "\n" + "soxPath = " + systemProgram("sox") + "\n" +
                "cdrecordInternalPath = " + bin + "/cdrecord-dummy\n");
  setenv("DRIVESIM_DIR", (root + "/drives").c_str(), 1);
  setenv("DRIVESIM_SPEED", "0", 1);
  auto env = [root](const char* name) -> const char* {
    static std::string value;
    std::string n = name;
    if (n == "CONFIGDIR")
      value = root + "/etc";
    else if (n == "LOGDIR")
      value = root + "/log";
    else if (n == "SPOOLDIR")
      value = root + "/spool";
    else if (n == "PROJECTSDIR")
      value = root + "/projects";
    else
      return nullptr;
    return value.c_str();
  };
  vz::Config config(env);
  config.load("");
  vz::EnvironmentOptions options;
  options.effectiveUid = [] { return 0; };
  options.effectiveGid = [] { return 0; };
  vz::installReloadChecks(config, options);
  config.reload();  // the simulator makes its drives on first use
  if (config.inError() || config.writerCount() != 3) {
    std::fprintf(stderr, "reload_bench: the reload failed: %s\n", config.errorText().bytes());
    return 1;
  }
  std::vector<double> reloads, spawns;
  for (int i = 0; i < kRounds; i++) {
    auto start = Clock::now();
    config.reload();
    reloads.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    spawns.push_back(spawnBaselineMillis());
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  if (config.inError()) {
    std::fprintf(stderr, "reload_bench: a reload failed: %s\n", config.errorText().bytes());
    return 1;
  }
  double r = median(reloads), s = median(spawns);
  std::printf("full reload in simulation, 3 drives: median %.1f ms over %d rounds\n", r, kRounds);
  std::printf("baseline, %d starts of /bin/true:    median %.1f ms\n", kProcessesPerReload, s);
  std::printf("ratio reload / baseline: %.1f\n", r / s);
  return 0;
}
