/*
 * Turns a request into a mkisofs argument list and starts the program in the session's data
 * directory. buildMkisofs calls addMkisofsArguments, which settles booting first (a given image,
 * or an isolinux directory found by prepareIsolinux), then the file system options, the
 * descriptive texts, the continuation of an earlier session and last the directories to pack.
 * Paths inside the image stay relative to the data directory, which works because mkisofs runs
 * there. Apart from the process, the one thing changed is the session tree, when a boot loader is
 * copied in.
 */
#include "writing/MkisofsCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/Log.h"
#include "core/Process.h"
#include "core/UniqueFd.h"
#include "core/format.h"

namespace vz {

namespace {

// ISO 9660 gives the volume identifier 32 characters and the preparer and publisher fields 128
// each; longer texts are cut to fit.
constexpr size_t kVolumeIdLength = 32;
constexpr size_t kFieldLength = 128;

String cut(const String& text, size_t length) {
  if (static_cast<size_t>(text.length()) <= length) return text;
  return text.substring(0, static_cast<int>(length));
}

// Follows links, so a link to a directory counts. A path that cannot be examined counts as no
// directory.
bool isDirectory(const String& path) {
  struct stat status {};
  return ::stat(path.bytes(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Opens dir below parent as a real directory, never through a link (a session may hold links to
// server files, and the boot loader must not be written into one of those).
UniqueFd openDirectory(int parent, const char* name) {
  return UniqueFd(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Copies source into dir as name (mode 644), logging how much arrived. Failures are only logged.
void copyBootLoader(int dir, const char* name, const String& source, const String& logPath) {
  // The source is opened before the old entry is removed, so an unreadable source leaves the
  // session as it was.
  UniqueFd in(::open(source.bytes(), O_RDONLY | O_CLOEXEC));
  struct stat sourceStatus {};
  if (!in || ::fstat(in.get(), &sourceStatus) != 0) {
    log(1, "boot: cannot read " + source);
    return;
  }
  ::unlinkat(dir, name, 0);  // a link in the way is removed, never followed
  // O_EXCL makes the open fail if something has taken the name again since the removal, so an
  // existing file is never overwritten.
  UniqueFd out(::openat(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (!out) {
    log(1, "boot: cannot create " + logPath);
    return;
  }
  ::fchmod(out.get(), 0644);
  long long copied = 0;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(in.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    ssize_t done = 0;
    // A write may take only part of the buffer, so the rest is offered again. On an error both
    // loops end, and the log shows fewer bytes than the source has.
    while (done < n) {
      ssize_t w = ::write(out.get(), buffer + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      done += w;
    }
    copied += done;
    if (done < n) break;
  }
  log(3, format("boot: %s %lld of %lld bytes", logPath.bytes(), copied,
                static_cast<long long>(sourceStatus.st_size)));
}

}  // namespace

const char* bootEmulationOption(off_t size) {
  // These are 1200, 1440 and 2880 KiB. Null means no option, because floppy emulation is what
  // mkisofs does by default.
  if (size == 1228800 || size == 1474560 || size == 2949120) return nullptr;
  // The limit is one byte below 10 MiB: an image of exactly 10485760 bytes is treated as a hard
  // disk, one of 10485759 bytes is not.
  if (size > 10485759) return "-hard-disk-boot";
  return "-no-emul-boot";
}

String volumeIdText(const String& clientText, bool hfs, time_t now) {
  if (clientText.isEmpty()) {
    struct tm local {};
    localtime_r(&now, &local);
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 2 give "2024-03". The whole text has
    // 16 characters and needs no cut.
    return format("%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                  local.tm_hour, local.tm_min);
  }
  String text = cut(clientText, kVolumeIdLength);
  return hfs ? text.replace(':', '_') : text;
}

String prepareIsolinux(const String& dataDir, const String& source) {
  UniqueFd top(::open(dataDir.bytes(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return String();
  // The boot loader's directory is "isolinux" when the tree has one, else "boot/isolinux".
  struct stat status {};
  // This test follows links but openDirectory does not: a top-level "isolinux" that is a link to a
  // directory is chosen, then refused, and "boot/isolinux" is not tried.
  bool atTop = ::fstatat(top.get(), "isolinux", &status, 0) == 0 && S_ISDIR(status.st_mode);
  const char* relative = atTop ? "isolinux" : "boot/isolinux";
  UniqueFd dir;
  if (atTop) {
    dir = openDirectory(top.get(), "isolinux");
  } else if (UniqueFd boot = openDirectory(top.get(), "boot")) {
    dir = openDirectory(boot.get(), "isolinux");
  }
  if (!dir) return String();
  String path = dataDir + "/" + relative;
  if (::fstatat(dir.get(), "isolinux.cfg", &status, 0) != 0) return String();
  log(5, "boot: " + path + " found");
  // The link itself must be examined here; following it would make a linked loader look like a
  // regular file. A regular file already present is kept.
  bool missing = ::fstatat(dir.get(), "isolinux.bin", &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                 S_ISLNK(status.st_mode);
  if (missing) copyBootLoader(dir.get(), "isolinux.bin", source, path);
  // copyBootLoader reports nothing back, so opening the loader is how a failed copy is noticed.
  // The caller then builds an image that does not boot.
  UniqueFd loader(::openat(dir.get(), "isolinux.bin", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!loader) return String();
  log(5, "boot: " + path + " OK");
  return relative;
}

void addMkisofsArguments(Process& process, const MkisofsRequest& r) {
  process.addArgs(r.mkisofsArgs);
  std::vector<String> args;
  if (!r.bootImage.isEmpty()) {
    args.emplace_back("-eltorito-boot");
    args.push_back(r.bootImage);
    // The catalog goes beside the image: "boot/a.img" gives "boot/boot.cat", and "a.img" gives
    // "boot.cat".
    int slash = r.bootImage.lastIndexOf("/");
    args.emplace_back("-eltorito-catalog");
    args.push_back(slash < 0 ? String("boot.cat") : r.bootImage.substring(0, slash) + "/boot.cat");
    struct stat status {};
    if (::stat((r.dataDir + "/" + r.bootImage).bytes(), &status) == 0) {
      if (const char* option = bootEmulationOption(status.st_size)) args.emplace_back(option);
    } else {
      args.emplace_back("-no-emul-boot");
    }
  } else {
    String dir = prepareIsolinux(r.dataDir, r.isolinuxSource);
    if (!dir.isEmpty()) {
      args.emplace_back("-b");
      args.push_back(dir + "/isolinux.bin");
      args.emplace_back("-c");
      args.push_back(dir + "/boot.cat");
      // The load size is 4 sectors of 512 bytes. With the info table mkisofs writes into
      // isolinux.bin itself, so a loader linked to a server file would be changed there.
      for (const char* word : {"-no-emul-boot", "-boot-load-size", "4", "-boot-info-table"}) {
        args.emplace_back(word);
      }
    }
  }
  if (r.hfs) args.emplace_back("-hfs");
  if (r.joliet) args.emplace_back("-joliet");
  args.emplace_back("-follow-links");
  args.emplace_back("-full-iso9660-filenames");
  if (r.rockRidge) args.emplace_back("-rational-rock");
  args.emplace_back("-verbose");
  args.emplace_back("-gui");
  if (!r.imageFile.isEmpty()) {
    args.emplace_back("-o");
    args.push_back(r.imageFile);
  }
  args.emplace_back("-volid");
  args.push_back(volumeIdText(r.volumeId, r.hfs, r.now));
  args.emplace_back("-preparer");
  args.push_back(cut(r.preparer, kFieldLength));
  args.emplace_back("-publisher");
  // The organization stands last, so it is the first to be lost when the text exceeds 128
  // characters.
  args.push_back(
      cut(r.publisherTime + ", User: " + r.userKey + ", Org: " + r.organization, kFieldLength));
  // The prefix also matches "CD-RW". An unknown address (-1) and the 0 of a failed msinfo both
  // leave the image without continuation.
  if (r.mediumType.startsWith("CD-R") && r.nextWritable > 0) {
    args.emplace_back("-C");
    args.push_back(format("%d,%d", r.sessionStart, r.nextWritable));
    // With "-M" the earlier session's files are merged into the new directory tree. Without it the
    // new session is placed after the old one but does not show its files.
    if (!r.blankTOC && !r.hideContents) {
      args.emplace_back("-M");
      args.push_back(r.device);
    }
  }
  if (!r.defaultFilesDir.isEmpty() && isDirectory(r.defaultFilesDir)) {
    args.push_back(r.defaultFilesDir);
  }
  args.emplace_back(".");
  // Each element is passed as one argument, so blanks in a volume ID or publisher text survive,
  // unlike in the configured words.
  for (const String& arg : args) process.addArg(arg);
}

// The log and the arguments must be in place before start. It returns once mkisofs is started,
// leaving the caller to read the output and collect the result.
void buildMkisofs(Process& process, const MkisofsRequest& request, const String& outputLog,
                  bool separateStderr) {
  process.setOutputLog(outputLog.isEmpty() ? nullptr : outputLog.bytes());
  addMkisofsArguments(process, request);
  process.logCommandLine();
  process.start(request.dataDir.bytes(), separateStderr);
}

}  // namespace vz
