/*
 * Keeps user accounts in a text file with one "user:hash:e-mail" line per account and checks
 * passwords against it. Each lookup reads the file afresh, so nothing about an account is cached
 * in memory. The public operations lock the object's mutex first and then use the lookup and
 * rewrite helpers, which take no lock themselves. Adding appends a line, while changing and
 * removing write the whole file anew. The command-line tools at the end go through the same shared
 * object as the logins.
 */
#include "daemon/Accounts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "config/Config.h"
#include "config/Password.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Texts.h"
#include "core/format.h"

namespace vz {

namespace {

// Bounds reading and adding alike: fgets delivers at most 1023 bytes into such a buffer, so add()
// refuses a line of 1024 bytes or more, which getByID would skip.
constexpr int kLineSize = 1024;

// Splits one line (without its line feed) into user, hash and e-mail.
void splitFields(const std::string& line, std::string& user, std::string& hash,
                 std::string& eMail) {
  // Only the first two colons separate: "ann:h1:a:b" gives "ann", "h1" and "a:b". A line without a
  // colon is all user name and leaves the hash empty.
  size_t first = line.find(':');
  user = line.substr(0, first);
  hash.clear();
  eMail.clear();
  if (first == std::string::npos) return;
  size_t second = line.find(':', first + 1);
  hash = line.substr(first + 1, second == std::string::npos ? second : second - first - 1);
  if (second != std::string::npos) eMail = line.substr(second + 1);
}

// The short form holds the eleven characters that follow the two salt characters of a crypt
// result; verifyPassword puts the salt back.
bool isLegacyHash(const String& stored) { return stored.length() == 11 && !stored.startsWith("$"); }

// write() may take only part of the text, so the loop goes on from the bytes done. The descriptor
// stays the caller's to close, also after an exception.
void writeAll(int fd, const std::string& text, const String& path) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Exception("Cannot write " + path);
    done += static_cast<size_t>(n);
  }
}

// Reads the password line of a tool: the whole line without its line feed.
String readPasswordLine() {
  char buffer[kLineSize];
  if (!std::fgets(buffer, sizeof buffer, stdin)) return String();
  buffer[strcspn(buffer, "\n")] = '\0';
  return String(buffer);
}

}  // namespace

namespace {

// Guards only the shared pointer; the work on the file is serialised by each object's own mutex.
std::mutex currentLock;

std::shared_ptr<Accounts>& currentAccounts() {
  // Never destroyed: see the lifetime rule in the architecture notes.
  static auto* accounts = new std::shared_ptr<Accounts>();
  return *accounts;
}

}  // namespace

// The caller gets its own reference, so an object replaced through setCurrent lives on until its
// last user is done.
std::shared_ptr<Accounts> Accounts::current() {
  std::lock_guard lock(currentLock);
  std::shared_ptr<Accounts>& accounts = currentAccounts();
  if (!accounts) accounts = std::make_shared<Accounts>(Config::instance().accountsFile());
  return accounts;
}

void Accounts::setCurrent(std::shared_ptr<Accounts> accounts) {
  std::lock_guard lock(currentLock);
  currentAccounts() = std::move(accounts);
}

// Names must pass through here before both writing and searching, or they would not match: "a:b"
// is stored and found as "a_b".
String Accounts::field(const String& text) {
  std::string s = text.str();
  for (char& c : s) {
    if (c == ':' || c == '\n') c = '_';
  }
  return String(std::move(s));
}

String Accounts::hashPassword(const String& password) { return password::hash(password); }

bool Accounts::verifyPassword(const String& password, const String& stored,
                              password::Crypt& crypt) {
  if (!isLegacyHash(stored)) return password::verify(password, stored, crypt);
  String result = crypt.run(password, kLegacySalt);
  // A full result is two salt characters plus eleven of hash; the stored part is compared with
  // what follows the salt.
  if (result.length() != 13) return false;
  return sameBytes(result.view().substr(2), stored.view());
}

// REQUIRES: mutex_ is held and user has passed through field(). The first matching line wins.
std::optional<Accounts::Entry> Accounts::getByID(const String& user) const {
  UniqueFile file(std::fopen(path_.bytes(), "r"));
  if (!file) throw Exception(format("Cannot open %s.", path_.bytes()));
  char buffer[kLineSize];
  std::string name, hash, eMail;
  while (std::fgets(buffer, sizeof buffer, file.get())) {
    std::string line(buffer);
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
    } else if (!std::feof(file.get())) {
      // A line longer than the buffer is no account: its rest, read as a line of its own, would
      // be one whose name and hash nobody chose.
      int c;
      while ((c = std::fgetc(file.get())) != EOF && c != '\n') {
      }
      continue;
    }
    splitFields(line, name, hash, eMail);
    if (name.empty() || hash.empty()) continue;
    if (name == user.str()) return Entry{String(hash), String(eMail)};
  }
  return std::nullopt;
}

// The lock also covers the crypt run, because crypt_ is shared by all calls on this object. The
// login command recognises a refused login by the exact texts thrown here; with other wording it
// would treat one as an internal failure.
String Accounts::checkPassword(const String& user, const String& password) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::optional<Entry> entry = getByID(field(user));
  if (!entry) {
    // The same work as for a known user: one run of the crypt, under a salt no account has (made
    // once, without a hash).
    static const String unknownNameSalt = password::salt();
    verifyPassword(password, unknownNameSalt, crypt_);
    throw Exception("Unknown user.");
  }
  if (!verifyPassword(password, entry->hash, crypt_)) throw Exception("Invalid password.");
  return entry->hash;
}

bool Accounts::contains(const String& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  return getByID(field(user)).has_value();
}

void Accounts::add(const String& user, const String& hash, const String& eMail) {
  std::lock_guard<std::mutex> lock(mutex_);
  String name = field(user);
  // Looked up under the same lock as the append, so two threads cannot both find the name free.
  if (getByID(name)) throw Exception("ID already in use.");
  int fd = ::open(path_.bytes(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) throw Exception("Cannot write to the accounts file.");
  String line = format("%s:%s:%s\n", name.bytes(), field(hash).bytes(), field(eMail).bytes());
  if (line.length() >= kLineSize) {
    ::close(fd);
    throw Exception("invalid user name");
  }
  try {
    writeAll(fd, line.str(), path_);
  } catch (const Exception&) {
    ::close(fd);
    throw Exception("Cannot write to the accounts file.");
  }
  if (::close(fd) != 0) throw Exception("Cannot write to the accounts file.");
}

void Accounts::changePassword(const String& user, const String& hash) {
  std::lock_guard<std::mutex> lock(mutex_);
  String name = field(user);
  std::optional<Entry> entry = getByID(name);
  // An unknown name changes nothing and raises no error.
  if (!entry) return;
  replaceLine(name, format("%s:%s:%s\n", name.bytes(), field(hash).bytes(), entry->eMail.bytes()));
}

void Accounts::remove(const String& user) {
  std::lock_guard<std::mutex> lock(mutex_);
  // An empty replacement drops the line.
  replaceLine(field(user), String());
}

// REQUIRES: mutex_ is held. Every line of this user is replaced, not just the first.
void Accounts::replaceLine(const String& user, const String& newLine) {
  std::string text;
  text.reserve(10000);
  {
    UniqueFile file(std::fopen(path_.bytes(), "r"));
    if (!file) throw Exception("Cannot open " + path_);
    char buffer[65536];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) text.append(buffer, n);
    // A read error ends the loop just as the end of the file does; without this check the accounts
    // not yet read would be lost in the rewrite.
    if (std::ferror(file.get())) throw Exception("Cannot open " + path_);
  }
  // The colon belongs to the key so that "ann" does not match the line of "anna".
  std::string key = user.str() + ":";
  std::string result;
  result.reserve(text.size() + newLine.length());
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    // Line feeds stay with their lines: "a:1\nb:2" is cut at 0 to 4 and 4 to 7.
    end = end == std::string::npos ? text.size() : end + 1;
    if (text.compare(start, key.size(), key) == 0) {
      result += newLine.str();
    } else {
      result.append(text, start, end - start);
    }
    start = end;
  }

  // The new text goes to a fresh file beside the old one, which is then renamed over it: readers
  // see the old or the new file, never a half-written one.
  struct stat info {};
  // mkostemp creates the file with mode 600, so the old permission bits have to be carried over.
  mode_t mode = ::stat(path_.bytes(), &info) == 0 ? (info.st_mode & 07777) : 0600;
  std::string temp = path_.str() + ".XXXXXX";
  int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    // A directory the daemon may not write to: rewrite the file in place, as before.
    fd = ::open(path_.bytes(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) throw Exception("Cannot write " + path_);
    try {
      writeAll(fd, result, path_);
    } catch (const Exception&) {
      ::close(fd);
      throw;
    }
    if (::close(fd) != 0) throw Exception("Cannot write " + path_);
    return;
  }
  try {
    writeAll(fd, result, path_);
    // Both happen before the rename, so the accounts name never leads to a file with the wrong
    // mode or with data not yet flushed.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) throw Exception("Cannot write " + path_);
  } catch (const Exception&) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::close(fd) != 0 || ::rename(temp.c_str(), path_.bytes()) != 0) {
    ::unlink(temp.c_str());
    throw Exception("Cannot write " + path_);
  }
}

namespace {

int runTool(const char* prompt, const char* user, bool create) {
  try {
    std::printf(prompt, user);
    // The prompt ends without a line feed, so it could otherwise stay in the buffer while the tool
    // waits for input.
    std::fflush(stdout);
    String password = readPasswordLine();
    std::shared_ptr<Accounts> held = Accounts::current();
    Accounts& accounts = *held;
    String hash = Accounts::hashPassword(password);
    if (create) {
      accounts.add(user, hash, String());
    } else {
      accounts.changePassword(user, hash);
    }
  } catch (const Exception& e) {
    std::printf("%s\n", e.getMessage().bytes());
    return 1;
  }
  return 0;
}

}  // namespace

int runPasswordTool(const char* user) {
  return runTool("Enter new password for %s: ", user, false);
}

int runAccountTool(const char* user) { return runTool("Enter password for %s: ", user, true); }

}  // namespace vz
