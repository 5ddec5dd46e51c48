// The writer queues, the reservation and the burn flow over TCP, on the drive simulator: who gets
// which writer, the answers and cancels a client may send while its burn waits, the time-out of a
// reservation, refused media, bad requests, clients that vanish, and what every burn leaves in the
// statistics files. Every wait of the daemon is shortened through its test environment.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "support/HttpClient.h"
#include "support/SimulatedBurnFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

int occurrences(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

class BurnFlow : public SimulatedBurnFixture {
 protected:
  // The short waits only: the writer ejects at the reservation, as it does by default.
  void SetUp() override {
    quickBurnWaits();
    // The medium checks here are the base ones; the write-protection checks have their own tests.
    daemon_.addConfig("writeProtection = off");
  }

  // Leaves drive n without a medium and without autoload, so a reservation waits.
  void emptyDrive(int n) {
    drivesim({"autoload", std::to_string(n), "off"});
    drivesim({"eject", std::to_string(n)});
  }
  // A stand-in for cdrecord in the configuration: a run whose arguments hold args runs the shell
  // lines of body, every other run is the simulator's cdrecord. Returns its path.
  std::string standInCdrecord(const std::string& args, const std::string& body) {
    std::string path = daemon_.root() + "/fake-cdrecord";
    std::ofstream(path, std::ios::trunc)
        << "#!/bin/sh\ncase \" $* \" in *\" " << args << " \"*)\n"
        << body << " ;;\nesac\nexec '" << DaemonFixture::binDir() << "/cdrecord-dummy' \"$@\"\n";
    chmod(path.c_str(), 0755);
    daemon_.addConfig("cdrecordSimulationPath = " + path);
    return path;
  }
  // The daemon on the one writer, which holds no disc and loads none by itself.
  void startWithEmptyWriter() {
    oneWriter();
    startDaemon();
    emptyDrive(0);
  }

  // Sends line and reads up to the line want; the lines read (a failure when want does not come).
  Lines sendUntil(LineClient& c, const std::string& line, const std::string& want) {
    c.send(line);
    Lines seen;
    EXPECT_TRUE(readUntil(c, want, seen)) << line << "\n" << joined(seen);
    return seen;
  }

  // Starts a burn of a new session of c and reads up to the hint that its writer is reserved.
  void burnUntilReserved(LineClient& c) {
    session(c);
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(c, "HINT writer reserved", seen)) << joined(seen);
  }

  // Nothing is left to answer: the next command gets its own reply, no line from before it.
  void expectInStep(LineClient& c) {
    EXPECT_EQ(c.command("setSpeed"), Lines{"ERR missing or invalid argument"});
  }

  // The writer is free: a burn of a new session of c is reserved at once, without a rank (and
  // cancelled again).
  void expectServedAtOnce(LineClient& c) {
    session(c);
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(c, "HINT writer reserved", seen)) << joined(seen);
    EXPECT_EQ(countStarting(seen, "HINT rank"), 0) << joined(seen);
    c.send("cancel");
    EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
  }
};

TEST_F(BurnFlow, BadRequestsFailBeforeAnyWriterIsTaken) {
  daemon_.addConfig("maxCopies = 3");
  daemon_.addConfig("copySupport = off");
  startDaemon();
  LineClient c = client();
  const struct {
    const char* line;
    const char* reply;
  } cases[] = {
      {"burnSession", "ERR no open session"},
      {"setCopies 0", "ERR missing or invalid argument"},
      {"setCopies 4", "ERR missing or invalid argument"},
      {"setCopies x", "ERR missing or invalid argument"},
      {"setSpeed", "ERR missing or invalid argument"},
      {"setMedium DVD-RAM", "ERR No DVD-RAM writer available!"},
      {"burnCopy", "ERR not supported"},
  };
  for (const auto& t : cases) {
    EXPECT_EQ(lastLine(c.command(t.line)), t.reply) << t.line;
  }
  // A session with nothing in it is refused at once, and the session is closed.
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  EXPECT_EQ(c.command("burnSession"), Lines{"ERR empty session"});
  EXPECT_EQ(c.command("burnSession"), Lines{"ERR no open session"});
}

TEST_F(BurnFlow, CancelWhileWaitingForAMediumReleasesTheWriter) {
  startWithEmptyWriter();
  LineClient c = client();
  burnUntilReserved(c);
  c.send("cancel");
  Lines rest = c.readReply();
  EXPECT_EQ(lastLine(rest), "ERR reservation cancelled") << joined(rest);
  // "cancel" produced exactly that one final line: the next command is answered normally.
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  // The writer is free again.
  expectServedAtOnce(c);
}

// A cancel ends the command it was sent to and nothing after it: the next wait of the same
// connection, for a session slot or for a medium, waits until its own end.
TEST_F(BurnFlow, ACancelledBurnLeavesTheNextWaitAlone) {
  daemon_.addConfig("maxOpenSessions = 1");
  daemon_.addConfig("importImageSupport = on");
  startWithEmptyWriter();
  LineClient c = client();
  auto cancelledBurn = [&] {
    burnUntilReserved(c);
    c.send("cancel");
    ASSERT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
  };

  cancelledBurn();
  LineClient holder = client();
  ASSERT_EQ(holder.command("newSession"), Lines{"OK "});
  c.send("newSession");
  Lines queued;
  ASSERT_TRUE(readUntil(c, "HINT rank 1", queued)) << joined(queued);
  ASSERT_EQ(holder.command("closeSession"), Lines{"OK "});
  Lines served = c.readReply();
  EXPECT_EQ(lastLine(served), "OK ") << joined(served);
  ASSERT_EQ(c.command("closeSession"), Lines{"OK "});

  cancelledBurn();
  ASSERT_EQ(c.command("newSession"), Lines{"OK "});
  Lines read = c.command("readImage");
  EXPECT_TRUE(has(read, "HINT writer reserved")) << joined(read);
  EXPECT_EQ(lastLine(read), "ERR reservation timeout") << joined(read);
}

// The reservation opens the tray first; while no eject has worked since the daemon started, a
// drive that cannot be opened ends the burn before the user is asked for a disc, and leaves the
// writer free.
TEST_F(BurnFlow, ATrayThatNeverOpenedRefusesTheReservation) {
  oneWriter();
  startDaemon();
  drivesim({"fault", "0", "nodevice"});
  LineClient c = client();
  session(c);
  Lines refused = c.command("burnSession");
  EXPECT_EQ(lastLine(refused), "ERR Error 101: Cannot open tray") << joined(refused);
  EXPECT_FALSE(has(refused, "HINT writer reserved")) << joined(refused);
  drivesim({"fault", "0", "none"});
  session(c);
  Lines burnt = c.command("burnSession");
  EXPECT_EQ(lastLine(burnt), "OK cdrecord success") << joined(burnt);
  EXPECT_EQ(countStarting(burnt, "HINT rank"), 0) << joined(burnt);
}

TEST_F(BurnFlow, AnotherCommandDuringTheWaitCancelsAndRunsAfterwards) {
  startWithEmptyWriter();
  LineClient c = client();
  burnUntilReserved(c);
  c.send("noop");
  EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
  EXPECT_EQ(c.readReply(), Lines{"OK "});
}

TEST_F(BurnFlow, ReservationTimesOutAndClosesTheTray) {
  startWithEmptyWriter();
  LineClient c = client();
  session(c);
  auto begin = std::chrono::steady_clock::now();
  Lines reply = c.command("burnSession");
  auto took = std::chrono::steady_clock::now() - begin;
  EXPECT_EQ(lastLine(reply), "ERR reservation timeout") << joined(reply);
  EXPECT_TRUE(has(reply, "HINT writer reserved")) << joined(reply);
  // The deadline is kept in whole seconds, so a reservation of one "minute" of two seconds ends
  // between one and two seconds after it began.
  EXPECT_GE(took, milliseconds(1000));
  EXPECT_NE(
      drivesim({"status"})
          .out.find("0 0,0,0 /dev/scd0 'VIRTUAL CDRW-8432 1.0' writes=CD-R,CD-RW tray=closed"),
      std::string::npos);
  // The failed burn is in the statistics.
  std::string sessions = readFile(daemon_.logDir() + "/sessions");
  EXPECT_NE(sessions.find(" S reservation_timeout"), std::string::npos) << sessions;
}

// How often the disc test asks a drive that has no disc ready: a drive on its way to ready is
// asked again after a pause until it is ready, a drive with its tray open and empty is answered
// at once (and the reservation runs out on time). The first answers of the drive come from a
// stand-in for cdrecord that says "becoming ready" to as many inquiries as the test arms.
struct DiscTest {
  const char* name;
  bool emptyTray;
  int becomingAnswers;
  const char* final;
  int retries;
};

void PrintTo(const DiscTest& t, std::ostream* out) { *out << t.name; }

class DiscTestRetries : public BurnFlow, public ::testing::WithParamInterface<DiscTest> {
 protected:
  // The stand-in: "becoming ready" to the next count inquiries with the SCSI trace, everything
  // else is the simulator's cdrecord.
  void becomingReadyCdrecord(int count) {
    std::string path = standInCdrecord(
        "-inq -V",
        "  n=$(cat \"$0.becoming\")\n"
        "  if [ \"$n\" -gt 0 ]; then\n"
        "    echo $((n - 1)) > \"$0.becoming\"\n"
        "    echo \"Executing 'test unit ready' command on Bus 0 Target 0, Lun 0 timeout 40s\"\n"
        "    echo 'CDB:  00 00 00 00 00 00'\n"
        "    echo 'status: 0x2 (CHECK CONDITION)'\n"
        "    echo 'Sense Bytes: 70 00 02 00 00 00 00 0A 00 00 00 00 04 01 00 00'\n"
        "    echo 'Sense Key: 0x2 Not Ready, Segment 0'\n"
        "    echo 'Sense Code: 0x04 Qual 0x01 (logical unit is in process of becoming "
        "ready) Fru 0x0'\n"
        "    echo 'cmd finished after 0.001s timeout 40s'\n"
        "    exit 255\n"
        "  fi");
    std::ofstream(path + ".becoming", std::ios::trunc) << count << "\n";
  }
};

TEST_P(DiscTestRetries, OnlyADriveBecomingReadyIsAskedAgain) {
  const DiscTest& t = GetParam();
  oneWriter();
  becomingReadyCdrecord(t.becomingAnswers);
  // Only the disc test asks the drive before the burn.
  daemon_.addConfig("ejectOnReservation = off");
  daemon_.addConfig("debug = Server::noDisc()");
  startDaemon();
  if (t.emptyTray) emptyDrive(0);
  LineClient c = client();
  session(c);
  Lines reply = c.command("burnSession");
  EXPECT_EQ(lastLine(reply), t.final) << joined(reply);
  std::string log = logText();
  auto traces = [&](const std::string& step) {
    return occurrences(log, "Server::noDisc() " + step + "\n");
  };
  EXPECT_GT(traces("3"), 0) << "the disc test never ran";
  EXPECT_EQ(traces("4"), t.retries) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Drives, DiscTestRetries,
    ::testing::Values(DiscTest{"OpenEmptyTray", true, 0, "ERR reservation timeout", 0},
                      DiscTest{"BecomingReady", false, 3, "OK cdrecord success", 3}),
    [](const ::testing::TestParamInfo<DiscTest>& info) { return std::string(info.param.name); });

// The session offsets of a disc whose blank state is not known yet are read with "-msinfo" before
// the image is made and told to the client in sectors of 1024 bytes; a line without two numbers
// gives zeros, a start past the next address fails the burn. The offsets come from a stand-in for
// cdrecord that answers "-msinfo" with the case's line.
TEST_F(BurnFlow, TheSessionOffsetsAreToldToTheClient) {
  oneWriter();
  std::string path = standInCdrecord("-msinfo", "  cat \"$0.msinfo\"; exit 0");
  startDaemon();
  const struct {
    const char* msinfo;
    const char* hint;  // empty: none
    const char* final;
  } cases[] = {
      {"10,300\n", "HINT msinfo 20 600", nullptr},
      {"no offsets here\n", "HINT msinfo 0 0", "OK cdrecord success"},
      {"300,10\n", "", "ERR invalid session offset"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.msinfo);
    std::ofstream(path + ".msinfo", std::ios::trunc) << t.msinfo;
    LineClient c = client();
    session(c);
    Lines reply = c.command("burnSession");
    EXPECT_EQ(countStarting(reply, "HINT msinfo"), *t.hint ? 1 : 0) << joined(reply);
    if (*t.hint) {
      EXPECT_TRUE(has(reply, t.hint)) << joined(reply);
    }
    if (t.final) {
      EXPECT_EQ(lastLine(reply), t.final) << joined(reply);
    }
  }
}

TEST_F(BurnFlow, TheStatisticsAreNeverWrittenThroughAPlantedLink) {
  oneWriter();
  const std::string outside = daemon_.root() + "/outside-sessions";
  std::ofstream(outside) << "kept\n";
  fs::create_directories(daemon_.logDir());
  fs::create_symlink(outside, daemon_.logDir() + "/sessions");
  startDaemon();
  emptyDrive(0);
  LineClient c = client();
  session(c);
  EXPECT_EQ(lastLine(c.command("burnSession")), "ERR reservation timeout");
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
  EXPECT_EQ(readFile(outside), "kept\n");
  EXPECT_TRUE(fs::is_symlink(daemon_.logDir() + "/sessions"));
}

TEST_F(BurnFlow, AWrittenMediumIsRefusedWhenAnEmptyOneIsAskedFor) {
  oneWriter();
  startDaemon();
  drivesim({"fault", "0", "written"});
  LineClient c = client();
  session(c);
  ASSERT_EQ(c.command("setWaitForEmptyCD"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  EXPECT_TRUE(has(reply, "HINT not empty -> eject")) << joined(reply);
  EXPECT_EQ(lastLine(reply), "ERR reservation timeout") << joined(reply);
}

TEST_F(BurnFlow, TwoClientsOnOneWriterAreServedInTurn) {
  startWithEmptyWriter();
  LineClient first = client();
  LineClient second = client();
  session(first);
  session(second);
  first.send("burnSession");
  Lines a;
  ASSERT_TRUE(readUntil(first, "HINT writer reserved", a)) << joined(a);
  second.send("burnSession");
  Lines b;
  ASSERT_TRUE(readUntil(second, "HINT rank 1", b)) << joined(b);
  // While it waits, the second client sees what the writer does.
  Lines status;
  ASSERT_TRUE(readUntil(second, "199 1 ", status, true)) << joined(status);
  // The deadline is two seconds away here (waitForCD 1 with minutes of 2 seconds).
  EXPECT_EQ(
      status.back().rfind("199 1 VIRTUAL CDRW-8432 1.0 reserved by unknown@127.0.0.1 00:00:0", 0),
      0u)
      << joined(status);
  first.send("cancel");
  EXPECT_EQ(lastLine(first.readReply()), "ERR reservation cancelled");
  Lines served;
  ASSERT_TRUE(readUntil(second, "HINT writer reserved", served)) << joined(served);
  second.send("cancel");
  EXPECT_EQ(lastLine(second.readReply()), "ERR reservation cancelled");
}

TEST_F(BurnFlow, NoopWhileWaitingForAWriterCancelsThatWait) {
  startWithEmptyWriter();
  LineClient first = client();
  LineClient second = client();
  session(first);
  session(second);
  first.send("burnSession");
  Lines a;
  ASSERT_TRUE(readUntil(first, "HINT writer reserved", a)) << joined(a);
  second.send("burnSession");
  Lines b;
  ASSERT_TRUE(readUntil(second, "HINT rank 1", b)) << joined(b);
  second.send("noop");
  Lines cancelled = second.readReply();
  EXPECT_EQ(lastLine(cancelled), "ERR waiting for writer cancelled") << joined(cancelled);
  EXPECT_EQ(second.readReply(), Lines{"OK "});
  first.send("cancel");
  EXPECT_EQ(lastLine(first.readReply()), "ERR reservation cancelled");
}

// The places in the writer queues belong to one connection each, whatever their numbers: the blank
// of connection 100 waits behind the burn of connection 1 (whose first writer's place is numbered
// like it in the plain scheme), and connection 0 waits for a copy's source drive as a reader.
TEST_F(BurnFlow, ConnectionsNeverShareAPlaceInTheQueues) {
  // The hundred connections of this test come one after the other, but the daemon may still hold
  // some of those already closed; none of them may be turned away before it gets its number.
  daemon_.addConfig("maxConnectionsPerPeer = 0");
  // The burn's reservation must outlast those hundred connections, however slow the machine: it
  // ends by its cancel only.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startWithEmptyWriter();
  // Connection numbers count from 0; an anonymous session is named by its connection's number.
  auto numbered = [&](LineClient& c, const std::string& number) {
    session(c);
    bool found = false;
    for (const auto& dir : fs::directory_iterator(daemon_.spoolDir())) {
      const std::string name = dir.path().filename().string();
      found = found || (name.size() > 4 && name.compare(name.size() - 5, 5, "-" + number) == 0);
    }
    EXPECT_TRUE(found) << "not connection " << number;
  };
  LineClient first = client();
  numbered(first, "0000");
  LineClient burner = client();
  numbered(burner, "0001");
  sendUntil(burner, "burnSession", "HINT writer reserved");
  for (int n = 2; n < 100; n++) daemon_.connectClient();
  LineClient blanker = client();
  numbered(blanker, "0100");
  Lines blank = sendUntil(blanker, "blank fast", "HINT rank 1");
  EXPECT_FALSE(has(blank, "HINT writer reserved")) << joined(blank);
  burner.send("cancel");
  EXPECT_EQ(lastLine(burner.readReply()), "ERR reservation cancelled");
  ASSERT_TRUE(readUntil(blanker, "HINT writer reserved", blank)) << joined(blank);
  blanker.send("cancel");
  EXPECT_EQ(lastLine(blanker.readReply()), "ERR reservation cancelled");

  // The copy of connection 100 holds the reader while it waits for its writer's disc.
  sendUntil(blanker, "burnCopy", "HINT writer reserved");
  sendUntil(first, "burnCopy", "HINT rank 1");
  first.send("cancel");
  EXPECT_EQ(lastLine(first.readReply()), "ERR waiting for reader cancelled");
  blanker.send("cancel");
  EXPECT_EQ(lastLine(blanker.readReply()), "ERR reservation cancelled");
}

// A client that disconnects in any state of its burn frees its writer within seconds: the next
// client is reserved the writer without waiting in line.
TEST_F(BurnFlow, AVanishedClientFreesItsWriter) {
  startWithEmptyWriter();
  for (const char* state : {"waiting for a medium", "waiting for the writer"}) {
    LineClient holder = client();
    session(holder);
    holder.send("burnSession");
    Lines h;
    ASSERT_TRUE(readUntil(holder, "HINT writer reserved", h)) << joined(h);
    LineClient waiter = client();
    session(waiter);
    waiter.send("burnSession");
    Lines w;
    ASSERT_TRUE(readUntil(waiter, "HINT rank 1", w)) << joined(w);
    LineClient& gone = std::string(state) == "waiting for a medium" ? holder : waiter;
    LineClient& stays = &gone == &holder ? waiter : holder;
    gone.close();
    if (&stays == &waiter) {
      Lines served;
      ASSERT_TRUE(readUntil(waiter, "HINT writer reserved", served)) << state << joined(served);
    } else {
      // The waiter's place is given up when its wait ends; the next client must not queue behind
      // it, so the test goes on only once the daemon has seen it go.
      ASSERT_TRUE(daemon_.waitForOutput("exception: waiting for writer cancelled",
                                        std::chrono::seconds(60)))
          << logText();
    }
    stays.send("cancel");
    EXPECT_EQ(lastLine(stays.readReply()), "ERR reservation cancelled") << state;
    LineClient next = client();
    session(next);
    next.send("burnSession");
    Lines n;
    ASSERT_TRUE(readUntil(next, "HINT writer reserved", n)) << state << joined(n);
    EXPECT_EQ(countStarting(n, "HINT rank"), 0) << state << joined(n);
    next.send("cancel");
    EXPECT_EQ(lastLine(next.readReply()), "ERR reservation cancelled") << state;
  }
}

// The cells of the status page's row of the first writer, and its count of connections.
std::vector<std::string> writerRow(int port) {
  std::string page = httpExchange(port, "GET /status.html HTTP/1.0\r\n\r\n");
  std::vector<std::string> cells;
  size_t ident = page.find("CDRW-8432");
  size_t start = page.rfind("<tr>", ident), end = page.find("</tr>", ident);
  if (ident == std::string::npos || start == std::string::npos || end == std::string::npos) {
    return cells;
  }
  std::string row = page.substr(start, end - start);
  std::regex cell("<td[^>]*>(.*?)</td>");
  for (std::sregex_iterator it(row.begin(), row.end(), cell), none; it != none; ++it) {
    cells.push_back((*it)[1]);
  }
  return cells;
}

int connections(int port) {
  std::string page = httpExchange(port, "GET /status.html HTTP/1.0\r\n\r\n");
  std::smatch m;
  std::regex count("Connections</td><td[^>]*>([0-9]+)</td>");
  return std::regex_search(page, m, count) ? std::stoi(m[1]) : -1;
}

// Waits until the status page counts n connected clients; false at the deadline.
bool connectionsBecome(int port, int n, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (connections(port) == n) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// The writer's state on the status page: its state cell up to the first blank ("reserved by
// ..." is "reserved").
std::string writerState(int port) {
  std::vector<std::string> cells = writerRow(port);
  if (cells.size() < 4) return "";
  return cells[3].substr(0, cells[3].find(' '));
}

// Waits until the status page shows the writer in state; false at the deadline.
bool statusShows(int port, const std::string& state, std::chrono::seconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (writerState(port) == state) return true;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return false;
}

// A client that vanishes leaves no writer behind, in whatever state its burn was: waiting in the
// queue behind another client, waiting for a medium, writing, fixating. The status page shows the
// writer in that state first and free again soon after, long before the reservation (a minute
// here) would have ended it; afterwards a new client is served at once, without a rank.
TEST_F(BurnFlow, AClientThatVanishesInAnyStateLeavesTheWriterFree) {
  struct Case {
    const char* name;
    bool waitsBehindAnother;  // the vanishing client waits in the queue
    bool medium;              // a blank medium is in the writer
    const char* state;        // the writer's state when the client vanishes
  } cases[] = {
      {"waiting for the writer", true, false, "reserved"},
      {"waiting for a medium", false, false, "reserved"},
      {"writing", false, true, "writing"},
      {"fixating", false, true, "fixating"},
  };
  oneWriter();
  daemon_.addConfig("waitForCD = 30");
  // The writer keeps the disc the test puts in.
  daemon_.addConfig("ejectOnReservation = off");
  // Simulated time runs ten times faster than real time: at 4x the grace time and the write of
  // 8 MB last about two seconds, the fixation about four, long enough to be seen on the page.
  daemon_.setEnv("DRIVESIM_SPEED", "10");
  startDaemon();
  drivesim({"autoload", "0", "off"});
  int port = daemon_.port();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    drivesim({"eject", "0"});
    if (c.medium) drivesim({"insert", "0", "auto"});
    ASSERT_TRUE(statusShows(port, "free", std::chrono::seconds(30)));
    std::optional<LineClient> holder;
    if (c.waitsBehindAnother) {
      holder.emplace(client());
      session(*holder);
      holder->send("burnSession");
      Lines h;
      ASSERT_TRUE(readUntil(*holder, "HINT writer reserved", h)) << joined(h);
    }
    {
      LineClient gone = client();
      if (c.medium) {
        ASSERT_EQ(gone.command("newSession"), Lines{"OK "});
        ASSERT_EQ(gone.command("setSpeed 4"), Lines{"OK "});
        gone.sendRaw("putFile big.bin 8000000 644 0\n" + std::string(8000000, 'x'));
        ASSERT_EQ(lastLine(gone.readReply()), "OK file stored");
      } else {
        session(gone);
      }
      gone.send("burnSession");
      Lines g;
      ASSERT_TRUE(readUntil(gone, c.waitsBehindAnother ? "HINT rank 1" : "HINT writer reserved", g))
          << joined(g);
      ASSERT_TRUE(statusShows(port, c.state, std::chrono::seconds(60))) << joined(g);
      // The client of the row before may take a moment to be let go.
      EXPECT_TRUE(connectionsBecome(port, c.waitsBehindAnother ? 2 : 1, std::chrono::seconds(30)));
    }
    if (holder) {
      // The daemon has let the waiter go once its connection is gone; the holder then ends.
      ASSERT_TRUE(connectionsBecome(port, 1, std::chrono::seconds(30)));
      holder->send("cancel");
      EXPECT_EQ(lastLine(holder->readReply()), "ERR reservation cancelled");
    }
    ASSERT_TRUE(statusShows(port, "free", std::chrono::seconds(30))) << logText();
    holder.reset();
    drivesim({"eject", "0"});
    LineClient next = client();
    expectServedAtOnce(next);
  }
}

TEST_F(BurnFlow, OfflineBurnAnswersAtOnceAndGoesOnWithoutTheClient) {
  startWithEmptyWriter();
  LineClient c = client();
  session(c);
  EXPECT_EQ(lastLine(c.command("burnSession --reserveWriterOffline")),
            "OK reserving and burning offline");
  // Nothing more comes, whatever the burn does.
  EXPECT_TRUE(c.readFor(milliseconds(500)).empty());
}

TEST_F(BurnFlow, AFailedBurnIsMailedToTheAdministrator) {
  oneWriter();
  std::string bin = daemon_.root() + "/fakebin";
  fs::create_directories(bin);
  std::string mailLog = daemon_.root() + "/mail.txt";
  {
    std::ofstream script(bin + "/mail");
    script << "#!/bin/sh\nprintf '%s|' \"$@\" >> " << mailLog << "\ncat >> " << mailLog << "\n";
  }
  fs::permissions(bin + "/mail", fs::perms::owner_all);
  daemon_.setEnv("PATH", bin + ":" + std::string(getenv("PATH")));
  daemon_.addConfig("eMailOnError = admin@example.org");
  startDaemon();
  emptyDrive(0);
  LineClient c = client();
  session(c);
  EXPECT_EQ(lastLine(c.command("burnSession")), "ERR reservation timeout");
  std::string mail = readFile(mailLog);
  EXPECT_NE(mail.find("-s|CD-Writer-Error|admin@example.org|"), std::string::npos) << mail;
  EXPECT_NE(mail.find(" S reservation timeout\n"), std::string::npos) << mail;
  // The CDinfos line of the failed burn ends with the result, blanks as "_".
  std::string infos = readFile(daemon_.logDir() + "/CDinfos");
  EXPECT_NE(
      infos.find("-2     -1   -1        unknown  R      0      0      0  1 reservation_timeout\n"),
      std::string::npos)
      << infos;
}

}  // namespace
}  // namespace vz::test

namespace vz::test {
namespace {

TEST_F(BurnFlow, ADataSessionIsBurntAndRecorded) {
  oneWriter();
  daemon_.addConfig("askForProjectInfo = on");
  startDaemon();
  LineClient c = client();
  session(c);
  ASSERT_EQ(c.command("setProjectInfo Ann Bob Holiday%20photos pictures"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  for (const char* hint : {"HINT writer reserved", "HINT CD detected", "HINT making image",
                           "HINT image ready", "HINT cdrecord started"}) {
    EXPECT_TRUE(has(reply, hint)) << hint << "\n" << joined(reply);
  }
  // One copy: no numbered copy line.
  EXPECT_EQ(countStarting(reply, "101 "), 0) << joined(reply);
  std::string status = drivesim({"status"}).out;
  EXPECT_NE(status.find("medium=CD-R"), std::string::npos) << status;

  // The sessions line: date, time, user, two durations, size, kind, result, project texts.
  std::string sessions = readFile(daemon_.logDir() + "/sessions");
  std::istringstream words(sessions);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  ASSERT_EQ(w.size(), 12u) << sessions;
  EXPECT_EQ(w[2], "unknown");
  EXPECT_EQ(w[6], "S");
  EXPECT_EQ(w[7], "OK");
  EXPECT_EQ(w[10], "Holiday_photos");
  std::string infos = readFile(daemon_.logDir() + "/CDinfos");
  EXPECT_NE(infos.find(" OK\n"), std::string::npos) << infos;
}

// At protocol level 6 the lines of both writers reach the client, each with its writer's prefix.
TEST_F(BurnFlow, ThreeCopiesOnTwoWritersShareTheCopies) {
  startDaemon();
  LineClient c = client(6);
  session(c);
  ASSERT_EQ(c.command("setCopies 3"), Lines{"OK "});
  Lines reply = c.command("burnSession");
  ASSERT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  for (const char* copy : {"101 cdrecord success (copy 1)", "101 cdrecord success (copy 2)",
                           "101 cdrecord success (copy 3)"}) {
    EXPECT_EQ(countHolding(reply, copy), 1) << copy << "\n" << joined(reply);
  }
  EXPECT_EQ(countHolding(reply, " 101 "), 3) << joined(reply);
  // Every line of a writer's job names its writer; which writer made how many copies depends on
  // their pace. A thread still queued for a writer runs no writer's job: its rank hints and
  // writer table lines come bare, and a thread that holds a writer never waits in the queue.
  auto isWaitLine = [](const std::string& line) {
    return line.rfind("HINT rank ", 0) == 0 || line.rfind("199 ", 0) == 0;
  };
  for (size_t k = 0; k + 1 < reply.size(); k++) {
    const std::string& line = reply[k];
    bool prefixed = line.rfind("W1 ", 0) == 0 || line.rfind("W2 ", 0) == 0;
    if (prefixed) {
      EXPECT_FALSE(isWaitLine(line.substr(3))) << line << "\n" << joined(reply);
    } else {
      EXPECT_TRUE(isWaitLine(line)) << line << "\n" << joined(reply);
    }
  }
  EXPECT_NE(logText().find(" ready"), std::string::npos) << "no worker ended";
  std::string sessions = readFile(daemon_.logDir() + "/sessions");
  EXPECT_EQ(std::count(sessions.begin(), sessions.end(), '\n'), 3) << sessions;
}

// One writer has no medium yet and the other fails its write half-way: whichever thread (the
// connection's or its worker) got the failing writer, the copy that worked keeps its 101 line and
// the burn ends with the failed copy's error.
TEST_F(BurnFlow, ACopyThatFailsOnOneWriterFailsTheBurn) {
  // The empty writer's reservation must outlast the other writer's failing copy, however slow
  // the machine: the test gives it its disc only once that copy is recorded.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startDaemon();
  emptyDrive(0);
  drivesim({"fault", "1", "writeerror", "50"});
  LineClient c = client(6);
  session(c);
  ASSERT_EQ(c.command("setCopies 2"), Lines{"OK "});
  c.send("burnSession");
  std::string sessionsFile = daemon_.logDir() + "/sessions";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (readFile(sessionsFile).empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_FALSE(readFile(sessionsFile).empty()) << "the failing copy was not recorded";
  drivesim({"autoload", "0", "on"});
  Lines reply = c.readReply();
  std::string final = lastLine(reply);
  ASSERT_EQ(final.rfind("ERR ", 0), 0u) << joined(reply);
  EXPECT_EQ(countHolding(reply, "101 cdrecord success (copy 1)"), 1) << joined(reply);
  // The statistics hold the copy that worked and the one that failed, with its error.
  std::string sessions = readFile(sessionsFile);
  std::string error = final.substr(4);
  std::replace(error.begin(), error.end(), ' ', '_');
  EXPECT_NE(sessions.find(" S OK"), std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" S " + error), std::string::npos) << sessions;
  // Both writers are free: the next burn gets writers without waiting.
  drivesim({"fault", "1", "none"});
  session(c);
  Lines again = c.command("burnSession");
  EXPECT_EQ(lastLine(again), "OK cdrecord success") << joined(again);
  EXPECT_EQ(countHolding(again, "HINT rank"), 0) << joined(again);
}

// An answer that names no writer of the burn, sent once one writer has made its copy while the
// other still waits for a disc: the burn goes on with the option it sets and ends when the other
// copy is made, and the daemon keeps serving.
TEST_F(BurnFlow, AnAnswerWhileTheOtherWriterWaitsLeavesTheBurnRunning) {
  // The empty writer's reservation outlasts the first copy, however slow the machine.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startDaemon();
  emptyDrive(1);
  LineClient c = client(6);
  session(c);
  ASSERT_EQ(c.command("setCopies 2"), Lines{"OK "});
  c.send("burnSession");
  Lines reply;
  ASSERT_TRUE(readUntil(c, "W1 101 cdrecord success (copy 1)", reply)) << joined(reply);
  c.send("setAcceptEmptyCD");
  ASSERT_TRUE(daemon_.waitForOutput("Server::filterCancel: setAcceptEmptyCD")) << logText();
  drivesim({"insert", "1", "auto"});
  Lines rest = c.readReply();
  EXPECT_EQ(lastLine(rest), "OK cdrecord success") << joined(reply) << joined(rest);
  EXPECT_EQ(countHolding(rest, "101 cdrecord success (copy 2)"), 1) << joined(rest);
  EXPECT_TRUE(daemon_.running());
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
}

// Both writers of a burn refuse their written discs; an answer that names the second writer is
// used up once, by the thread that holds that writer, and the check it gives up is given up for
// both writers, so each goes on with its disc.
TEST_F(BurnFlow, AnAnswerForOneWriterOfABurnHoldsForBoth) {
  // The reservations outlast the refusals up to the answer, however slow the machine.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startDaemon();
  drivesim({"fault", "0", "written"});
  drivesim({"fault", "1", "written"});
  LineClient c = client(6);
  session(c);
  ASSERT_EQ(c.command("setRejectWithoutUserID"), Lines{"OK "});
  ASSERT_EQ(c.command("setCopies 2"), Lines{"OK "});
  c.send("burnSession");
  Lines seen;
  ASSERT_TRUE(readUntil(c, "W1 HINT not empty -> eject", seen)) << joined(seen);
  if (!has(seen, "W2 HINT not empty -> eject")) {
    ASSERT_TRUE(readUntil(c, "W2 HINT not empty -> eject", seen)) << joined(seen);
  }
  c.send("W2 setAcceptWithoutUserID");
  Lines rest = c.readReply();
  // The discs stay written, so each copy fails later at its image; what counts is that both
  // writers took their discs.
  EXPECT_TRUE(has(rest, "W1 HINT making image")) << joined(rest);
  EXPECT_TRUE(has(rest, "W2 HINT making image")) << joined(rest);
  EXPECT_NE(lastLine(rest).rfind("ERR reservation", 0), 0u) << joined(rest);
  EXPECT_EQ(occurrences(logText(), "Server::filterCancel: setAcceptWithoutUserID"), 1) << logText();
}

// Through TLS the connection's thread reads from the connection while the worker of the other
// writer sends its lines through it: both writers wait for their discs, then both copies are
// written with their progress. The burn ends with both copies and the connection stays in step.
TEST_F(BurnFlow, ATlsBurnOnTwoWritersEndsWithBothCopies) {
  daemon_.addConfig("SSL = on");
  // The reservations outlast the test's steps, however slow the machine.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startDaemon();
  emptyDrive(0);
  emptyDrive(1);
  LineClient c = tlsClient(6);
  c.setTimeout(std::chrono::seconds(60));
  session(c);
  ASSERT_EQ(c.command("setCopies 2"), Lines{"OK "});
  c.send("burnSession");
  Lines seen;
  ASSERT_TRUE(readUntil(c, "W1 HINT writer reserved", seen, true)) << joined(seen);
  if (countHolding(seen, "W2 HINT writer reserved") == 0) {
    ASSERT_TRUE(readUntil(c, "W2 HINT writer reserved", seen, true)) << joined(seen);
  }
  drivesim({"insert", "0", "auto"});
  drivesim({"insert", "1", "auto"});
  Lines rest = c.readReply();
  EXPECT_EQ(lastLine(rest), "OK cdrecord success") << joined(seen) << joined(rest);
  EXPECT_EQ(countHolding(rest, "101 cdrecord success (copy 1)"), 1) << joined(rest);
  EXPECT_EQ(countHolding(rest, "101 cdrecord success (copy 2)"), 1) << joined(rest);
  EXPECT_GT(countHolding(rest, "W1 "), 0) << joined(rest);
  EXPECT_GT(countHolding(rest, "W2 "), 0) << joined(rest);
  EXPECT_TRUE(daemon_.running());
  for (int i = 0; i < 3; i++) EXPECT_EQ(c.command("noop"), Lines{"OK "});
}

// A client that disconnects while its disc is being written: the write goes on without it, the
// disc is finished and recorded, and the writer is free for the next client right after.
TEST_F(BurnFlow, AClientThatVanishesWhileWritingLeavesAFinishedDiscAndAFreeWriter) {
  oneWriter();
  // The simulated write, its grace time and fixation take a few seconds.
  daemon_.setEnv("DRIVESIM_SPEED", "4");
  startDaemon();
  {
    LineClient gone = client();
    session(gone);
    gone.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(gone, "HINT cdrecord started", seen)) << joined(seen);
  }
  LineClient next = client();
  session(next);
  next.setTimeout(std::chrono::seconds(60));
  Lines reply = next.command("burnSession");
  EXPECT_EQ(lastLine(reply), "OK cdrecord success") << joined(reply);
  std::string sessions = readFile(daemon_.logDir() + "/sessions");
  size_t first = sessions.find(" S OK");
  ASSERT_NE(first, std::string::npos) << sessions;
  EXPECT_NE(sessions.find(" S OK", first + 1), std::string::npos) << sessions;
}

// The answer to a refused medium may name the writer: "W" + its position from 0 at protocol level
// 5, from 1 above it; at lower levels the answer goes without a prefix. The answer is used up (no
// cancel) and the medium is checked again without the check the client gave up.
TEST_F(BurnFlow, AnAnswerNamesTheWriterAsTheProtocolLevelCounts) {
  oneWriter();
  startDaemon();
  drivesim({"fault", "0", "written"});
  const struct {
    int level;
    const char* answer;
  } cases[] = {{4, "setAcceptWithoutUserID"},
               {5, "W0 setAcceptWithoutUserID"},
               {6, "W1 setAcceptWithoutUserID"}};
  for (const auto& t : cases) {
    LineClient c = client(t.level);
    session(c);
    ASSERT_EQ(c.command("setRejectWithoutUserID"), Lines{"OK "});
    c.send("burnSession");
    Lines seen;
    ASSERT_TRUE(readUntil(c, "HINT not empty -> eject", seen)) << t.level << joined(seen);
    c.send(t.answer);
    Lines rest = c.readReply();
    EXPECT_TRUE(has(rest, "HINT CD detected")) << t.level << joined(rest);
    EXPECT_NE(lastLine(rest).rfind("ERR reservation", 0), 0u) << t.level << joined(rest);
    // The answer was no command: nothing else is answered after the burn's final line.
    EXPECT_TRUE(c.readFor(milliseconds(300)).empty()) << t.level;
  }
  EXPECT_NE(logText().find("Server::filterCancel: setAcceptWithoutUserID"), std::string::npos);
}

// Part of a line sent during a wait holds nothing: the wait for a writer goes on, the
// reservation runs out at its time, and the line runs as a command once its line feed comes.
TEST_F(BurnFlow, PartOfALineHoldsNoWait) {
  startWithEmptyWriter();
  LineClient holder = client();
  burnUntilReserved(holder);
  LineClient c = client();
  session(c);
  c.send("burnSession");
  Lines seen;
  ASSERT_TRUE(readUntil(c, "HINT rank 1", seen)) << joined(seen);
  c.sendRaw("no");
  holder.send("cancel");
  EXPECT_EQ(lastLine(holder.readReply()), "ERR reservation cancelled");
  ASSERT_TRUE(readUntil(c, "HINT writer reserved", seen)) << joined(seen);
  auto reserved = std::chrono::steady_clock::now();
  Lines rest = c.readReply();
  auto took = std::chrono::steady_clock::now() - reserved;
  EXPECT_EQ(lastLine(rest), "ERR reservation timeout") << joined(rest);
  // One "minute" of two seconds, kept in whole seconds.
  EXPECT_GE(took, milliseconds(1000));
  c.sendRaw("op\n");
  EXPECT_EQ(c.readReply(), Lines{"OK "});
  expectInStep(c);
}

// A line that comes in parts during a wait counts once it is whole, as if it had come at once: a
// cancel cancels, another command cancels the wait and runs after it, an answer is used up.
TEST_F(BurnFlow, ALineInPartsCountsOnceWhole) {
  // The reservation outlasts the test's steps, however slow the machine.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "60000");
  startWithEmptyWriter();
  const struct {
    const char* first;
    const char* rest;
    bool answer;  // used up: the wait goes on until a cancel
    Lines after;  // the reply of the line after the wait's own
  } cases[] = {
      {"can", "cel\n", false, {}},
      {"no", "op\r\n", false, {"OK "}},
      {"setAcceptEm", "ptyCD\n", true, {}},
  };
  LineClient c = client();
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.first) + t.rest);
    burnUntilReserved(c);
    c.sendRaw(t.first);
    // The first part was read and kept before the rest is sent.
    ASSERT_TRUE(daemon_.waitForOutput("Server::filterCancel: " +
                                      std::to_string(std::strlen(t.first)) +
                                      " bytes of a line so far"))
        << logText();
    c.sendRaw(t.rest);
    if (t.answer) {
      ASSERT_TRUE(daemon_.waitForOutput("Server::filterCancel: setAcceptEmptyCD")) << logText();
      c.send("cancel");
    }
    EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
    if (!t.after.empty()) {
      EXPECT_EQ(c.readReply(), t.after);
    }
    expectInStep(c);
  }
}

// Through TLS, part of a record holds a wait no more than part of a line does: the reservation runs
// out at its time and the record's line runs once the record is whole. Lines that come in one
// record count one after the other: an answer is used up and the cancel after it is seen at once.
TEST_F(BurnFlow, PartOfATlsRecordHoldsNoWait) {
  daemon_.addConfig("SSL = on");
  startWithEmptyWriter();
  const struct {
    const char* lines;  // the record's bytes
    size_t first;       // bytes of the record sent in the wait (0: all)
    const char* waitEnds;
    Lines after;  // the reply once the rest of the record came
  } cases[] = {
      {"noop\n", 3, "ERR reservation timeout", {"OK "}},
      {"noop\n", 8, "ERR reservation timeout", {"OK "}},
      {"setAcceptEmptyCD\ncancel\n", 0, "ERR reservation cancelled", {}},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(std::string(t.lines) + " " + std::to_string(t.first));
    LineClient c = tlsClient();
    // A wait held by the part would keep the reply from coming at all.
    c.setTimeout(std::chrono::seconds(20));
    burnUntilReserved(c);
    std::string record = c.sealed(t.lines);
    size_t first = t.first > 0 ? t.first : record.size();
    ASSERT_LE(first, record.size());
    auto sent = std::chrono::steady_clock::now();
    c.sendOnSocket(record.substr(0, first));
    Lines rest = c.readReply();
    auto took = std::chrono::steady_clock::now() - sent;
    EXPECT_EQ(lastLine(rest), t.waitEnds) << joined(rest);
    if (t.first > 0) {
      // The reservation's "minute" of two seconds, kept in whole seconds.
      EXPECT_GE(took, milliseconds(1000));
      c.sendOnSocket(record.substr(first));
      EXPECT_EQ(c.readReply(), t.after);
    } else {
      EXPECT_NE(logText().find("Server::filterCancel: setAcceptEmptyCD"), std::string::npos);
    }
    expectInStep(c);
  }
}

// An answer handed to another writer of the job stays with that writer's job: when the job ends
// without using it (here the copy's source drive, which waits for no answer), nothing is answered
// for it afterwards.
TEST_F(BurnFlow, AnAnswerLeftOverByItsWriterIsNotAnsweredLater) {
  // The reservation lasts long enough for the answer to arrive during it, however slow the
  // machine, and then runs out.
  daemon_.setEnv("VZ_TEST_WAIT_FOR_CD_MINUTE_MS", "4000");
  startWithEmptyWriter();
  // At level 6 the source drive, second in the writer table, is W2.
  LineClient c = client(6);
  sendUntil(c, "burnCopy", "HINT writer reserved");
  c.send("W2 setAcceptEmptyCD");
  Lines rest = c.readReply();
  EXPECT_EQ(lastLine(rest), "ERR reservation timeout") << joined(rest);
  EXPECT_NE(logText().find("Server::filterCancel: answer handed to writer 1"), std::string::npos)
      << logText();
  expectInStep(c);
}

// The reservation notice fills in the writer's number, its kind and the minutes of waitForCD.
TEST_F(BurnFlow, TheReservationNoticeNamesTheWriter) {
  startWithEmptyWriter();
  LineClient c = client();
  session(c);
  c.send("burnSession");
  Lines seen;
  ASSERT_TRUE(readUntil(c, "HINT writer reserved", seen)) << joined(seen);
  EXPECT_TRUE(has(seen, "INFO The CD-writer No. 1 (CD-R(W)) was reserved for 1 minutes."))
      << joined(seen);
  c.send("cancel");
  EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
}

// A copy whose reservation times out releases both the reader and the writer.
TEST_F(BurnFlow, ACopyThatTimesOutReleasesReaderAndWriter) {
  startWithEmptyWriter();
  LineClient c = client();
  Lines reply = c.command("burnCopy");
  EXPECT_EQ(lastLine(reply), "ERR reservation timeout") << joined(reply);
  EXPECT_TRUE(has(reply,
                  "INFO Please insert the master CD into the drive No. 2 (VIRTUAL "
                  "DVDROM-16 1.0)!"))
      << joined(reply);
  // The reader's tray was opened for the master and again when the copy failed; the output of
  // both runs is kept (in the daemon's log at this log level).
  EXPECT_EQ(occurrences(logText(), "Identification : 'DVDROM-16"), 2) << logText();
  // Both are free: a second copy is reserved its reader and its writer without waiting.
  c.send("burnCopy");
  Lines again;
  ASSERT_TRUE(readUntil(c, "HINT writer reserved", again)) << joined(again);
  EXPECT_EQ(countStarting(again, "HINT rank"), 0) << joined(again);
  c.send("cancel");
  EXPECT_EQ(lastLine(c.readReply()), "ERR reservation cancelled");
}

// At protocol level 1 a disc is closed unless the burn command holds the word "multi".
TEST_F(BurnFlow, TheWordMultiLeavesTheDiscOpen) {
  oneWriter();
  daemon_.addConfig("ejectOnDone = off");
  startDaemon();
  for (const char* line : {"burnSession", "burnSession multi"}) {
    drivesim({"insert", "0", "CD-R"});
    LineClient c = daemon_.connectClient();
    session(c);
    Lines reply = c.command(line);
    ASSERT_EQ(lastLine(reply), "OK cdrecord success") << line << joined(reply);
    std::string status = drivesim({"status"}).out;
    bool multi = std::string(line).find("multi") != std::string::npos;
    EXPECT_NE(status.find(multi ? "medium=CD-R open" : "medium=CD-R closed"), std::string::npos)
        << line << "\n"
        << status;
  }
}

}  // namespace
}  // namespace vz::test
