// The password of the configuration editor, kept in the file "password" of the configuration
// directory as a salted hash (mode 600). A file that is missing or holds the built-in marker means
// that no password was chosen yet: the daemon then makes one up at start and keeps it in clear in
// the first password file (mode 600, the daemon's user) until a new password is set; it is printed
// on standard output only when that is a terminal, and never goes to the log.
#pragma once

#include "core/String.h"

#ifndef VZ_DEFAULT_EDITOR_PASSWORD
// Marks "no editor password chosen yet": a password file holding it (or none at all) makes the
// daemon choose a random password at start.
#define VZ_DEFAULT_EDITOR_PASSWORD "pondwren"
#endif

namespace vz {

class EditorPassword {
 public:
  static constexpr const char* kDefault = VZ_DEFAULT_EDITOR_PASSWORD;

  EditorPassword(String file, String firstFile)
      : file_(std::move(file)), firstFile_(std::move(firstFile)) {}

  // Whether a first password is also printed on standard output; by default only when that is a
  // terminal, so a service manager's journal never gets it. Null restores the default.
  static void setShowFirst(bool (*show)());

  // The stored text (a salted hash once written by this daemon), or kDefault without a file.
  String read() const;
  // True when typed is the editor password; the built-in marker never opens the editor.
  bool verify(const String& typed) const;
  // Stores the salted hash of plain, written beside the file and renamed over it, given to uid and
  // gid when the daemon runs as root. Throws "Cannot write password to " + file. The first
  // password file goes, as it no longer tells the password.
  void write(const String& plain, int uid, int gid) const;
  // At start: makes up and stores a first password when none was chosen, and stores the hash of a
  // password an older version kept in clear.
  void makeFirst(int uid, int gid) const;

 private:
  String file_;
  String firstFile_;
};

}  // namespace vz
