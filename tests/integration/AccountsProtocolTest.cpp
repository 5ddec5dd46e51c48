// Accounts as users meet them: the two tools that edit the accounts file from standard input, and
// "login", "changePassword" and "newAccount" over TCP, with a recording mail program on PATH.

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

struct ToolRun {
  int status = -1;
  std::string out;
};

// Runs the daemon binary under name with one argument, input on its standard input and CONFIGDIR
// set, to its end.
ToolRun runTool(const std::string& name, const std::string& user, const std::string& input,
                const std::string& configDir) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    close(in[1]);
    close(out[0]);
    setenv("CONFIGDIR", configDir.c_str(), 1);
    std::string path = DaemonFixture::binDir() + "/" + name;
    execl(path.c_str(), name.c_str(), user.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(in[0]);
  close(out[1]);
  ssize_t ignored = write(in[1], input.data(), input.size());
  (void)ignored;
  close(in[1]);
  ToolRun run;
  char buffer[4096];
  ssize_t n;
  while ((n = read(out[0], buffer, sizeof buffer)) > 0) run.out.append(buffer, n);
  close(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

class Accounts : public ::testing::Test {
 protected:
  void SetUp() override {
    accounts_ = daemon_.configDir() + "/accounts";
    std::ofstream(accounts_) << "";
    mailDir_ = daemon_.root() + "/mailbin";
    fs::create_directories(mailDir_);
    setMailExit(0);
    daemon_.setEnv("PATH", mailDir_ + ":" + std::string(getenv("PATH")));
  }

  // A mail program that records its arguments (one a line) and its input, then exits with status.
  void setMailExit(int status) {
    std::string script = mailDir_ + "/mail";
    std::ofstream(script, std::ios::trunc) << "#!/bin/sh\n"
                                           << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                                           << daemon_.root() << "/mail.args'\n"
                                           << "cat > '" << daemon_.root() << "/mail.body'\n"
                                           << "exit " << status << "\n";
    chmod(script.c_str(), 0755);
  }
  std::string mailArgs() const { return readFile(daemon_.root() + "/mail.args"); }
  std::string mailBody() const { return readFile(daemon_.root() + "/mail.body"); }
  void forgetMail() {
    fs::remove(daemon_.root() + "/mail.args");
    fs::remove(daemon_.root() + "/mail.body");
  }

  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }
  LineClient client(int level = 3) {
    LineClient c = daemon_.connectClient();
    EXPECT_EQ(c.command("setProtocol " + std::to_string(level)), Lines{"OK "});
    return c;
  }

  DaemonFixture daemon_;
  std::string accounts_;
  std::string mailDir_;
};

TEST_F(Accounts, ToolsEditTheFileFromStandardInput) {
  ToolRun made = runTool("Zararirevo", "alice", "first pass\n", daemon_.configDir());
  EXPECT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(made.out, "Enter password for alice: ");
  std::string line = readFile(accounts_);
  ASSERT_EQ(line.rfind("alice:$", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.substr(line.size() - 2), ":\n");  // no e-mail address
  EXPECT_EQ(line.find("first pass"), std::string::npos);

  ToolRun again = runTool("Zararirevo", "alice", "other\n", daemon_.configDir());
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "Enter password for alice: ID already in use.\n");

  // A password longer than the old 18-character limit is taken whole.
  std::string longPassword = "a-rather-long-password-of-34-chars";
  ToolRun changed = runTool("Rodovuruz", "alice", longPassword + "\n", daemon_.configDir());
  EXPECT_EQ(changed.status, 0);
  EXPECT_EQ(changed.out, "Enter new password for alice: ");
  EXPECT_NE(readFile(accounts_), line);

  // The daemon accepts what the tools wrote.
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("login alice " + longPassword), Lines{"OK LOGIN completed"});
  EXPECT_EQ(c.command("login alice first\\_pass"), Lines{"ERR Invalid password."});
}

TEST_F(Accounts, ToolsFailWithoutTheAccountsFile) {
  fs::remove(accounts_);
  ToolRun missing = runTool("Zararirevo", "bob", "pw\n", daemon_.configDir());
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "Enter password for bob: Cannot open " + accounts_ + ".\n");
  EXPECT_FALSE(fs::exists(accounts_));
}

TEST_F(Accounts, LoginChecksPasswordsAndKeepsThemOutOfTheLog) {
  std::string des = std::string(crypt("oldpw", "Vz")).substr(2);
  std::ofstream(accounts_) << "olduser:" << des << ":old@example.org\n";
  runTool("Zararirevo", "new:user", "newpw\n", daemon_.configDir());
  daemon_.addConfig("anonymousUse = off");
  startDaemon();

  LineClient c = client();
  EXPECT_EQ(c.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(c.command("changePassword x"), Lines{"ERR Anonymous use is not permitted."});
  const struct {
    const char* line;
    const char* reply;
  } refused[] = {
      {"login olduser", "ERR error in command"},
      {"login olduser a b", "ERR error in command"},
      // An unknown name gets the answer of a wrong password: it tells no one who has an account.
      {"login nobody pw", "ERR Invalid password."},
      {"login olduser oldpX", "ERR Invalid password."},
      {"login new:user oldpw", "ERR Invalid password."},
  };
  for (const auto& r : refused) EXPECT_EQ(c.command(r.line), Lines{r.reply}) << r.line;
  EXPECT_EQ(c.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(c.command("LOGIN olduser oldpw"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});

  // The stored ":" became "_"; a typed ":" is refused, since an account reached under a name with
  // ":" would share the anonymous clients' key; the stored name logs in.
  LineClient d = client();
  EXPECT_EQ(d.command("login new:user newpw"), Lines{"ERR Invalid password."});
  EXPECT_EQ(d.command("login new_user newpw"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(d.command("changePassword n3wer"), Lines{"OK "});
  EXPECT_EQ(d.command("changePassword"), Lines{"ERR error in command"});
  LineClient e = client();
  EXPECT_EQ(e.command("login new_user newpw"), Lines{"ERR Invalid password."});
  EXPECT_EQ(e.command("login new_user n3wer"), Lines{"OK LOGIN completed"});

  // Level 2 clients are told they are in, and are not.
  LineClient old = client(2);
  EXPECT_EQ(old.command("login nobody whatever"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(old.command("noop"), Lines{"ERR Anonymous use is not permitted."});

  ASSERT_TRUE(daemon_.waitForOutput("changePassword xxxx"));
  std::string out = daemon_.output();
  for (const char* secret : {"oldpw", "newpw", "n3wer", "oldpX"}) {
    EXPECT_EQ(out.find(secret), std::string::npos) << secret;
  }
  EXPECT_NE(out.find("login olduser xxxx"), std::string::npos);
  EXPECT_EQ(readFile(accounts_).find("olduser:" + des + ":old@example.org\n"), 0u);
}

TEST_F(Accounts, ChangePasswordNeedsALogin) {
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("changePassword secret"), Lines{"ERR Not logged in."});
}

TEST_F(Accounts, NewAccountMailsAGeneratedPassword) {
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("newAccount bob bob@example.org"), Lines{"OK added"});
  EXPECT_EQ(mailArgs(), "-s\nQuillon Account\nbob@example.org\n");
  std::smatch match;
  std::string body = mailBody();
  ASSERT_TRUE(std::regex_match(body, match, std::regex("User: bob, Password: ([A-Z]{8})\n")))
      << body;
  std::string password = match[1];
  std::string line = readFile(accounts_);
  EXPECT_EQ(line.rfind("bob:$", 0), 0u);
  EXPECT_EQ(line.substr(line.size() - 17), ":bob@example.org\n");
  EXPECT_EQ(line.find(password), std::string::npos);
  EXPECT_EQ(c.command("newAccount bob other@example.org"), Lines{"ERR ID already in use."});
  EXPECT_EQ(c.command("login bob " + password), Lines{"OK LOGIN completed"});
  EXPECT_EQ(daemon_.output().find(password), std::string::npos);

  // Two accounts get two different passwords.
  EXPECT_EQ(c.command("newAccount carl carl@example.org"), Lines{"OK added"});
  EXPECT_NE(mailBody(), body);
}

TEST_F(Accounts, NewAccountRefusals) {
  startDaemon();
  LineClient c = client(4);
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"newAccount archive a@b", "ERR reserved user name"},
      {"newAccount connects a@b", "ERR reserved user name"},
      {"newAccount my.log.x a@b", "ERR reserved user name"},
      {"newAccount x.vlog a@b", "ERR reserved user name"},
      {"newAccount Archive a@b", "(mailed)"},
      {"newAccount a-b a@b", "ERR invalid user name"},
      {"newAccount a%3Ab a@b", "ERR invalid user name"},
      {"newAccount a/b a@b", "ERR invalid user name"},
      {"newAccount a%5Cb a@b", "ERR invalid user name"},
      {"newAccount a..b a@b", "ERR invalid user name"},
      {"newAccount a%0Ab a@b", "ERR invalid user name"},
      {"newAccount onlyone", "ERR error in command"},
      // Addresses the mail program never sees.
      {"newAccount dan -oQ/tmp/x", "ERR Sending an eMail to -oQ/tmp/x failed."},
      {"newAccount dan a%20b@c", "ERR Sending an eMail to a b@c failed."},
      {"newAccount dan a%09b@c", "ERR Sending an eMail to a\tb@c failed."},
      // The forms a mail program takes for a command to pipe the message to, a file or a folder
      // to append it to.
      {"newAccount dan |/tmp/x/run", "ERR Sending an eMail to |/tmp/x/run failed."},
      {"newAccount dan /tmp/x@y", "ERR Sending an eMail to /tmp/x@y failed."},
      {"newAccount dan a/b@c", "ERR Sending an eMail to a/b@c failed."},
      {"newAccount dan +inbox", "ERR Sending an eMail to +inbox failed."},
      {"newAccount dan a,b@c", "ERR Sending an eMail to a,b@c failed."},
      // A name that is taken is told so, whatever the address.
      {"newAccount Archive -oQ/tmp/x", "ERR ID already in use."},
      {"newAccount Archive a%20b@c", "ERR ID already in use."},
  };
  for (const auto& t : cases) {
    forgetMail();
    Lines reply = c.command(t.line);
    if (std::string(t.reply) == "(mailed)") {
      EXPECT_EQ(reply, Lines{"OK added"}) << t.line;
      continue;
    }
    EXPECT_EQ(reply, Lines{t.reply}) << t.line;
    EXPECT_FALSE(fs::exists(daemon_.root() + "/mail.args")) << t.line;
  }
  EXPECT_EQ(readFile(accounts_).find("dan"), std::string::npos);
  EXPECT_EQ(readFile(accounts_).rfind("Archive:", 0), 0u);

  // A mail that fails takes its account back.
  setMailExit(1);
  EXPECT_EQ(c.command("newAccount erin erin@example.org"),
            Lines{"ERR Sending an eMail to erin@example.org failed."});
  EXPECT_EQ(mailArgs(), "-s\nQuillon Account\nerin@example.org\n");
  EXPECT_EQ(readFile(accounts_).find("erin"), std::string::npos);
}

TEST_F(Accounts, ManagedAccountsRefuseNewAccounts) {
  daemon_.addConfig("managedAccounts = on");
  startDaemon();
  LineClient c = client();
  EXPECT_EQ(c.command("newAccount bob bob@example.org"),
            Lines{"ERR Ask the admin for an account!"});
  EXPECT_EQ(readFile(accounts_), "");
  EXPECT_FALSE(fs::exists(daemon_.root() + "/mail.args"));
}

TEST_F(Accounts, PamLoginGoesThroughTheHelper) {
  std::string gate = daemon_.root() + "/gate";
  std::ofstream(gate)
      << "#!/bin/sh\n"
      << "printf '%s\\n' \"$@\" > '" << daemon_.root() << "/gate.args'\n"
      << "printf '%s\\n' \"$CANCELDIR\" > '" << daemon_.root() << "/gate.cancel'\n"
      << "read user; read password\n"
      << "printf '%s\\n%s\\n' \"$user\" \"$password\" > '" << daemon_.root() << "/gate.input'\n"
      << "if [ \"$password\" = R1ghtPw ]; then echo \"$user authenticated\"; exit 0; fi\n"
      << "echo 'authentication failure'; exit 1\n";
  chmod(gate.c_str(), 0755);
  daemon_.addConfig("PAM = on");
  // The setting holds the program and its leading arguments, as for every outside program.
  daemon_.addConfig("rootGatePath = " + gate + "  --lead\tone");
  daemon_.addConfig("anonymousUse = off");
  startDaemon();
  LineClient c = client();
  const Lines& greeting = daemon_.greeting();
  EXPECT_NE(std::find(greeting.begin(), greeting.end(), "HINT managedAccounts"), greeting.end());
  EXPECT_EQ(c.command("login sam wrong"), Lines{"ERR Could not authenticate with PAM"});
  EXPECT_EQ(readFile(daemon_.root() + "/gate.args"), "--lead\none\n-pam\n");
  EXPECT_EQ(readFile(daemon_.root() + "/gate.input"), "sam\nwrong\n");
  // The gate runs with other rights: it is told where its cancel file would appear.
  EXPECT_EQ(readFile(daemon_.root() + "/gate.cancel"), daemon_.logDir() + "/cancel\n");
  EXPECT_EQ(c.command("noop"), Lines{"ERR Anonymous use is not permitted."});
  EXPECT_EQ(c.command("login sam R1ghtPw"), Lines{"OK LOGIN completed"});
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  EXPECT_EQ(daemon_.output().find("R1ghtPw"), std::string::npos);
}

std::string desHash(const char* password) { return std::string(crypt(password, "Vz")).substr(2); }

// Two accounts whose names agree in their first 63 characters once shared one session directory,
// so one wiped the other's upload. Each keeps its own now.
TEST_F(Accounts, SessionsOfLongAccountNamesStayApart) {
  const std::string stem(64, 'k');
  std::ofstream(accounts_) << stem << "a:" << desHash("pa") << ":\n"
                           << stem << "b:" << desHash("pb") << ":\n";
  startDaemon();
  for (const char* user : {"a", "b"}) {
    LineClient c = client();
    ASSERT_EQ(c.command("login " + stem + user + " p" + user), Lines{"OK LOGIN completed"});
    ASSERT_EQ(c.command("newSession disc"), Lines{"OK "});
    c.sendRaw(std::string("putFile ") + user + " 1 644 0\n" + user);
    ASSERT_EQ(c.readReply(), Lines{"OK file stored"});
    ASSERT_EQ(c.command("closeSession"), Lines{"OK "});
  }
  for (const char* user : {"a", "b"}) {
    LineClient c = client();
    ASSERT_EQ(c.command("login " + stem + user + " p" + user), Lines{"OK LOGIN completed"});
    Lines info = c.command("getSessionInfo disc");
    ASSERT_FALSE(info.empty());
    EXPECT_EQ(info.front(), "HINT files 1") << "the other account's upload is not here";
    EXPECT_EQ(c.command("listSessions"), (Lines{"HINT disc", "OK "}));
  }
  int directories = 0;
  for (const auto& entry : fs::directory_iterator(daemon_.spoolDir())) {
    if (entry.is_directory()) directories++;
  }
  EXPECT_EQ(directories, 2);
}

// An anonymous client is "unknown" until it describes itself; an account of that very name must
// not show it anything, and an account with "_" cannot be reached as the anonymous ":" key.
TEST_F(Accounts, AnonymousClientsAndAccountsNeverShareSessions) {
  std::ofstream(accounts_) << "unknown:" << desHash("pw") << ":\n"
                           << "_unknown:" << desHash("pw") << ":\n";
  startDaemon();
  LineClient account = client();
  ASSERT_EQ(account.command("login unknown pw"), Lines{"OK LOGIN completed"});
  ASSERT_EQ(account.command("newSession disc"), Lines{"OK "});
  account.sendRaw("putFile f 1 644 0\nx");
  ASSERT_EQ(account.readReply(), Lines{"OK file stored"});
  ASSERT_EQ(account.command("closeSession"), Lines{"OK "});

  LineClient anonymous = client();
  ASSERT_EQ(anonymous.command("newSession"), Lines{"OK "});
  anonymous.sendRaw("putFile g 1 644 0\ny");
  ASSERT_EQ(anonymous.readReply(), Lines{"OK file stored"});
  EXPECT_EQ(anonymous.command("getSessionInfo disc"),
            (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
  Lines listed = anonymous.command("listSessions");
  EXPECT_EQ(std::find(listed.begin(), listed.end(), "HINT disc"), listed.end());

  // The account behind "_unknown" typed as ":unknown" would have had the anonymous key.
  LineClient colon = client();
  EXPECT_EQ(colon.command("login :unknown pw"), Lines{"ERR Invalid password."});
  ASSERT_EQ(colon.command("login _unknown pw"), Lines{"OK LOGIN completed"});
  Lines own = colon.command("listSessions");
  EXPECT_EQ(own, Lines{"OK "});
}

// Guessing is slowed: each failure of a peer or a name waits twice as long as the one before, the
// connection ends after five, and an unknown name is answered like a wrong password.
TEST_F(Accounts, FailedLoginsAreSlowedAndAnsweredAlike) {
  using Clock = std::chrono::steady_clock;
  std::ofstream(accounts_) << "alice:" << desHash("right") << ":\n";
  daemon_.setEnv("VZ_TEST_LOGIN_DELAY_MS", "50");
  startDaemon();
  LineClient c = client();
  std::vector<long> waited;
  for (int i = 0; i < 5; i++) {
    auto start = Clock::now();
    Lines reply = c.command(i % 2 ? "login alice wrong" : "login nobody wrong");
    waited.push_back(static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()));
    EXPECT_EQ(reply, Lines{"ERR Invalid password."}) << i;
  }
  // Peer failures 1 to 5: 50, 100, 200, 400 and 800 ms at the least.
  for (int i = 0; i < 5; i++) EXPECT_GE(waited[i], 50L << i) << i;
  EXPECT_TRUE(c.waitForClose());
  EXPECT_TRUE(daemon_.waitForOutput("connection closed after 5 failed logins"));

  // While a connection waits out its failure, another one from the same address waits too, even
  // with the right password, so parallel connections gain nothing.
  LineClient first = client();
  LineClient second = client();
  auto start = Clock::now();
  first.send("login nobody wrong");  // the peer's sixth failure: 1600 ms, cut to 30 x 50 ms
  // Once the daemon counted it (its log line comes before the wait), the second login goes.
  auto counted = [&] {
    std::string out = daemon_.output();
    const std::string line = "failed (1 on this connection)";
    size_t first = out.find(line);
    return first != std::string::npos && out.find(line, first + 1) != std::string::npos;
  };
  while (!counted() && Clock::now() - start < std::chrono::seconds(60)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(counted());
  EXPECT_EQ(second.command("login alice right"), Lines{"OK LOGIN completed"});
  // The failure was counted after start, and the second login may not be checked before 1500 ms
  // after it.
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(1500));
  EXPECT_EQ(first.readReply(), Lines{"ERR Invalid password."});
}

// For an account the tool made, an unknown name is answered like a wrong password, the other
// account's password included, on fresh connections as on one that failed before. (The hash work
// of the two, which must be the same too, is counted by the accounts file's own tests.)
TEST_F(Accounts, UnknownNameIsAnsweredLikeAWrongPassword) {
  ASSERT_EQ(runTool("Zararirevo", "alice", "right\n", daemon_.configDir()).status, 0);
  daemon_.setEnv("VZ_TEST_LOGIN_DELAY_MS", "0");
  startDaemon();
  const Lines refused{"ERR Invalid password."};
  LineClient again = client();
  for (const char* line :
       {"login alice wrong", "login nobody wrong", "login nobody right", "login alic right"}) {
    EXPECT_EQ(client().command(line), refused) << line;
    EXPECT_EQ(again.command(line), refused) << line;
  }
  EXPECT_EQ(again.command("login alice right"), Lines{"OK LOGIN completed"});
}

TEST_F(Accounts, NewAccountsFromOneAddressAreLimited) {
  startDaemon();
  LineClient c = client();
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(c.command("newAccount user" + std::to_string(i) + " u@example.org"),
              Lines{"OK added"})
        << i;
  }
  forgetMail();
  EXPECT_EQ(c.command("newAccount user5 u@example.org"),
            Lines{"ERR Too many new accounts from this address; try again later."});
  EXPECT_EQ(mailArgs(), "");
  EXPECT_EQ(readFile(accounts_).find("user5:"), std::string::npos);
}

// After a crash the next run numbers its connections from 0 again: the anonymous session an
// earlier client left must be gone before a new anonymous client of the same number comes, while
// an account's session stays.
TEST_F(Accounts, AnonymousSessionsOfAnEarlierRunAreRemovedAtStart) {
  std::ofstream(accounts_) << "alice:" << desHash("pw") << ":\n";
  startDaemon();
  {
    LineClient anonymous = client();
    ASSERT_EQ(anonymous.command("openSession"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
    anonymous.sendRaw("putFile secret 6 644 0\nsecret");
    ASSERT_EQ(anonymous.readReply(), Lines{"OK file stored"});
    LineClient account = client();
    ASSERT_EQ(account.command("login alice pw"), Lines{"OK LOGIN completed"});
    ASSERT_EQ(account.command("newSession kept"), Lines{"OK "});
    account.sendRaw("putFile f 1 644 0\nx");
    ASSERT_EQ(account.readReply(), Lines{"OK file stored"});
    ASSERT_EQ(daemon_.stop(SIGKILL), 128 + SIGKILL);
  }
  bool leftover = false;
  for (const auto& entry : fs::directory_iterator(daemon_.spoolDir())) {
    if (entry.path().filename().string().rfind(":", 0) == 0) leftover = true;
  }
  ASSERT_TRUE(leftover) << "the killed run left no anonymous session to clean up";

  startDaemon();
  EXPECT_TRUE(daemon_.waitForOutput("1 anonymous sessions of an earlier run removed"));
  LineClient next = client();
  EXPECT_EQ(next.command("openSession"), (Lines{"HINT files 0", "HINT tracks 0", "OK "}));
  for (const auto& entry : fs::recursive_directory_iterator(daemon_.spoolDir())) {
    EXPECT_NE(entry.path().filename(), "secret") << entry.path();
  }
  LineClient account = client();
  ASSERT_EQ(account.command("login alice pw"), Lines{"OK LOGIN completed"});
  Lines info = account.command("getSessionInfo kept");
  ASSERT_FALSE(info.empty());
  EXPECT_EQ(info.front(), "HINT files 1");
}

}  // namespace
}  // namespace vz::test
