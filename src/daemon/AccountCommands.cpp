// The commands of accounts and identity: "login", "changePassword", "newAccount", and the client
// description of "system" and "user".
//
// Passwords arrive in clear inside the protocol. They are checked against the stored hash and
// never kept, logged or sent; the connection remembers only the stored hash as its login mark.
// The password mail of a new account goes through the system's mail program with the address as
// one argument, and only an address that cannot be taken for an option or split by a shell is
// handed to it.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "config/Config.h"
#include "config/Password.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Mail.h"
#include "core/Process.h"
#include "daemon/Accounts.h"
#include "daemon/CommandLine.h"
#include "daemon/LoginGuard.h"
#include "daemon/NameCoding.h"
#include "daemon/Server.h"

namespace vz {

namespace {

constexpr const char* kReservedUserNames[] = {"CDinfos",  "archive",  "bin", "config",
                                              "connects", "lineStr",  "log", "projects",
                                              "root",     "sessions", "vlog"};

bool isReservedUserName(const String& user) {
  for (const char* name : kReservedUserNames) {
    if (user == name) return true;
  }
  return user.indexOf(".log") >= 0 || user.indexOf(".vlog") >= 0;
}

bool isInvalidUserName(const String& user) {
  for (const char* part : {"-", ":", "/", "\\", ".."}) {
    if (user.indexOf(part) >= 0) return true;
  }
  // Control bytes would end the account line or a log line early.
  for (unsigned char c : user.str()) {
    if (c < 32 || c == 127) return true;
  }
  return false;
}

// True when the mail program took the message and ended with status 0.
bool mailPassword(const String& address, const String& user, const String& password) {
  return sendMail(address, "Quillon Account", "User: " + user + ", Password: " + password + "\n");
}

// The system's password check through the privileged helper, which answers with a line holding
// "authenticated" and status 0 when the password is right.
void checkWithPam(const String& gatePath, const String& user, const String& password) {
  Log::instance().debug("ZIZ4Iradiraze", "<" + user + ">");
  std::unique_ptr<Process> gate = Process::fromCommandLine(gatePath);
  Process& helper = *gate;
  helper.addArg(String("-pam"));
  helper.passCancelDir();
  bool authenticated = false;
  try {
    helper.start();
    writeAllToChild(helper, user + "\n" + password + "\n");
    helper.closeStdin();
    while (const char* line = helper.readLine(30)) {
      log(3, String(line));
      if (String(line).indexOf("authenticated") >= 0) authenticated = true;
    }
  } catch (const Exception& e) {
    authenticated = false;
    // A check that hangs is ended, through the cancel file when the signal cannot reach it.
    if (e.is(ErrorKind::Timeout)) helper.cancel();
  }
  if (helper.getResult() != 0 || !authenticated) {
    throw Exception("Could not authenticate with PAM");
  }
}

bool isAuthenticationFailure(const Exception& e) {
  const String& m = e.getMessage();
  return m == "Unknown user." || m == "Invalid password." || m == "Could not authenticate with PAM";
}

}  // namespace

void Server::requireLogin() const {
  if (!isLoggedIn()) throw Exception("Not logged in.");
}

void Server::commandLogin(const CommandLine& command) {
  if (options_.protocolLevel <= 2) {
    ok("LOGIN completed");
    return;
  }
  const String& user = command.arg(1);
  const String& password = command.arg(2);
  LoginGuard& guard = LoginGuard::instance();
  std::this_thread::sleep_for(guard.waitBeforeLogin(peerName_, user));
  bool pam = settings().getActiveBoolean("PAM");
  String hash;
  bool authenticated = false;
  try {
    if (user.indexOf(":") >= 0) {
      // No account name holds a ":" (it would meet the anonymous keys); the check still costs
      // what a real one costs.
      Accounts::verifyPassword(password, Accounts::hashPassword(password));
    } else if (pam) {
      checkWithPam(settings().getActiveValue(item::kRootGatePath), user, password);
      hash = Accounts::hashPassword(password);
      authenticated = true;
    } else {
      hash = Accounts::current()->checkPassword(user, password);
      authenticated = true;
    }
  } catch (const Exception& e) {
    if (!isAuthenticationFailure(e)) throw;
  }
  if (!authenticated) {
    failedLogins_++;
    std::chrono::milliseconds delay = guard.failed(peerName_, user);
    log(2, String::seed + "login of <" + user + "> from " + peerName_ + " failed (" +
               failedLogins_ + " on this connection)");
    std::this_thread::sleep_for(delay);
    if (failedLogins_ >= kMaxFailedLogins) {
      log(2, String::seed + "connection closed after " + failedLogins_ + " failed logins");
      quit_ = true;
    }
    // One answer for an unknown name and a wrong password, so that it tells nobody which names
    // have accounts.
    throw Exception(pam ? "Could not authenticate with PAM" : "Invalid password.");
  }
  guard.succeeded(peerName_, user);
  // The account's own name, as the accounts file keeps it, names its sessions and projects.
  userName_ = Accounts::field(user);
  passwordHash_ = hash;
  ok("LOGIN completed");
}

void Server::commandChangePassword(const CommandLine& command) {
  requireLogin();
  String hash = Accounts::hashPassword(command.arg(1));
  Accounts::current()->changePassword(userName_, hash);
  passwordHash_ = hash;
  ok(String());
}

void Server::commandNewAccount(const CommandLine& command) {
  if (settings().getActiveBoolean("managedAccounts")) {
    err("Ask the admin for an account!");
    return;
  }
  const String& user = command.arg(1);
  const String& address = command.arg(2);
  if (isReservedUserName(user)) throw Exception("reserved user name");
  if (isInvalidUserName(user)) throw Exception("invalid user name");
  String failure = "Sending an eMail to " + address + " failed.";
  // The same accounts object adds the line and takes it back when the mail fails.
  std::shared_ptr<Accounts> accounts = Accounts::current();
  if (!isMailableAddress(address)) {
    // Answered as a mail that failed, without writing anything first; a name that is taken is
    // told so all the same, as it would be before any mail.
    if (accounts->contains(user)) throw Exception("ID already in use.");
    log(3, "newAccount: refused the address of " + user);
    err(failure);
    return;
  }
  // Each account sends a mail: one address may not make them without end.
  if (!LoginGuard::instance().mayCreateAccount(peerName_)) {
    log(2, "newAccount: too many new accounts from " + peerName_);
    throw Exception("Too many new accounts from this address; try again later.");
  }
  String password = password::randomLetters(8);
  accounts->add(user, Accounts::hashPassword(password), address);
  bool sent = false;
  try {
    sent = mailPassword(address, user, password);
  } catch (const Exception& e) {
    log(1, "newAccount: " + e.getMessage());
  }
  if (sent) {
    ok("added");
    return;
  }
  accounts->remove(user);
  err(failure);
}

void Server::commandSystem(const CommandLine& command) {
  if (command.argCount() >= 1) systemName_ = command.arg(1);
  if (command.argCount() >= 2) systemVersion_ = command.arg(2);
  ok(String());
}

void Server::commandUser(const CommandLine& command) {
  if (command.argCount() >= 1 && !(command.arg(1) == "noID")) clientUserId_ = command.arg(1);
  if (command.argCount() >= 2) clientUserName_ = command.arg(2);
  if (userName_ == "unknown") {
    String identity = clientUserId_ == "unknown"
                          ? systemName_ + "-" + clientUserName_
                          : systemName_ + "-" + clientUserId_ + "-" + clientUserName_;
    // The identity names the spool sessions, projects and logs of this client.
    userName_ = safePathComponent(identity);
  }
  ok(String());
}

}  // namespace vz
