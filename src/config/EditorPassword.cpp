#include "config/EditorPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "config/Password.h"
#include "config/WriteAll.h"
#include "core/Exception.h"
#include "core/Log.h"

namespace vz {

String EditorPassword::read() const {
  FILE* f = fopen(file_.bytes(), "r");
  if (!f) return kDefault;
  std::string text;
  int c;
  while ((c = fgetc(f)) != EOF && c >= 32) text += static_cast<char>(c);
  fclose(f);
  return String(std::move(text));
}

bool EditorPassword::verify(const String& typed) const {
  String stored = read();
  if (password::isHash(stored)) return password::verify(typed, stored);
  // Without a password file there is no password: the built-in marker never opens the editor.
  if (stored == kDefault) return false;
  // Only a file that was never converted (load converts it) is compared in clear.
  return typed == stored;
}

void EditorPassword::write(const String& plain, int uid, int gid) const {
  String failure = "Cannot write password to " + file_;
  String stored = password::hash(plain);
  // Written beside the file and renamed over it: a failed write never leaves a short file, which
  // would read as an empty password.
  String fresh = file_ + ".new";
  unlink(fresh.bytes());
  int fd = open(fresh.bytes(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Exception(failure);
  bool ok = fchmod(fd, 0600) == 0;
  if (ok) {
    try {
      writeAllOrThrow(fd, stored, failure);
    } catch (const Exception&) {
      unlink(fresh.bytes());
      throw;
    }
  }
  ok = ok && (geteuid() != 0 || fchown(fd, uid, gid) == 0) && fsync(fd) == 0;
  ok = close(fd) == 0 && ok;
  if (!ok || rename(fresh.bytes(), file_.bytes()) != 0) {
    unlink(fresh.bytes());
    throw Exception(failure);
  }
}

void EditorPassword::makeFirst(int uid, int gid) const {
  String stored = read();
  if (stored == kDefault) {
    String fresh = password::randomLetters(8);
    write(fresh, uid, gid);
    // Shown once where the administrator starts the daemon; it never goes to the log.
    printf("Password of the configuration editor: %s (stored as a hash in %s)\n", fresh.bytes(),
           file_.bytes());
    fflush(stdout);
  } else if (!password::isHash(stored)) {
    // A password file written in clear by an older version: keep the password, store its hash.
    write(stored, uid, gid);
    log(kLogSettings, "Config::load(): the editor password file now holds a hash");
  }
}

}  // namespace vz
