// The privileged helper: what it refuses (arguments, devices that are not CD/DVD drives, other
// users' uids, callers outside its group, oversized or extra PAM input), what it changes for a
// drive, the SCSI rescan, that its test override of /sys is dead when it runs set-user-id, and
// that a job hanging on the kernel stops through the helper's cancel file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "PrivilegedToolTest.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;

ToolResult gate(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{toolPath("RuvozozAdir")};
  argv.insert(argv.end(), args.begin(), args.end());
  return runTool(argv, input, env);
}

std::string myUid() { return "uid=" + std::to_string(getuid()); }

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(RuvozozAdirTest, BadArgumentsGetTheUsage) {
  const std::vector<std::vector<std::string>> cases{
      {},
      {"-mount"},
      {"-scsi", "now"},
      {"-pam", "alice"},
      {"-prepareDevice"},
      {"-prepareDevice", "dev=/dev/sr0"},
      {"-prepareDevice", myUid(), "dev=/dev/sr0"},
      {"-prepareDevice", "dev=/dev/sr0", myUid(), "extra"},
      {"prepareDevice", "dev=/dev/sr0", myUid()},
  };
  for (const auto& args : cases) {
    ToolResult r = gate(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_TRUE(contains(r.err, "usage: RuvozozAdir")) << r.err;
  }
}

TEST(RuvozozAdirTest, PrepareDeviceRefusesWhatIsNotADriveOrNotTheCallersUid) {
  TempDir dir;
  writeFile(dir / "file", "not a device");
  fs::create_symlink(dir / "file", dir / "link");
  struct Case {
    std::string dev, uid, message;
  };
  const std::vector<Case> cases{
      {dir / "file", myUid(), "is not a block device"},
      {dir / "link", myUid(), "is not a block device"},
      {dir.path(), myUid(), "is not a block device"},
      {"/dev/null", myUid(), "is not a block device"},
      {dir / "missing", myUid(), "No such file or directory"},
      {"sr0", myUid(), "must be an absolute path"},
      {"", myUid(), "must be an absolute path"},
      {"/dev/null", "uid=" + std::to_string(getuid() + 1), "is not the caller's"},
      {"/dev/null", "uid=-1", "invalid uid"},
      {"/dev/null", "uid=", "invalid uid"},
      {"/dev/null", "uid=0x0", "invalid uid"},
  };
  for (const Case& c : cases) {
    ToolResult r = gate({"-prepareDevice", "dev=" + c.dev, c.uid});
    EXPECT_EQ(r.status, 1) << c.dev << " " << c.uid;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  EXPECT_EQ(readFile(dir / "file"), "not a device");
}

// Device nodes made for the test (root only): a SCSI CD-ROM by its major number, and another block
// device that counts as a drive only when (the test's) sysfs says it is one.
TEST(RuvozozAdirTest, PrepareDeviceGivesTheCallerADrive) {
  TempDir dir;
  if (mknod((dir / "sr").c_str(), S_IFBLK | 0, makedev(11, 250)) != 0 ||
      mknod((dir / "blk").c_str(), S_IFBLK | 0, makedev(7, 250)) != 0) {
    GTEST_SKIP() << "cannot make device nodes here";
  }
  fs::create_symlink(dir / "sr", dir / "cdrom");
  std::string sysDevice = dir / "sys/dev/block/7:250/device";
  std::vector<std::string> env{"VZ_SYSFS_ROOT=" + dir / "sys"};
  auto mode = [](const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 07777u;
  };

  ToolResult r = gate({"-prepareDevice", "dev=" + dir / "cdrom", myUid()}, "", env);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode(dir / "sr"), 0600u);

  struct Case {
    const char* file;  // sysfs attribute written for the device, or nullptr
    const char* value;
    int status;
  };
  const std::vector<Case> cases{
      {nullptr, nullptr, 1},   {"type", "0\n", 1},     {"type", "5\n", 0},
      {"media", "cdrom\n", 0}, {"media", "disk\n", 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(dir / "sys");
    if (c.file) writeFile(sysDevice + "/" + c.file, c.value);
    chmod((dir / "blk").c_str(), 0);
    r = gate({"-prepareDevice", "dev=" + dir / "blk", myUid()}, "", env);
    EXPECT_EQ(r.status, c.status) << (c.file ? c.value : "no sysfs entry") << r.err;
    EXPECT_EQ(mode(dir / "blk"), c.status == 0 ? 0600u : 0u);
    if (c.status != 0) {
      EXPECT_TRUE(contains(r.err, "is not a CD/DVD drive")) << r.err;
    }
  }
}

TEST(RuvozozAdirTest, ScsiRescanWritesEveryHostsScanFile) {
  TempDir dir;
  std::string hosts = dir / "sys/class/scsi_host";
  writeFile(hosts + "/host0/scan", "");
  writeFile(hosts + "/host12/scan", "");
  writeFile(hosts + "/hostile/scan", "");
  ToolResult r = gate({"-scsi"}, "", {"VZ_SYSFS_ROOT=" + dir / "sys"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(hosts + "/host0/scan"), "- - -\n");
  EXPECT_EQ(readFile(hosts + "/host12/scan"), "- - -\n");
  EXPECT_EQ(readFile(hosts + "/hostile/scan"), "");
}

// A job that hangs: a bus scan whose scan file (a FIFO nobody reads) never takes the write, as a
// host that does not answer; PAM waiting for input that does not come. The helper ignores
// SIGTERM here, as one the daemon's signal cannot reach; its cancel file ends it as the signal
// would.
TEST(RuvozozAdirTest, AHangingJobStopsThroughItsCancelFile) {
  const struct {
    const char* job;
    bool hangingScan;
  } cases[] = {{"-scsi", true}, {"-pam", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    TempDir dir;
    std::string cancelDir = dir / "cancel";
    ASSERT_EQ(mkdir(cancelDir.c_str(), 0700), 0);
    std::string hosts = dir / "sys/class/scsi_host";
    fs::create_directories(hosts + "/host0");
    if (c.hangingScan) {
      ASSERT_EQ(mkfifo((hosts + "/host0/scan").c_str(), 0600), 0);
    }
    std::string sysfs = dir / "sys";
    std::string program = toolPath("RuvozozAdir");
    int input[2];
    ASSERT_EQ(pipe(input), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      signal(SIGTERM, SIG_IGN);
      setenv("CANCELDIR", cancelDir.c_str(), 1);
      setenv("VZ_SYSFS_ROOT", sysfs.c_str(), 1);
      setenv("VZ_INPUT_SECONDS", "600", 1);
      dup2(input[0], 0);
      close(input[0]);
      close(input[1]);
      int null = open("/dev/null", O_RDWR);
      dup2(null, 1);
      dup2(null, 2);
      execl(program.c_str(), program.c_str(), c.job, nullptr);
      _exit(127);
    }
    close(input[0]);
    std::ofstream(cancelDir + "/Vyncancel-" + std::to_string(pid)).close();
    int status = waitForEnd(pid, std::chrono::seconds(60));
    close(input[1]);
    ASSERT_NE(status, -1) << "still running";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

TEST(RuvozozAdirTest, PamRefusesInputBeyondTwoShortLines) {
  struct Case {
    const char* name;
    std::string input, message;
  };
  const std::vector<Case> cases{
      {"three lines", "alice\nsecret\nmore\n", "more than two lines"},
      {"a third line without line feed", "alice\nsecret\nx", "more than two lines"},
      {"long user", std::string(300, 'u') + "\nsecret\n", "too long"},
      {"long password", "alice\n" + std::string(256, 'p') + "\n", "too long"},
      {"endless line", std::string(5000, 'x'), "too long"},
      {"one line", "alice\n", "expected a user and a password"},
      {"nothing", "", "expected a user and a password"},
      {"empty user", "\nsecret\n", "empty user name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ToolResult r = gate({"-pam"}, c.input);
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(contains(r.out, "authenticated")) << r.out;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
}

// A peer that sends one line and then nothing (keeping the pipe open) does not keep the helper.
TEST(RuvozozAdirTest, PamGivesUpOnInputThatStops) {
  ToolResult r = runTool({"/bin/sh", "-c", "(printf 'alice\\n'; sleep 3) | \"$0\" -pam; echo $?",
                          toolPath("RuvozozAdir")},
                         "", {"VZ_INPUT_SECONDS=1"});
  EXPECT_EQ(r.out, std::to_string(128 + SIGALRM) + "\n");
}

TEST(RuvozozAdirTest, PamDoesNotAcceptAnUnknownUser) {
  ToolResult r = gate({"-pam"}, "vz-no-such-user-7\nwhatever\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(contains(r.out, "authenticated")) << r.out;
}

TEST(RuvozozAdirTest, CallersOutsideTheGroupAreRefused) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  std::string helper = installCopy(dir, "RuvozozAdir", 0, 0, 04755);
  const std::vector<std::vector<std::string>> cases{
      {"-scsi"}, {"-pam"}, {"-prepareDevice", "dev=/dev/null", "uid=65534"}};
  for (const auto& args : cases) {
    std::vector<std::string> argv{helper};
    argv.insert(argv.end(), args.begin(), args.end());
    ToolResult r = runAsNobody(argv, "nobody\nx\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(contains(r.err, "only root and the members of the group root")) << r.err;
  }
}

// Run set-user-id root by a member of its group, the helper looks the device path up with the
// caller's own rights: of a directory the caller may not search it tells nothing, not even which
// names exist there. Every path here is refused, so nothing is changed.
TEST(RuvozozAdirTest, PrepareDeviceLooksThePathUpWithTheCallersRights) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  std::string helper = installCopy(dir, "RuvozozAdir", 0, kNobody, 04750);
  ASSERT_EQ(mkdir((dir / "locked").c_str(), 0700), 0);
  writeFile(dir / "locked/file", "x");
  writeFile(dir / "open", "x");
  ASSERT_EQ(chmod((dir / "open").c_str(), 0644), 0);
  const struct {
    std::string dev;
    const char* message;
  } cases[] = {
      {dir / "locked/file", "Permission denied"},     {dir / "locked/missing", "Permission denied"},
      {dir / "locked/../open", "Permission denied"},  {dir / "open", "is not a block device"},
      {dir / "missing", "No such file or directory"},
  };
  for (const auto& c : cases) {
    ToolResult r = runAsNobody({helper, "-prepareDevice", "dev=" + c.dev, "uid=65534"});
    EXPECT_EQ(r.status, 1) << c.dev << ": " << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << c.dev << ": " << r.err;
  }
}

// Run set-user-id (here to nobody, so nothing real can change), the helper ignores the override
// and works on the real /sys.
TEST(RuvozozAdirTest, SysfsOverrideIsIgnoredWhenSetUserId) {
  if (!canSwitchUsers()) GTEST_SKIP() << "needs root and setpriv";
  TempDir dir;
  std::string helper = installCopy(dir, "RuvozozAdir", kNobody, 0, 04755);
  std::string scan = dir / "sys/class/scsi_host/host0/scan";
  writeFile(scan, "");
  chmod(scan.c_str(), 0666);
  ToolResult r = runTool({helper, "-scsi"}, "", {"VZ_SYSFS_ROOT=" + dir / "sys"});
  EXPECT_EQ(readFile(scan), "");
  // As nobody it cannot read or write the real hosts' files, and says so about those.
  EXPECT_TRUE(contains(r.err, "RuvozozAdir: cannot")) << r.err;
  EXPECT_FALSE(contains(r.err, dir.path())) << r.err;
}

}  // namespace
}  // namespace vz::test
