// A configuration tree in which a whole reload can run: the directories, the accounts file, and
// small fake programs that print what a test put into its data directory. The fake cdrecord answers
// "-scanbus", "-version", "-help" and "dev=X -inq" / "dev=X -prcap" from files named after the
// request ("scanbus.txt", "inq-0_0_0.txt", ...); a file with the suffix ".rc" gives the exit
// status and one with ".hang" makes it hang.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/EnvironmentChecks.h"

namespace vz::testing {

class EnvironmentTree : public ConfigTree {
 public:
  EnvironmentTree() {
    for (const char* dir : {"data", "log", "projects", "spool", "dev", "proc"}) {
      std::filesystem::create_directories(root() + "/" + dir);
    }
    env()["LOGDIR"] = root() + "/log";
    env()["PROJECTSDIR"] = root() + "/projects";
    env()["SPOOLDIR"] = root() + "/spool";
    write("etc/accounts", "");
    write("dev/cd0", "");
    write("dev/cd1", "");
    write("proc/mounts", "/dev/root / ext4 rw 0 0\n");
    write("proc/version", "Linux version 6.1.0 (gcc) #1 SMP\n");
    script("tools/cdrecord", cdrecordScript());
    script("tools/mkisofs", "echo 'mkisofs 2.01 (i686-pc-linux-gnu)'");
    script("bin/growisofs", "echo '* growisofs by <someone>, version 5.21,'");
    script("bin/dvd+rw-format", "exit 0");
    script("bin/dvd+rw-mediainfo", "exit 0");
    script("bin/sox", "echo 'sox: Version 12.17.9'");
    script("bin/mpg123", "echo 'Version 0.59r'");
    script("bin/ogg123", "echo 'ogg123 from vorbis-tools 1.0: a player'");
    script("bin/setScheduler", "exit 0");
    script("bin/Ziruruzuv", "exit 0");
    script("bin/RuvozozAdir", "exit 0");
    data("version.txt", "Cdrecord 2.01 (i686-pc-linux-gnu) Copyright (C) 1995-2004 someone\n");
    data("help.txt", "\tgracetime=#\tset the grace time\n\t-tao\t\tWrite disk in TAO mode.\n");
    drive("0,0,0", "VENDOR  ", "WRITER 52X      ", "1.00", kCdWriter);
  }

  static constexpr const char* kCdWriter =
      "  Does read CD-R media\n  Does write CD-R media\n  Does write CD-RW media\n";
  static constexpr const char* kDvdWriter =
      "  Does write CD-R media\n  Does write CD-RW media\n  Does read DVD-ROM media\n"
      "  Does write DVD-R media\n  Does write DVD+R media\n";
  static constexpr const char* kReader = "  Does read CD-R media\n  Does not write CD-R media\n";

  // A file the fake programs read.
  void data(const std::string& name, const std::string& text) const { write("data/" + name, text); }
  // The inquiry and capability answers of the drive at address.
  void drive(const std::string& address, const std::string& vendor, const std::string& model,
             const std::string& revision, const std::string& prcap) const {
    std::string key = address;
    for (char& c : key) {
      if (c == '/' || c == ',') c = '_';
    }
    data("inq-" + key + ".txt", "Device type    : Removable CD-ROM\nVendor_info    : '" + vendor +
                                    "'\nIdentifikation : '" + model + "'\nRevision       : '" +
                                    revision + "'\nDevice seems to be: Generic mmc CD-RW.\n");
    data("prcap-" + key + ".txt", "\nDrive capabilities, per MMC-3 page 2A:\n\n" + prcap);
  }
  // A shell script that can be run as a program.
  void script(const std::string& relative, const std::string& body) const {
    write(relative, "#!/bin/sh\n" + body + "\n");
    chmod((root() + "/" + relative).c_str(), 0755);
  }

  // The lines every test configuration holds: explicit program paths and, unless the test gives
  // its own, the drive list.
  std::string baseConfig(bool withDevices = true) const {
    std::string bin = root() + "/bin/";
    std::string devices = withDevices ? "devices = 0,0,0 " + root() + "/dev/cd0\n" : "";
    return devices + "growisofsPath = " + bin + "growisofs\n" + "dvd+rw-formatPath = " + bin +
           "dvd+rw-format\n" + "dvd+rw-mediainfoPath = " + bin + "dvd+rw-mediainfo\n" +
           "soxPath = " + bin + "sox\n" + "mpg123Path = " + bin + "mpg123\n" +
           "ogg123Path = " + bin + "ogg123\n" + "setSchedulerPath = " + bin + "setScheduler\n" +
           "verifyPath = " + bin + "Ziruruzuv\n" + "rootGatePath = " + bin + "RuvozozAdir\n";
  }

  // Checks that see this tree's "/proc" files and take the given effective ids for the process.
  EnvironmentOptions options(int euid = 0, int egid = 0) const {
    EnvironmentOptions o;
    o.limits.silenceSeconds = 2;
    o.limits.totalSeconds = 10;
    o.detection.procIde = root() + "/proc/ide";
    o.detection.procMounts = root() + "/proc/mounts";
    o.detection.procVersion = root() + "/proc/version";
    o.unamePath = root() + "/bin/uname-none";
    o.rpmPath = root() + "/bin/rpm-none";
    o.effectiveUid = [euid] { return euid; };
    o.effectiveGid = [egid] { return egid; };
    return o;
  }

  // A loaded configuration with the checks installed; the root file names the daemon's user.
  std::unique_ptr<Config> loaded(const std::string& extraConfig, const std::string& user = "root",
                                 int euid = 0, int egid = 0) {
    writeConfig(baseConfig(extraConfig.find("devices") == std::string::npos) + extraConfig);
    writeRoot("user = " + user + "\ngroup = " + user + "\n");
    auto config = make();
    config->load("");
    installReloadChecks(*config, options(euid, egid));
    return config;
  }

 private:
  std::string cdrecordScript() const {
    return "data='" + root() + "/data'\n" +
           R"sh(answer() {
  [ -f "$data/$1.hang" ] && exec sleep 30
  [ -f "$data/$1.txt" ] || exit 1
  cat "$data/$1.txt"
  if [ -f "$data/$1.rc" ]; then exit "$(cat "$data/$1.rc")"; fi
  exit 0
}
case "$1" in
  -scanbus|-version|-help) answer "${1#-}" ;;
  dev=*) answer "${2#-}-$(printf '%s' "${1#dev=}" | tr '/,' '__')" ;;
esac
exit 2)sh";
  }
};

}  // namespace vz::testing
