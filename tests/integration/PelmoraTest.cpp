// The command-line client against the real daemon on the drive simulator: what a user sees
// (standard output, standard error, exit status), what arrives in the spool, how the client
// treats the server's certificate, and how it behaves when the server or the local files let it
// down.

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "support/DaemonFixture.h"
#include "support/ImageByHand.h"
#include "support/ProgramRunner.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

std::string pelmora() { return DaemonFixture::binDir() + "/pelmora"; }

// Fixture shared by the tests below. GoogleTest builds a fresh object for each one, so each gets
// its own daemon, root directory and home. SetUp only writes files; a test first adds its own
// configuration or environment, then calls startDaemon(), then runs the client through run() with
// the variables from env() or alice().
class Pelmora : public ::testing::Test {
 protected:
  void SetUp() override {
    // crypt() puts the two-character salt in front of the hash; substr(2) cuts it off, so the
    // accounts file holds only the hash between the name and the mail address. The temporary
    // stream closes at the end of the statement, so the entry is complete on disk before a daemon
    // starts.
    std::ofstream(daemon_.configDir() + "/accounts")
        << "alice:" << std::string(crypt("wonder", "Vz")).substr(2) << ":alice@example.org\n";
    home_ = daemon_.root() + "/home";
    fs::create_directories(home_);
  }
  // Not part of SetUp, because settings such as addConfig() and setEnv() are made before the
  // start. It returns void because ASSERT_TRUE leaves the function it stands in with a plain
  // return.
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }

  // Builds the client's variables anew on each call, with the daemon's current port. Entries in
  // extra are assigned last and so replace the defaults: passing PELMORA_PORT points the client
  // elsewhere while HOME and the host stay.
  Env env(const Env& extra = {}) const {
    Env e{{"HOME", home_},
          {"PELMORA_HOST", "127.0.0.1"},
          {"PELMORA_PORT", std::to_string(daemon_.port())}};
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  Env alice() const { return env({{"PELMORA_USER", "alice"}, {"PELMORA_PASSWORD", "wonder"}}); }
  Finished run(const std::vector<std::string>& args, const Env& e) const {
    return runToEnd(pelmora(), args, e);
  }
  // Lies under the HOME that env() hands to the client, so remembered certificates last across the
  // runs of one test but do not reach the next test or the developer's own home.
  std::string knownServers() const { return home_ + "/.config/pelmora/known_servers"; }

  DaemonFixture daemon_;
  std::string home_;
};

TEST_F(Pelmora, InfoShowsTheGreeting) {
  startDaemon();
  Finished f = run({"info"}, env());
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("server: Vedizodez Pro 2.6.94b\n"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("feature: maxSpeed "), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("connection: clear"), std::string::npos) << f.out;

  // --json: one object per line, the greeting's lines as events.
  Finished j = run({"--json", "info"}, env());
  EXPECT_EQ(j.status, 0) << j.err;
  std::istringstream lines(j.out);
  int events = 0;
  for (std::string line; std::getline(lines, line); events++) {
    // rfind() with start position 0 can match only at the very beginning, which makes it a "starts
    // with" test; the same idiom returns in later tests.
    EXPECT_EQ(line.rfind("{\"event\":", 0), 0u) << line;
    EXPECT_EQ(line.back(), '}') << line;
  }
  EXPECT_GT(events, 2);
  EXPECT_NE(j.out.find("{\"event\":\"info\",\"writer\":0,\"text\":\"Vedizodez Pro 2.6.94b\"}"),
            std::string::npos)
      << j.out;
}

TEST_F(Pelmora, ExitStatuses) {
  startDaemon();
  // Same settings as a normal run except for a port taken from freePort(), where no server
  // listens, so the connection is refused.
  Env closed = env({{"PELMORA_PORT", std::to_string(DaemonFixture::freePort())}});
  // The rows fix what each exit status means: 1 when the server turns a request down, as with a
  // wrong password; 2 for a mistake in the arguments or settings, such as a missing user; 3 when
  // no connection can be made, as with a closed port or an unknown host. Two rows also pin down
  // option placement: --port belongs before the command, --copies after it.
  const struct {
    std::vector<std::string> args;
    Env env;
    int status;
    const char* err;
  } cases[] = {
      {{"info"}, env(), 0, ""},
      {{"frobnicate"}, env(), 2, "unknown command frobnicate"},
      {{}, env(), 2, "no command given"},
      {{"--port", "x", "info"}, env(), 2, "--port must be a number"},
      {{"burn"}, env(), 2, "usage: pelmora burn"},
      {{"blank", "--all", "--fast"}, env(), 2, "choose one of"},
      {{"burn", "--speed"}, env(), 2, "--speed needs a value"},
      {{"--quiet", "info"}, env(), 2, "unknown option --quiet; pelmora --help lists the options"},
      {{"burn", "--port", "1", "x"},
       env(),
       2,
       "--port is an option of pelmora itself: put it before"},
      {{"--copies", "2", "burn", "x"},
       env(),
       2,
       "--copies is an option of a command: put it after"},
      {{"info"}, closed, 3, "Connection refused (no server listens there: is it running, and on"},
      {{"projects"}, env(), 2, "projects needs --user (or PELMORA_USER)"},
      {{"info"}, env({{"PELMORA_HOST", "no-such-host.invalid"}}), 3, "unknown host"},
      {{"sessions"},
       env({{"PELMORA_USER", "alice"}, {"PELMORA_PASSWORD", "wrong"}}),
       1,
       "pelmora: server: Invalid password.\n"},
      {{"sessions"}, env({{"PELMORA_USER", "alice"}}), 2, "no password: set PELMORA_PASSWORD"},
  };
  for (const auto& c : cases) {
    Finished f = run(c.args, c.env);
    std::string what = c.args.empty() ? "(none)" : c.args[0];
    EXPECT_EQ(f.status, c.status) << what << ": " << f.err;
    EXPECT_NE(f.err.find(c.err), std::string::npos) << what << ": " << f.err;
  }
}

TEST_F(Pelmora, ConfigurationFileEnvironmentAndOptions) {
  startDaemon();
  fs::create_directories(home_ + "/.config/pelmora");
  // The file names a port nothing listens on; the environment's port wins over it, and an
  // option over the environment.
  std::ofstream(home_ + "/.config/pelmora/config")
      << "# mine\nhost = 127.0.0.1\nport = " << DaemonFixture::freePort() << "\n";
  // No PELMORA_ variables here, so host and port can come only from the configuration file.
  Env fileOnly{{"HOME", home_}};
  // Status 3 is the proof that the file was read: its port has no listener. The next two runs
  // succeed only because a stronger source overrides a dead port, first the environment over the
  // file, then --port over the environment.
  EXPECT_EQ(run({"info"}, fileOnly).status, 3);
  EXPECT_EQ(run({"info"}, env()).status, 0);
  Env wrongPort = env({{"PELMORA_PORT", std::to_string(DaemonFixture::freePort())}});
  EXPECT_EQ(run({"--port", std::to_string(daemon_.port()), "info"}, wrongPort).status, 0);

  std::ofstream(home_ + "/.config/pelmora/config") << "colour = blue\n";
  Finished bad = run({"info"}, fileOnly);
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("config:1: unknown setting colour"), std::string::npos) << bad.err;
}

TEST_F(Pelmora, SessionsProjectsAndAccounts) {
  // A mail program that keeps what it was given, so the new account's password can be read.
  std::string mailDir = daemon_.root() + "/mailbin";
  fs::create_directories(mailDir);
  std::ofstream(mailDir + "/mail") << "#!/bin/sh\ncat > '" << daemon_.root() << "/mail.body'\n";
  fs::permissions(mailDir + "/mail", fs::perms::owner_all);
  // Has to come before the start, since the daemon gets its environment then. With mailDir first
  // in PATH, a lookup of "mail" finds the script above; the old PATH is kept behind it for the
  // script's own cat and everything else.
  daemon_.setEnv("PATH", mailDir + ":" + std::string(getenv("PATH")));
  startDaemon();

  // Talks to the daemon directly, without the client, to create the session that "pelmora
  // sessions" must then list. The project below is likewise put straight into alice's directory,
  // with a space in its name.
  LineClient c = daemon_.connectClient();
  c.command("setProtocol 3");
  EXPECT_EQ(lastLine(c.command("login alice wonder")), "OK LOGIN completed");
  EXPECT_EQ(lastLine(c.command("newSession holiday")), "OK ");
  c.command("closeSession");
  fs::create_directories(daemon_.projectsDir() + "/alice");
  std::ofstream(daemon_.projectsDir() + "/alice/my project") << "add x\n";

  Finished sessions = run({"sessions"}, alice());
  EXPECT_EQ(sessions.status, 0) << sessions.err;
  EXPECT_NE(sessions.out.find("holiday\n"), std::string::npos) << sessions.out << sessions.err;
  Finished projects = run({"projects"}, alice());
  EXPECT_EQ(projects.status, 0) << projects.err;
  EXPECT_EQ(projects.out.rfind("my project ", 0), 0u) << projects.out;

  // Uses env() without user or password: creating an account needs no login. The second identical
  // request reaches the server and is turned down there, hence status 1 rather than 2.
  Finished made = run({"account", "new", "bob", "bob@example.org"}, env());
  EXPECT_EQ(made.status, 0) << made.err;
  std::string mail = readFile(daemon_.root() + "/mail.body");
  size_t at = mail.find("Password: ");
  ASSERT_NE(at, std::string::npos) << mail;
  // "Password: " is 10 characters long, so the password starts at at + 10; the next 8 characters
  // are taken. The ASSERT above matters because npos + 10 would wrap round to a small, wrong
  // offset.
  std::string password = mail.substr(at + 10, 8);
  Finished again = run({"account", "new", "bob", "bob@example.org"}, env());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("ID already in use."), std::string::npos) << again.err;

  Env bob = env({{"PELMORA_USER", "bob"},
                 {"PELMORA_PASSWORD", password},
                 {"PELMORA_NEW_PASSWORD", "new secret"}});
  Finished changed = run({"account", "passwd"}, bob);
  EXPECT_EQ(changed.status, 0) << changed.err;
  // From here bob logs in with the new password; the sessions run that follows is what shows that
  // the change took effect on the server.
  bob["PELMORA_PASSWORD"] = "new secret";
  EXPECT_EQ(run({"sessions"}, bob).status, 0);
  EXPECT_EQ(run({"account", "new", "x", "-oops"}, env()).status, 2);
}

TEST_F(Pelmora, TlsRemembersTheFirstCertificateAndRefusesAChangedOne) {
  startDaemon();
  Finished first = run({"--tls", "info"}, env());
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("first contact with 127.0.0.1:" + std::to_string(daemon_.port())),
            std::string::npos)
      << first.err;
  EXPECT_NE(first.out.find("connection: TLS (SSL: internal)"), std::string::npos) << first.out;
  // The status page, where the writers come from, is served only in clear: not fetched here.
  EXPECT_NE(first.out.find("writers: not shown over TLS"), std::string::npos) << first.out;
  std::string remembered = readFile(knownServers());
  EXPECT_EQ(remembered.rfind("127.0.0.1:" + std::to_string(daemon_.port()) + " SHA256:", 0), 0u)
      << remembered;
  struct stat st {};
  // Fatal on failure, because the mode check below would otherwise read a zeroed structure. The
  // mask 0777 drops the file type bits, leaving 0600: readable and writable by the owner alone.
  ASSERT_EQ(stat(knownServers().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  Finished second = run({"--tls", "info"}, env());
  EXPECT_EQ(second.status, 0) << second.err;
  // Silence is the point: a certificate that matches the remembered one brings no "first contact"
  // notice.
  EXPECT_EQ(second.err, "");

  // A new certificate on the same host and port is refused until the user says otherwise.
  daemon_.stop();
  // With the certificate file gone, the restarted daemon presents a different one. It must be
  // stopped first and started again afterwards for that to happen.
  fs::remove(daemon_.configDir() + "/internal-cert.pem");
  startDaemon();
  Finished changed = run({"--tls", "info"}, env());
  EXPECT_EQ(changed.status, 3) << changed.err;
  EXPECT_NE(changed.err.find("has changed"), std::string::npos) << changed.err;
  // A refusal must leave the remembered fingerprint alone; otherwise the next run would accept the
  // new certificate without being told to. Only the run with --accept-changed-certificate replaces
  // it, after which a plain --tls run works again.
  EXPECT_EQ(readFile(knownServers()), remembered);
  Finished accepted = run({"--tls", "--accept-changed-certificate", "info"}, env());
  EXPECT_EQ(accepted.status, 0) << accepted.err;
  EXPECT_NE(readFile(knownServers()), remembered);
  EXPECT_EQ(run({"--tls", "info"}, env()).status, 0);
}

TEST_F(Pelmora, TlsCertificateOfAKnownAuthorityNeedsNoFingerprint) {
  // An authority of the test's own, and the server's certificate for "localhost" signed by it.
  std::string dir = daemon_.root() + "/ca";
  fs::create_directories(dir);
  // Runs openssl to its end and returns the exit status. The calls build on each other: the
  // authority's key and certificate, then the server's key and request, then the certificate
  // signed from that request.
  auto openssl = [&](const std::vector<std::string>& args) {
    return runToEnd("/usr/bin/openssl", args, {}).status;
  };
  ASSERT_EQ(openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                     "/CN=Test Authority", "-keyout", dir + "/ca.key", "-out", dir + "/ca.pem"}),
            0);
  ASSERT_EQ(openssl({"req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=localhost", "-keyout",
                     dir + "/server.key", "-out", dir + "/server.csr"}),
            0);
  // "openssl x509 -req" takes the extensions of the signed certificate from this file, so the host
  // name goes in here as a subjectAltName.
  std::ofstream(dir + "/ext") << "subjectAltName = DNS:localhost\n";
  ASSERT_EQ(openssl({"x509", "-req", "-in", dir + "/server.csr", "-CA", dir + "/ca.pem", "-CAkey",
                     dir + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", dir + "/ext",
                     "-out", dir + "/server.pem"}),
            0);
  // Certificate and private key go into one file, in that order, before the daemon starts.
  std::ofstream(daemon_.configDir() + "/ssl.pem")
      << readFile(dir + "/server.pem") << readFile(dir + "/server.key");
  startDaemon();

  Env trusted = env({{"PELMORA_HOST", "localhost"}, {"SSL_CERT_FILE", dir + "/ca.pem"}});
  Finished f = run({"--tls", "info"}, trusted);
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("connection: TLS (SSL: JRE)"), std::string::npos) << f.out;
  EXPECT_EQ(f.err, "");
  // A certificate vouched for by an authority is not remembered at all; the file appears only
  // after the run below, which lacks SSL_CERT_FILE.
  EXPECT_FALSE(fs::exists(knownServers()));

  // The same certificate without the authority is held to its fingerprint like a self-signed one.
  Finished unknown = run({"--tls", "info"}, env({{"PELMORA_HOST", "localhost"}}));
  EXPECT_EQ(unknown.status, 0) << unknown.err;
  EXPECT_NE(unknown.err.find("first contact with localhost:"), std::string::npos) << unknown.err;
  EXPECT_TRUE(fs::exists(knownServers()));
}

TEST_F(Pelmora, TlsThatTheServerDoesNotOfferIsNoClearFallback) {
  daemon_.addConfig("SSL = off");
  startDaemon();
  Finished f = run({"--tls", "--user", "alice", "sessions"}, alice());
  EXPECT_EQ(f.status, 3);
  EXPECT_NE(f.err.find("does not offer TLS"), std::string::npos) << f.err;
  // The exit status alone would not show whether the client had first tried in clear. The server's
  // log is searched as well: no login of alice may appear there.
  EXPECT_EQ(readFile(daemon_.logDir() + "/Vedizodez.log").find("login alice"), std::string::npos);
}

// Writes a file with the given mode and modification time.
void makeFile(const std::string& path, const std::string& content, mode_t mode, time_t mtime) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
  chmod(path.c_str(), mode);
  struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, 0);
}

TEST_F(Pelmora, UploadKeepsContentModesTimesAndOddNames) {
  startDaemon();
  std::string tree = daemon_.root() + "/tree";
  std::string big(5 * 1048576 + 123, '\0');
  // The first term repeats every 256 bytes; the second adds one per 4096-byte block, so
  // neighbouring blocks differ: byte 0 is 0, byte 4096 is 1. A block that is lost or swapped with
  // its neighbour therefore shows. The size, 5243003 bytes, is deliberately no multiple of a
  // block.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + i / 4096);
  makeFile(tree + "/docs/big.bin", big, 0640, 1200000000);
  makeFile(tree + "/docs/empty", "", 0600, 1000000000);
  makeFile(tree + "/run.sh", "#!/bin/sh\n", 0755, 1100000000);
  // The byte E9 followed by a space is not valid UTF-8, and "%20" is literally part of the name.
  // Both must arrive unchanged, neither converted nor decoded to a space.
  makeFile(tree + "/caf\xE9 %20", "latin", 0644, 1000000000);
  fs::create_symlink("run.sh", tree + "/link");

  // With the trailing slash the contents of the tree land directly in track001. The symbolic link
  // is left out with a message, yet the exit status stays 0.
  Finished f = run({"upload", "--session", "trip", tree + "/"}, alice());
  EXPECT_EQ(f.status, 0) << f.err;
  EXPECT_NE(f.out.find("uploaded into session trip"), std::string::npos) << f.out;
  EXPECT_NE(f.err.find("link is a symbolic link; left out"), std::string::npos) << f.err;
  std::string stored = daemon_.spoolDir() + "/alice-trip/track001";
  EXPECT_EQ(readFile(stored + "/docs/big.bin"), big);
  const struct {
    const char* name;
    mode_t mode;
    time_t mtime;
  } files[] = {{"docs/big.bin", 0640, 1200000000},
               {"docs/empty", 0600, 1000000000},
               {"run.sh", 0755, 1100000000},
               {"caf\xE9 %20", 0644, 1000000000}};
  for (const auto& file : files) {
    // lstat() does not follow links, so a link in the spool could not pass for the stored file.
    // The mask 07777 includes the set-user-ID, set-group-ID and sticky bits, which must not appear
    // either.
    struct stat st {};
    ASSERT_EQ(lstat((stored + "/" + file.name).c_str(), &st), 0) << file.name;
    EXPECT_EQ(st.st_mode & 07777, file.mode) << file.name;
    EXPECT_EQ(st.st_mtime, file.mtime) << file.name;
  }
  EXPECT_EQ(readFile(stored + "/caf\xE9 %20"), "latin");
  EXPECT_FALSE(fs::exists(stored + "/link"));

  // Without the trailing slash the tree keeps its own name.
  Finished named = run({"upload", "--session", "named", tree + "/docs"}, alice());
  EXPECT_EQ(named.status, 0) << named.err;
  EXPECT_EQ(readFile(daemon_.spoolDir() + "/alice-named/track001/docs/big.bin"), big);
}

TEST_F(Pelmora, ImageEqualsMkisofsRunByHand) {
  // Keeps the session's files in the spool after the image is made; mkisofs is run on them again
  // further down.
  daemon_.addConfig("removeSessions = off");
  startDaemon();
  std::string tree = daemon_.root() + "/tree";
  std::string data(300000, '\0');
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>(i * 13 + i / 977);
  makeFile(tree + "/docs/data.bin", data, 0600, 1600000000);
  makeFile(tree + "/readme.txt", "hello\n", 0644, 1600000000);
  std::string iso = daemon_.root() + "/out.iso";
  // Without Rock Ridge the image does not record access times, which running mkisofs changes.
  Finished f = run(
      {"image", "--session", "img", "--no-rock-ridge", "--volid", "MINE", tree + "/", "-o", iso},
      alice());
  ASSERT_EQ(f.status, 0) << f.err;
  // The partial file must be gone once the image is complete under its final name.
  EXPECT_FALSE(fs::exists(iso + ".part"));

  std::vector<std::string> args = loggedMkisofsArguments(daemon_.output());
  ASSERT_GT(args.size(), 3u) << daemon_.output();
  std::string byHand = daemon_.root() + "/by-hand.iso";
  // Inserts the output option before the last argument, which stays last; everything else is
  // exactly what the daemon logged.
  args.insert(args.end() - 1, {"-o", byHand});
  ASSERT_EQ(runIn(daemon_.spoolDir() + "/alice-img/track001", args), 0);
  std::string mine = readFile(iso), theirs = readFile(byHand);
  // Fatal, because the loop cuts both images at the same offsets and takes its bounds from the
  // first one alone.
  ASSERT_EQ(mine.size(), theirs.size());
  ASSERT_EQ(mine.size() % kIsoSector, 0u);
  std::vector<size_t> different;
  for (size_t n = 0; n < mine.size() / kIsoSector; n++) {
    // The two images are made at different moments, so both sectors go through withoutDates()
    // before the comparison. Sectors count from 1 there, hence n + 1: the first pass, n = 0,
    // compares sector 1. Differing numbers are collected so that a failure lists them all.
    if (withoutDates(static_cast<long>(n + 1), mine.substr(n * kIsoSector, kIsoSector)) !=
        withoutDates(static_cast<long>(n + 1), theirs.substr(n * kIsoSector, kIsoSector))) {
      different.push_back(n + 1);
    }
  }
  EXPECT_EQ(different, std::vector<size_t>{});
  EXPECT_NE(mine.find("MINE"), std::string::npos);
  EXPECT_NE(mine.find(data), std::string::npos);
}

TEST_F(Pelmora, PathsThatCannotBeReadStopBeforeAnythingIsSent) {
  startDaemon();
  std::string tree = daemon_.root() + "/tree";
  makeFile(tree + "/a", "a", 0644, 0);
  // One good path and one missing path together: the absent spool directory shows that not even
  // the good one was sent. Each attempt in this test uses its own session name, so the checks
  // cannot affect each other.
  Finished missing = run({"upload", "--session", "s1", tree, daemon_.root() + "/nothing"}, alice());
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("cannot read " + daemon_.root() + "/nothing: No such file"),
            std::string::npos)
      << missing.err;
  EXPECT_FALSE(fs::exists(daemon_.spoolDir() + "/alice-s1"));

  // The server takes no control characters in names; the client says so before it starts.
  makeFile(tree + "/line\nbreak", "n", 0644, 0);
  Finished odd = run({"upload", "--session", "s3", tree}, alice());
  EXPECT_EQ(odd.status, 2);
  EXPECT_NE(odd.err.find("break: the name holds a control character"), std::string::npos)
      << odd.err;
  EXPECT_FALSE(fs::exists(daemon_.spoolDir() + "/alice-s3"));
  // Left in place, this name would make the next upload fail for the wrong reason.
  fs::remove(tree + "/line\nbreak");

  // Mode 0000 does not stop root, so the last case cannot be provoked there. The skip returns from
  // the test at this point, after the earlier checks have already run.
  if (geteuid() == 0) GTEST_SKIP() << "root reads files whatever their mode";
  makeFile(tree + "/secret", "x", 0000, 0);
  Finished unreadable = run({"upload", "--session", "s2", tree}, alice());
  EXPECT_EQ(unreadable.status, 2);
  EXPECT_NE(unreadable.err.find("secret: Permission denied"), std::string::npos) << unreadable.err;
  EXPECT_FALSE(fs::exists(daemon_.spoolDir() + "/alice-s2"));
}

}  // namespace
}  // namespace vz::test
