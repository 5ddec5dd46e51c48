// pelmora's jobs end to end on the drive simulator: a burn whose disc holds the tree, its JSON
// events, two clients on one writer, Ctrl-C during a wait, a DVD, audio tracks, blanking and
// copying, refused media answered by flag and on a terminal, an upload cut off and run again, and
// the writers "info" shows. Every wait of the daemon is shortened through its test environment.

#include <crypt.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <thread>

#include "support/DaemonFixture.h"
#include "support/LineClient.h"
#include "support/ProgramRunner.h"
#include "support/SimulatorControl.h"

extern char** environ;

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string>;

std::string pelmora() { return DaemonFixture::binDir() + "/pelmora"; }

std::string patterned(size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i++) bytes[i] = static_cast<char>((i * 31 + seed) ^ (i >> 9));
  return bytes;
}

class PelmoraBurn : public ::testing::Test {
 protected:
  void SetUp() override {
    daemon_.quickWriterPolls();
    daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "2000");
    daemon_.setEnv("DRIVESIM_SPEED", "0");
    daemon_.addConfig("waitForCD = 1");
    // The written medium stays in the writer, so the test can read what is on it.
    daemon_.addConfig("ejectOnDone = off");
    home_ = daemon_.root() + "/home";
    fs::create_directories(home_);
    std::ofstream(daemon_.configDir() + "/accounts")
        << "alice:" << std::string(crypt("wonder", "Vz")).substr(2) << ":alice@example.org\n";
  }
  // Only the first simulated writer (and the reader) is configured.
  void oneWriter() {
    daemon_.addConfig("devices = 0,0,0 " + devicePath(0) + " 1,0,0 " + devicePath(2));
  }
  void startDaemon() { ASSERT_TRUE(daemon_.start()) << daemon_.failure(); }
  Env env() const {
    return {{"HOME", home_},
            {"PELMORA_HOST", "127.0.0.1"},
            {"PELMORA_PORT", std::to_string(daemon_.port())}};
  }
  Env alice() const {
    Env e = env();
    e["PELMORA_USER"] = "alice";
    e["PELMORA_PASSWORD"] = "wonder";
    return e;
  }
  Finished run(const std::vector<std::string>& args) const {
    return runToEnd(pelmora(), args, env());
  }
  std::string drivesim(const std::vector<std::string>& args) {
    ProgramRun r = daemon_.runProgram("drivesim", args);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return r.out;
  }
  std::string devicePath(int n) { return simulatedDevicePath(daemon_, n); }
  // A fresh medium of type in drive n.
  void insert(int n, const std::string& type) {
    drivesim({"eject", std::to_string(n)});
    drivesim({"insert", std::to_string(n), type});
  }
  std::string medium(int n) const {
    return readFile(daemon_.drivesDir() + "/drive" + std::to_string(n) + "/medium.img");
  }
  std::string tree() {
    std::string t = daemon_.root() + "/tree";
    fs::create_directories(t + "/docs");
    std::ofstream(t + "/docs/data.bin", std::ios::binary) << data_;
    std::ofstream(t + "/readme.txt") << "hello\n";
    return t;
  }

  DaemonFixture daemon_;
  std::string home_;
  std::string data_ = patterned(400000, 5);
};

TEST_F(PelmoraBurn, BurnWritesTheTreeAndReportsItsProgress) {
  oneWriter();
  startDaemon();
  Finished f = run({"burn", "--volid", "TRIP", tree() + "/"});
  ASSERT_EQ(f.status, 0) << f.err << f.out;
  EXPECT_NE(f.out.find("cdrecord success"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("uploading"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("writing"), std::string::npos) << f.out;
  std::string disc = medium(0);
  EXPECT_NE(disc.find(data_), std::string::npos) << "the disc image holds the file";
  EXPECT_NE(disc.find("TRIP"), std::string::npos);

  // The same with --json: one object per line, the upload, the hints and the final line.
  insert(0, "CD-R");
  Finished j = run({"--json", "burn", tree() + "/"});
  ASSERT_EQ(j.status, 0) << j.err;
  std::istringstream lines(j.out);
  std::set<std::string> kinds;
  for (std::string line; std::getline(lines, line);) {
    ASSERT_EQ(line.rfind("{\"event\":\"", 0), 0u) << line;
    ASSERT_EQ(line.back(), '}') << line;
    kinds.insert(line.substr(10, line.find('"', 10) - 10));
  }
  for (const char* kind : {"upload", "hint", "done"}) {
    EXPECT_TRUE(kinds.count(kind)) << kind << "\n" << j.out;
  }
  EXPECT_NE(j.out.find("{\"event\":\"done\",\"writer\":0,\"text\":\"cdrecord success\"}"),
            std::string::npos)
      << j.out;
}

TEST_F(PelmoraBurn, SecondClientShowsItsRankAndCtrlCFreesTheWriter) {
  oneWriter();
  startDaemon();
  drivesim({"autoload", "0", "off"});
  drivesim({"eject", "0"});
  std::string t = tree();
  ProgramRunner first(pelmora(), {"burn", t + "/"}, env());
  ASSERT_TRUE(first.start());
  ASSERT_TRUE(first.waitForOutput("writer reserved")) << first.out() << first.err();
  ProgramRunner second(pelmora(), {"--json", "burn", t + "/"}, env());
  ASSERT_TRUE(second.start());
  ASSERT_TRUE(second.waitForOutput("\"text\":\"rank 1\"")) << second.out() << second.err();

  // Ctrl-C: the first client cancels, hears the server's answer, and the writer goes on to the
  // second, which then burns the medium put in.
  first.signal(SIGINT);
  EXPECT_EQ(first.wait(), 1);
  EXPECT_NE(first.err().find("pelmora: server: reservation cancelled"), std::string::npos)
      << first.err();
  ASSERT_TRUE(second.waitForOutput("\"text\":\"writer reserved\"")) << second.out();
  drivesim({"insert", "0", "CD-R"});
  EXPECT_EQ(second.wait(), 0) << second.err();
  EXPECT_NE(second.out().find("\"event\":\"done\""), std::string::npos) << second.out();
  EXPECT_NE(medium(0).find(data_), std::string::npos);
}

TEST_F(PelmoraBurn, CopiesOnTwoWritersAreToldApartAndOfflineBurnsEndAtOnce) {
  daemon_.addConfig("maxCopies = 4");
  // Each writer gets its disc only once both are reserved, so neither makes both copies before
  // the other has taken one, however slow the machine; the reservations last meanwhile.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startDaemon();
  for (const char* n : {"0", "1"}) {
    drivesim({"autoload", n, "off"});
    drivesim({"eject", n});
  }
  ProgramRunner burn(pelmora(), {"--json", "burn", "--copies", "2", tree() + "/"}, env());
  ASSERT_TRUE(burn.start());
  for (const char* writer : {"1", "2"}) {
    std::string reserved =
        std::string("{\"event\":\"hint\",\"writer\":") + writer + ",\"text\":\"writer reserved\"}";
    ASSERT_TRUE(burn.waitForOutput(reserved)) << burn.out() << burn.err();
  }
  for (const char* n : {"0", "1"}) drivesim({"insert", n, "CD-R"});
  Finished f{burn.wait(), burn.out(), burn.err()};
  ASSERT_EQ(f.status, 0) << f.err << f.out;
  // Each copy is announced (101); the writers' lines carry their numbers from 1.
  size_t copies = 0;
  for (size_t at = 0; (at = f.out.find("\"code\":101,", at)) != std::string::npos; at++) copies++;
  EXPECT_EQ(copies, 2u) << f.out;
  EXPECT_NE(f.out.find("{\"event\":\"hint\",\"writer\":1,"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("{\"event\":\"hint\",\"writer\":2,"), std::string::npos) << f.out;
  EXPECT_NE(f.out.find("\"event\":\"done\""), std::string::npos) << f.out;

  insert(0, "CD-R");
  insert(1, "CD-R");
  Finished offline = run({"burn", "--offline", tree() + "/"});
  EXPECT_EQ(offline.status, 0) << offline.err;
  EXPECT_NE(offline.out.find("burning offline"), std::string::npos) << offline.out;
}

TEST_F(PelmoraBurn, DvdBurnGoesToTheDvdWriter) {
  startDaemon();
  insert(1, "DVD+R");
  Finished f = run({"burn", "--medium", "DVD+R", tree() + "/"});
  ASSERT_EQ(f.status, 0) << f.err << f.out;
  EXPECT_NE(medium(1).find(data_), std::string::npos) << "the DVD image holds the file";
}

TEST_F(PelmoraBurn, AudioTracksFromWavAndMp3) {
  daemon_.addConfig("MP3decoding = on");
  oneWriter();
  startDaemon();
  std::string wav = daemon_.root() + "/tone.wav", mp3 = daemon_.root() + "/tone.mp3";
  ASSERT_EQ(
      runToEnd("/usr/bin/sox",
               {"-n", "-r", "44100", "-c", "2", "-b", "16", wav, "synth", "1", "sine", "440"}, {})
          .status,
      0);
  ASSERT_EQ(runToEnd("/usr/bin/sox", {wav, mp3}, {}).status, 0);
  Finished f = run({"audio", "--cd-text", wav, mp3});
  EXPECT_EQ(f.status, 0) << f.err << f.out;
  EXPECT_NE(f.out.find("cdrecord success"), std::string::npos) << f.out;
  EXPECT_GT(medium(0).size(), 2u * 44100 * 4) << "two seconds of audio";

  Finished bad = run({"audio", daemon_.root() + "/tone.flac"});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("audio files end in .wav, .mp3 or .ogg"), std::string::npos) << bad.err;
}

TEST_F(PelmoraBurn, BlankAndCopy) {
  oneWriter();
  // The writer's reservation must outlast the two inserts of the copy, however slow the machine.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startDaemon();
  drivesim({"eject", "0"});
  drivesim({"insert", "0", "CD-RW", "--written"});
  Finished blank = run({"blank", "--fast"});
  EXPECT_EQ(blank.status, 0) << blank.err << blank.out;
  EXPECT_NE(drivesim({"status"}).find("medium=blank"), std::string::npos) << drivesim({"status"});

  // The master goes into the reader when the server asks for it, and is copied onto the medium
  // in the writer. The copy starts as soon as the writer holds a disc, without waiting for the
  // reader, so the writer gets its blank disc only once the master is in.
  std::string image = daemon_.root() + "/master.iso";
  ASSERT_EQ(runToEnd("/usr/bin/genisoimage", {"-quiet", "-o", image, tree()}, {}).status, 0);
  drivesim({"autoload", "0", "off"});
  drivesim({"eject", "0"});
  ProgramRunner copy(pelmora(), {"copy"}, env());
  ASSERT_TRUE(copy.start());
  ASSERT_TRUE(copy.waitForOutput("Please insert the master CD")) << copy.out() << copy.err();
  drivesim({"insert", "2", "CD-R", "--image", image});
  drivesim({"insert", "0", "CD-R"});
  EXPECT_EQ(copy.wait(), 0) << copy.err() << copy.out();
  EXPECT_NE(medium(0).find(data_), std::string::npos);
}

// A refused medium is answered by the flag that accepts it; without the flag (and no terminal)
// the refusal stands, the client says which flag would take the disc, and the wait ends. The
// written discs are left open by a first burn, so the accepted burn adds a session to them.
TEST_F(PelmoraBurn, RefusedMediaAreAnsweredByTheirFlags) {
  // The writer keeps the disc put in; an eject at the reservation would take it away.
  daemon_.addConfig("ejectOnReservation = off");
  oneWriter();
  startDaemon();
  drivesim({"autoload", "0", "off"});
  const struct {
    std::vector<std::string> firstBurn;  // what writes the disc first; empty: a blank disc
    std::vector<std::string> ask;
    const char* answer;
    const char* refusal;
  } cases[] = {
      {{}, {"--reject-blank"}, "--accept-blank", "medium is blank -> eject"},
      {{"--multi"}, {"--require-user-id"}, "--accept-no-user-id", "no user ID -> eject"},
      {{"--multi", "--user-id", "alice"},
       {"--user-id", "bob"},
       "--accept-other-user",
       "invalid user ID \"alice\" -> eject"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.answer);
    insert(0, "CD-R");
    if (!t.firstBurn.empty()) {
      std::vector<std::string> args = {"burn"};
      args.insert(args.end(), t.firstBurn.begin(), t.firstBurn.end());
      args.push_back(tree() + "/");
      Finished first = run(args);
      ASSERT_EQ(first.status, 0) << first.out << first.err;
    }
    for (bool answered : {false, true}) {
      SCOPED_TRACE(answered ? "answered" : "not answered");
      drivesim({"load", "0"});
      size_t before = medium(0).size();
      std::vector<std::string> args = {"burn"};
      args.insert(args.end(), t.ask.begin(), t.ask.end());
      if (answered) args.push_back(t.answer);
      args.push_back(tree() + "/");
      Finished f = run(args);
      EXPECT_NE((f.out + f.err).find(t.refusal), std::string::npos) << f.out << f.err;
      if (answered) {
        EXPECT_EQ(f.status, 0) << f.out << f.err;
        EXPECT_NE(f.out.find("cdrecord success"), std::string::npos) << f.out;
        EXPECT_GT(medium(0).size(), before) << "the disc was written";
      } else {
        EXPECT_EQ(f.status, 1) << f.out << f.err;
        EXPECT_NE(f.err.find(std::string("or run with ") + t.answer), std::string::npos) << f.err;
        EXPECT_NE(f.err.find("server: reservation timeout"), std::string::npos) << f.err;
        EXPECT_EQ(medium(0).size(), before) << "nothing was written";
      }
    }
  }
}

// On a terminal the refusal becomes a question; "y" takes the disc and the burn goes on.
TEST_F(PelmoraBurn, RefusedMediumIsAnsweredOnTheTerminal) {
  if (::access("/usr/bin/tmux", X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  // The question must come before the server gives up waiting for a medium.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  daemon_.addConfig("ejectOnReservation = off");
  oneWriter();
  startDaemon();
  drivesim({"autoload", "0", "off"});
  insert(0, "CD-R");
  Finished first = run({"burn", "--multi", "--user-id", "alice", tree() + "/"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  size_t before = medium(0).size();
  std::string socket = daemon_.root() + "/tmux.socket", script = daemon_.root() + "/run.sh";
  {
    std::ofstream sh(script);
    sh << "cd '" << daemon_.root() << "'\n";
    for (const auto& [k, v] : env()) sh << "export " << k << "='" << v << "'\n";
    sh << "'" << pelmora() << "' burn '" << tree() << "/'\necho \"exit=$?\"\nsleep 120\n";
  }
  auto tmux = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {"-S", socket});
    return runToEnd("/usr/bin/tmux", args, {{"TERM", "xterm"}, {"HOME", home_}});
  };
  ASSERT_EQ(tmux({"new-session", "-d", "-x", "160", "-y", "40", "sh " + script}).status, 0);
  // The terminal goes away with the test, also when an assertion ends it early.
  struct KillServer {
    std::function<void()> kill;
    ~KillServer() { kill(); }
  } killServer{[&] { tmux({"kill-server"}); }};
  // The screen, read until it shows `text` or the wait runs out.
  auto screenShowing = [&](const std::string& text) {
    std::string screen;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      screen = tmux({"capture-pane", "-p", "-J"}).out;
      if (screen.find(text) != std::string::npos) break;
    }
    return screen;
  };
  std::string asked = screenShowing("Use the medium of that user ID? [y/N]");
  EXPECT_NE(asked.find("invalid user ID \"alice\" -> eject"), std::string::npos) << asked;
  ASSERT_NE(asked.find("Use the medium of that user ID? [y/N]"), std::string::npos) << asked;
  tmux({"send-keys", "y", "Enter"});
  std::string done = screenShowing("exit=");
  EXPECT_NE(done.find("exit=0"), std::string::npos) << done;
  EXPECT_NE(done.find("cdrecord success"), std::string::npos) << done;
  EXPECT_GT(medium(0).size(), before) << "a second session was written";
}

// An upload cut off half-way through a file is sent again whole into the same session by the same
// command: the disc holds exactly the tree named the second time, nothing of the first attempt.
TEST_F(PelmoraBurn, UploadCutOffIsSentAgainIntoTheSameSession) {
  oneWriter();
  startDaemon();
  std::string t = daemon_.root() + "/resumed";
  fs::create_directories(t);
  std::ofstream(t + "/a.txt") << "first\n";
  std::ofstream(t + "/old.txt") << "gone before the second try\n";
  // A long name makes each progress line long, so the few lines the pipe below holds stop the
  // client well inside the big file.
  std::string big = std::string(180, 'z') + ".bin";
  std::string bigData = patterned(24 << 20, 9);
  std::ofstream(t + "/" + big, std::ios::binary) << bigData;
  // A project saved under the session's name by another client stays as it is.
  fs::create_directories(daemon_.projectsDir() + "/alice");
  std::ofstream(daemon_.projectsDir() + "/alice/trip") << "add x\n";

  // First try: the client's progress goes into a pipe of one page that nobody reads, so it stops
  // after a dozen blocks of the big file; then it is killed, and its connection with it.
  int pipeFds[2];
  ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
  ASSERT_EQ(::fcntl(pipeFds[1], F_SETPIPE_SZ, 4096), 4096);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> argv = {pelmora(), "--json", "burn", "--session", "trip", t + "/"};
  std::vector<std::string> envText;
  for (const auto& [k, v] : alice()) envText.push_back(k + "=" + v);
  std::vector<char*> argp, envp;
  for (std::string& a : argv) argp.push_back(a.data());
  for (std::string& e : envText) envp.push_back(e.data());
  argp.push_back(nullptr);
  envp.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argp[0], &actions, nullptr, argp.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string spooled = daemon_.spoolDir() + "/alice-trip/track001/" + big;
  auto spooledSize = [&spooled] {
    std::error_code error;
    uintmax_t size = fs::file_size(spooled, error);
    return error ? 0 : size;
  };
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       std::chrono::steady_clock::now() < end && spooledSize() < (2u << 20);
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
  }
  ASSERT_GE(spooledSize(), 2u << 20) << "the big file is on its way";
  ::kill(pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ::close(pipeFds[0]);
  EXPECT_LT(spooledSize(), bigData.size()) << "the client stopped inside the file";

  // What the broken upload left is not taken for a finished one.
  Finished kept = runToEnd(pelmora(), {"burn", "--session", "trip"}, alice());
  EXPECT_EQ(kept.status, 1) << kept.out << kept.err;
  EXPECT_NE(kept.err.find("session trip holds no finished upload or read; fill it first with "
                          "pelmora upload --session trip PATH... or pelmora read --session trip"),
            std::string::npos)
      << kept.err;

  // Second try, with the tree changed in between. The files were last written an hour ago, so
  // their times tell a later write apart (a file written just now is always sent again).
  fs::remove(t + "/old.txt");
  std::ofstream(t + "/new.txt") << "added for the second try\n";
  for (const std::string& name : {std::string("a.txt"), std::string("new.txt"), big}) {
    fs::last_write_time(t + "/" + name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  Finished again = runToEnd(pelmora(), {"burn", "--session", "trip", t + "/"}, alice());
  ASSERT_EQ(again.status, 0) << again.out << again.err;
  std::string disc = daemon_.drivesDir() + "/drive0/medium.img";
  Finished listing = runToEnd("/usr/bin/isoinfo", {"-i", disc, "-R", "-f"}, {});
  ASSERT_EQ(listing.status, 0) << listing.err;
  std::set<std::string> names;
  std::istringstream lines(listing.out);
  for (std::string line; std::getline(lines, line);) names.insert(line);
  EXPECT_EQ(names, (std::set<std::string>{"/a.txt", "/new.txt", "/" + big})) << listing.out;
  const std::pair<std::string, std::string> contents[] = {
      {"/a.txt", "first\n"}, {"/new.txt", "added for the second try\n"}, {"/" + big, bigData}};
  for (const auto& [name, bytes] : contents) {
    Finished file = runToEnd("/usr/bin/isoinfo", {"-i", disc, "-R", "-x", name}, {});
    EXPECT_TRUE(file.out == bytes) << name << ": " << file.out.size() << " bytes";
  }

  // The finished session is taken as it is while the tree is unchanged, and burnt again from
  // its name alone; a file written since (same size) makes the upload start again.
  const struct {
    std::vector<std::string> args;
    bool sent, told;
  } again2[] = {{{"burn", "--session", "trip", t + "/"}, false, true},
                {{"burn", "--session", "trip"}, false, false},
                {{"burn", "--session", "trip", t + "/"}, true, false}};
  for (const auto& a : again2) {
    if (a.sent) std::ofstream(t + "/a.txt") << "again\n";
    insert(0, "CD-R");
    Finished f = runToEnd(pelmora(), a.args, alice());
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_EQ(f.err.find("already holds these files") != std::string::npos, a.told) << f.err;
    EXPECT_EQ(f.out.find("uploading") != std::string::npos, a.sent) << f.out;
    Finished file = runToEnd("/usr/bin/isoinfo", {"-i", disc, "-R", "-x", "/a.txt"}, {});
    EXPECT_EQ(file.out, a.sent ? "again\n" : "first\n");
  }
  EXPECT_EQ(readFile(daemon_.projectsDir() + "/alice/trip"), "add x\n");
  Finished projects = runToEnd(pelmora(), {"projects"}, alice());
  EXPECT_EQ(projects.status, 0) << projects.err;
  EXPECT_EQ(projects.out.rfind("trip ", 0), 0u) << projects.out;
  EXPECT_EQ(projects.out.find("pelmora"), std::string::npos) << projects.out;
}

// A named session still held by another connection is waited for, as long as the client is
// told to wait; the burn then goes on in it.
TEST_F(PelmoraBurn, HeldSessionIsWaitedFor) {
  oneWriter();
  startDaemon();
  LineClient holder = daemon_.connectClient();
  // Below level 3 a login is answered without logging in.
  ASSERT_EQ(holder.command("setProtocol 4"), std::vector<std::string>{"OK "});
  ASSERT_EQ(lastLine(holder.command("login alice wonder")), "OK LOGIN completed");
  ASSERT_EQ(holder.command("newSession trip"), std::vector<std::string>{"OK "});

  Env noWait = alice();
  noWait["PELMORA_SESSION_WAIT"] = "0";
  Finished refused = runToEnd(pelmora(), {"burn", "--session", "trip", tree() + "/"}, noWait);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_NE(refused.err.find("server: The session ID is already active."), std::string::npos)
      << refused.err;

  ProgramRunner waiting(pelmora(), {"burn", "--session", "trip", tree() + "/"}, alice());
  ASSERT_TRUE(waiting.start());
  ASSERT_TRUE(waiting.waitForOutput("session trip is still held by another connection"))
      << waiting.out() << waiting.err();
  ASSERT_EQ(holder.command("closeSession"), std::vector<std::string>{"OK "});
  EXPECT_EQ(waiting.wait(), 0) << waiting.err() << waiting.out();
  EXPECT_NE(medium(0).find(data_), std::string::npos);
}

// "info" lists the writers from the status page, with their state.
TEST_F(PelmoraBurn, InfoShowsTheWriters) {
  oneWriter();
  startDaemon();
  // The line of writer 1 in the output of "info".
  auto writerLine = [this] {
    Finished f = run({"info"});
    EXPECT_EQ(f.status, 0) << f.err;
    EXPECT_EQ(f.out.find("writers: "), std::string::npos) << f.out;
    size_t at = f.out.find("\nwriter 1: ");
    return at == std::string::npos ? f.out
                                   : f.out.substr(at + 1, f.out.find('\n', at + 1) - at - 1);
  };
  std::string idle = writerLine();
  EXPECT_EQ(idle.rfind("writer 1: ", 0), 0u) << idle;
  EXPECT_NE(idle.find("(CD-R, CD-RW), free"), std::string::npos) << idle;
  Finished all = run({"info"});
  EXPECT_NE(all.out.find("\nwriter 2: VIRTUAL DVDROM-16 1.0 (reader only), free"),
            std::string::npos)
      << all.out;

  // A burn waiting for a medium holds the writer.
  drivesim({"autoload", "0", "off"});
  drivesim({"eject", "0"});
  ProgramRunner waiting(pelmora(), {"burn", tree() + "/"}, env());
  ASSERT_TRUE(waiting.start());
  ASSERT_TRUE(waiting.waitForOutput("writer reserved")) << waiting.out() << waiting.err();
  std::string busy = writerLine();
  EXPECT_NE(busy.find("(CD-R, CD-RW), reserved"), std::string::npos) << busy;
  waiting.signal(SIGINT);
  EXPECT_EQ(waiting.wait(), 1);

  Finished j = run({"--json", "info"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_NE(j.out.find("{\"event\":\"writer\",\"number\":\"1\","), std::string::npos) << j.out;
}

// A disc read into a named session is burnt from it: the copy equals the disc read. An image
// file of it cannot be had, and a session name needs a login.
TEST_F(PelmoraBurn, ReadIntoASessionAndBurnIt) {
  daemon_.addConfig("importImageSupport = on");
  // The disc to read goes into the writer, which the read reserves; an eject at the reservation
  // would take it away.
  daemon_.addConfig("ejectOnReservation = off");
  oneWriter();
  startDaemon();
  std::string master = daemon_.root() + "/master.iso";
  ASSERT_EQ(runToEnd("/usr/bin/genisoimage", {"-quiet", "-o", master, tree()}, {}).status, 0);
  drivesim({"eject", "0"});
  drivesim({"insert", "0", "CD-R", "--image", master});
  Finished read = runToEnd(pelmora(), {"read", "--session", "disc"}, alice());
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  EXPECT_NE(read.out.find("the image is in session disc"), std::string::npos) << read.out;

  insert(0, "CD-R");
  Finished burn = runToEnd(pelmora(), {"burn", "--session", "disc"}, alice());
  ASSERT_EQ(burn.status, 0) << burn.out << burn.err;
  std::string image = readFile(master), copy = medium(0);
  ASSERT_GE(copy.size(), image.size());
  EXPECT_TRUE(copy.compare(0, image.size(), image) == 0) << "the copy begins with the disc read";

  Finished toFile = runToEnd(pelmora(), {"read", "-o", daemon_.root() + "/x.iso"}, alice());
  EXPECT_EQ(toFile.status, 2);
  EXPECT_NE(toFile.err.find("no command sends a session's image back"), std::string::npos)
      << toFile.err;
  EXPECT_FALSE(fs::exists(daemon_.root() + "/x.iso"));
  const std::vector<std::string> anonymousCommands[] = {
      {"upload", "--session", "disc", tree()},
      {"burn", "--session", "disc"},
      {"read", "--session", "disc"},
      {"image", "--session", "disc", tree(), "-o", daemon_.root() + "/y.iso"},
  };
  for (const auto& args : anonymousCommands) {
    Finished anonymous = run(args);
    EXPECT_EQ(anonymous.status, 2) << args[0];
    EXPECT_NE(anonymous.err.find("--session needs --user"), std::string::npos) << anonymous.err;
  }
}

}  // namespace
}  // namespace vz::test
