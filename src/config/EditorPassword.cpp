#include "config/EditorPassword.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "config/Password.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"

namespace vz {

namespace {

bool stdoutIsTerminal() { return isatty(STDOUT_FILENO) == 1; }
std::atomic<bool (*)()> showFirstPassword{stdoutIsTerminal};

// Written beside the file and renamed over it: a failed write never leaves a short file, which
// would read as an empty password. Mode 600 whatever the umask, owned by uid and gid when running
// as root.
void replaceSecretFile(const String& path, const String& text, int uid, int gid,
                       const String& failure) {
  NewFile how;
  how.mode = 0600;
  how.exactMode = true;
  how.giveAway = true;
  how.uid = static_cast<uid_t>(uid);
  how.gid = static_cast<gid_t>(gid);
  replaceFile(path, text, how, failure);
}

}  // namespace

void EditorPassword::setShowFirst(bool (*show)()) {
  showFirstPassword.store(show ? show : stdoutIsTerminal);
}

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
  replaceSecretFile(file_, password::hash(plain), uid, gid, "Cannot write password to " + file_);
  if (!firstFile_.isEmpty()) unlink(firstFile_.bytes());
}

void EditorPassword::makeFirst(int uid, int gid) const {
  String stored = read();
  if (stored == kDefault) {
    String fresh = password::randomLetters(8);
    write(fresh, uid, gid);
    // Kept where only the daemon's user and root can read it, never in the log or the journal.
    if (!firstFile_.isEmpty()) {
      replaceSecretFile(firstFile_, fresh + "\n", uid, gid,
                        "Cannot write password to " + firstFile_);
    }
    if (showFirstPassword.load()()) {
      printf("Password of the configuration editor: %s (stored as a hash in %s)\n", fresh.bytes(),
             file_.bytes());
      fflush(stdout);
    }
  } else if (!password::isHash(stored)) {
    // A password file written in clear by an older version: keep the password, store its hash.
    write(stored, uid, gid);
    log(kLogSettings, "Config::load(): the editor password file now holds a hash");
  }
}

}  // namespace vz
