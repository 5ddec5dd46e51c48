// The accounts file: one "user:hash:e-mail" line per account, read anew by every operation and
// rewritten whole (through a new file renamed over the old one, so a crash never leaves it short).
// A ":" or line feed inside a field becomes "_" before the field is written or looked up.
//
// Hashes: new ones are salted hashes of the system crypt's preferred method; an 11-character hash
// is the traditional DES form (crypt with the fixed salt kLegacySalt, salt dropped), which files
// from earlier installations hold and which still verifies. Every hash and check goes through one
// password::Crypt, the system's unless a caller gives another.
//
// One mutex serialises the daemon's connections; the two command-line tools do not coordinate
// with a running daemon.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "config/Password.h"
#include "core/String.h"

namespace vz {

class Accounts {
 public:
  static constexpr const char* kLegacySalt = "Vz";

  explicit Accounts(String path, password::Crypt& crypt = password::systemCrypt())
      : path_(std::move(path)), crypt_(crypt) {}
  Accounts(const Accounts&) = delete;
  Accounts& operator=(const Accounts&) = delete;

  // The daemon's object, on the accounts file of the configuration: replaced after every reload,
  // made on first use where no reload ran (the account tools). Holders keep theirs for the
  // operation.
  static std::shared_ptr<Accounts> current();
  static void setCurrent(std::shared_ptr<Accounts> accounts);

  const String& path() const { return path_; }

  // Throws "Unknown user." when there is no line for user and "Invalid password." when password
  // does not match its hash; returns the stored hash otherwise. Both failures cost one run of the
  // crypt, the first with a salt of the preferred method at its default cost, which new accounts
  // have too: the time of the answer does not tell which names have accounts.
  String checkPassword(const String& user, const String& password);
  // True when user has a line ("Cannot open <path>." when the file cannot be read).
  bool contains(const String& user);
  // Throws "ID already in use." when user has a line; appends one otherwise ("Cannot write to the
  // accounts file." when the file cannot be opened for appending).
  void add(const String& user, const String& hash, const String& eMail);
  // Replaces every line of user by user:hash:e-mail, keeping the e-mail; no line, no change.
  void changePassword(const String& user, const String& hash);
  // Removes every line of user.
  void remove(const String& user);

  // A fresh salted hash of password for storing.
  static String hashPassword(const String& password);
  // True when password matches stored, a salted hash or an 11-character DES hash.
  static bool verifyPassword(const String& password, const String& stored,
                             password::Crypt& crypt = password::systemCrypt());
  // The field as it is stored: ":" and line feeds become "_".
  static String field(const String& text);

 private:
  struct Entry {
    String hash;
    String eMail;
  };
  // REQUIRES: mutex_ held. Throws "Cannot open <path>." when the file cannot be read.
  std::optional<Entry> getByID(const String& user) const;
  // REQUIRES: mutex_ held.
  void replaceLine(const String& user, const String& newLine);

  String path_;
  password::Crypt& crypt_;
  std::mutex mutex_;
};

// Runs the password-change tool (Rodovuruz) or the account-creation tool (Zararirevo) for user:
// prompts on standard output, reads the password from standard input, returns the exit status.
int runPasswordTool(const char* user);
int runAccountTool(const char* user);

}  // namespace vz
