// The client's own rules, each shown against a stand-in server that says exactly what the case
// needs: broken and garbage servers, a file that shrinks while it is sent, Ctrl-C during a wait,
// refused media answered by flag, image sectors and placeholders, and the settings' order.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "client/Client.h"
#include "client/Display.h"
#include "client/FakeServer.h"
#include "client/KnownServers.h"
#include "client/Settings.h"
#include "client/StatusPage.h"
#include "client/Upload.h"

namespace vz::client {
namespace {

namespace fs = std::filesystem;
using test::FakePeer;
using test::FakeServer;

struct Outcome {
  int status;
  std::string out, err;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("client-test-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    interrupts = 0;
  }
  void TearDown() override {
    interrupts = 0;
    fs::remove_all(dir_);
  }
  // ask, when given, makes the run one on a terminal that answers the client's questions.
  Outcome run(int port, std::vector<std::string> args,
              const std::map<std::string, std::string>& more = {},
              std::function<bool(const std::string&)> ask = nullptr) {
    Environment env;
    env.terminal = static_cast<bool>(ask);
    env.askYesNo = ask;
    env.variables = {{"HOME", dir_.string()},
                     {"PELMORA_HOST", "127.0.0.1"},
                     {"PELMORA_PORT", std::to_string(port)}};
    env.variables.insert(more.begin(), more.end());
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    int status = runClient(args, env);
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    return {status, out, err};
  }
  std::string file(const std::string& name, const std::string& content) {
    std::string path = (dir_ / name).string();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }

  fs::path dir_;
};

// The script returns after 1000 of 3145728 bytes, and FakeServer then shuts the connection, so the
// client meets the break while it is still sending. A lost connection gives status 3, unlike the 1
// for an ERR from the server in the tests below.
TEST_F(ClientTest, ServerThatClosesInTheMiddleOfAnUpload) {
  std::string big = file("tree/big", std::string(3 << 20, 'x'));
  FakeServer server([](FakePeer& p) {
    FakeServer::greet(p);
    p.okUntil("putFile");
    p.readBytes(1000);  // then the server goes away
  });
  Outcome o = run(server.port(), {"burn", (dir_ / "tree").string()});
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("connection"), std::string::npos) << o.err;
  EXPECT_EQ(o.out.find("done"), std::string::npos) << o.out;
}

// Whatever else listens at the port is named as no daemon; a greeting cut off is a broken
// connection. The client does not wait for the end of another server's answer.
TEST_F(ClientTest, ServerThatSendsGarbage) {
  const struct {
    const char* answer;
    bool thenClose;
    const char* error;
  } cases[] = {
      {"HTTP/1.0 400 Bad Request\r\n\r\n<html>no</html>\n", true,
       " answered \"HTTP/1.0 400 Bad Request\", which is no greeting of a Vedizodez server; is "
       "the port right?"},
      {"SSH-2.0-OpenSSH_9.2\r\n", false, " answered \"SSH-2.0-OpenSSH_9.2\", which is no greeting"},
      {"INFO half a line", true, "the server closed the connection in the middle of a line"},
      {"", true, " closed the connection before it greeted (a server that is busy, or no"},
  };
  for (const auto& c : cases) {
    FakeServer server([&](FakePeer& p) {
      p.readLine();
      p.send(c.answer);
      // A server that goes on waiting is left by the client.
      if (!c.thenClose) p.readLine();
    });
    Outcome o = run(server.port(), {"info"});
    EXPECT_EQ(o.status, 3) << c.answer;
    EXPECT_NE(o.err.find(c.error), std::string::npos) << o.err;
  }
}

// Once putFile has announced 16777216 bytes the server counts on them, so the client must still
// send that many after the file has shrunk to 1 MiB. Then it takes the file back with remove. So
// large a file does not usually fit into the socket buffers, so the truncation comes in time.
TEST_F(ClientTest, FileThatShrinksWhileItIsSentIsTakenOutAgain) {
  std::string path = file("tree/grows", std::string(16 << 20, 'a'));
  std::string removed;
  FakeServer server([&](FakePeer& p) {
    FakeServer::greet(p);
    std::string put = p.okUntil("putFile");
    // Announced 16 MiB; the file loses most of it while the client is still sending.
    ::truncate(path.c_str(), 1 << 20);
    std::string bytes = p.readBytes(16 << 20);
    p.send(bytes.size() == (16u << 20) ? "OK file stored\n" : "ERR short\n");
    removed = p.readLine();
    p.send("OK file removed\n");
    // Keeps the connection open until the client hangs up or sends another line, so it can read
    // the last answer.
    p.readLine();
  });
  Outcome o = run(server.port(), {"burn", (dir_ / "tree").string()});
  // Joins the script's thread, which writes removed; without it the comparison below could read
  // the string too early.
  server.finish();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_NE(o.err.find("grows changed while it was uploaded; nothing was written"),
            std::string::npos)
      << o.err;
  EXPECT_EQ(removed, "remove tree/grows");
}

TEST_F(ClientTest, CtrlCDuringAWaitSendsCancelAndWaitsForTheAnswer) {
  file("tree/a", "a");
  FakeServer server([](FakePeer& p) {
    FakeServer::takeOneByteFileUntil(p, "burnSession");
    p.send("HINT rank 1\n199 1 SIM CD-R writing 40%\n");
    interrupts = 1;  // what the Ctrl-C handler does
    // Passes over any other line the client may still send. A client that hangs up without cancel
    // ends the loop as well, so the test fails instead of hanging.
    for (;;) {
      std::string line = p.readLine();
      if (line == "cancel" || p.closed()) break;
    }
    p.send("ERR waiting for writer cancelled\n");
  });
  Outcome o = run(server.port(), {"burn", (dir_ / "tree").string()});
  std::vector<std::string> sent = server.finish();
  EXPECT_EQ(o.status, 1);
  // This text is sent after cancel has arrived, so finding it proves that the client stayed for
  // the answer.
  EXPECT_NE(o.err.find("server: waiting for writer cancelled"), std::string::npos) << o.err;
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), "cancel");
}

// A cancel that comes while the disc is being written is taken too late: the burn ends well,
// and the client says that the cancel did not stop it.
TEST_F(ClientTest, CtrlCWhileWritingSaysThatTheJobWasFinished) {
  file("tree/a", "a");
  FakeServer server([](FakePeer& p) {
    FakeServer::takeOneByteFileUntil(p, "burnSession");
    p.send("HINT cdrecord started\nHINT Track 01: 3 of 10\n");
    interrupts = 1;
    while (p.readLine() != "cancel" && !p.closed()) {
    }
    p.send("HINT fixating\nOK cdrecord success\n");
  });
  Outcome o = run(server.port(), {"burn", (dir_ / "tree").string()});
  server.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.err.find("a disc being written is finished first"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("the server finished the job before it took the cancel"), std::string::npos)
      << o.err;
  EXPECT_NE(o.out.find("cdrecord success"), std::string::npos) << o.out;
}

// The server says "cdrecord started" (or "growisofs started" for a DVD) when the tool starts on
// the disc, for a read and a blank too; the progress line names what the job does. The size a
// DVD run reports ("KByte") is a figure, not a state.
TEST_F(ClientTest, ProgressNamesWhatTheJobDoesToTheDisc) {
  file("tree/a", "a");
  const struct {
    std::vector<std::string> args;
    const char* command;
    const char* started;
    const char* shown;
  } cases[] = {
      {{"burn", (dir_ / "tree").string()}, "burnSession", "cdrecord", "writing [############---"},
      {{"burn", (dir_ / "tree").string()}, "burnSession", "growisofs", "writing [############---"},
      {{"blank"}, "blank", "cdrecord", "blanking [############---"},
      {{"blank"}, "blank", "growisofs", "blanking [############---"},
      {{"read", "--session", "disc"}, "readImage", "cdrecord", "reading [############---"},
  };
  for (const auto& c : cases) {
    FakeServer server([&c](FakePeer& p) {
      if (std::string(c.command) == "burnSession") {
        FakeServer::takeOneByteFileUntil(p, c.command);
      } else {
        FakeServer::greet(p, "HINT importImageSupport\n");
        p.okUntil(c.command);
      }
      p.send(std::string("HINT ") + c.started +
             " started\nHINT percentDone 50.000000\nHINT KByte 380\nOK done\n");
      p.okUntil("\x01");  // whatever follows, up to the end of the connection
    });
    Outcome o = run(server.port(), c.args, {{"PELMORA_USER", "alice"}, {"PELMORA_PASSWORD", "x"}});
    server.finish();
    std::string label = std::string(c.command) + " " + c.started;
    EXPECT_EQ(o.status, 0) << label << o.err;
    EXPECT_NE(o.out.find(c.shown), std::string::npos) << label << "\n" << o.out;
    EXPECT_EQ(o.out.find("KByte"), std::string::npos) << label << "\n" << o.out;
  }
}

// An upload beyond the session limit of the greeting is refused before anything is sent; one
// exactly at the limit goes on.
TEST_F(ClientTest, UploadBeyondTheSessionLimitStopsBeforeAnythingIsSent) {
  std::string atLimit = file("small/a", std::string(1 << 20, 's'));
  std::string beyond = file("big/a", std::string(3 << 19, 'b'));
  std::string iso = (dir_ / "x.iso").string();
  const struct {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"burn", atLimit}, false},
      {{"burn", beyond}, true},
      {{"upload", "--session", "s", beyond}, true},
      {{"image", beyond, "-o", iso}, true},
  };
  for (const auto& c : cases) {
    FakeServer server([](FakePeer& p) {
      FakeServer::greet(p, "HINT maxMBTransferPerProject 1\n");
      p.okUntil("putFile");
    });
    Outcome o = run(server.port(), c.args, {{"PELMORA_USER", "alice"}, {"PELMORA_PASSWORD", "x"}});
    std::vector<std::string> sent = server.finish();
    bool putFile = !sent.empty() && sent.back().rfind("putFile", 0) == 0;
    EXPECT_EQ(putFile, !c.refused) << c.args[0] << " " << c.args.back();
    if (!c.refused) continue;
    EXPECT_EQ(o.status, 1) << c.args[0];
    EXPECT_NE(o.err.find("the files come to 1.5 MB, more than the 1 MB this server takes into "
                         "one session (its setting maxMBytesPerSession); nothing was sent"),
              std::string::npos)
        << o.err;
    for (const std::string& line : sent) {
      EXPECT_TRUE(line.rfind("newSession", 0) != 0 && line.rfind("saveProject", 0) != 0) << line;
    }
  }
}

// The boot image must be a file of the upload, named by its path on the disc; any other name
// stops the command before it connects.
TEST_F(ClientTest, BootImageMustBeAFileOfTheUpload) {
  file("tree/isolinux/boot.img", "b");
  std::string tree = (dir_ / "tree").string();
  std::string iso = (dir_ / "x.iso").string();
  const struct {
    std::vector<std::string> args;
    bool refused;
  } cases[] = {
      {{"burn", "--boot", "isolinux/boot.img", tree + "/"}, false},
      {{"burn", "--boot", "/isolinux/boot.img", tree + "/"}, false},
      {{"burn", "--boot", "tree/isolinux/boot.img", tree}, false},
      {{"burn", "--boot", "isolinux/boot.img", tree}, true},
      {{"burn", "--boot", "isolinux", tree + "/"}, true},
      {{"image", "--boot", "boot.img", tree + "/", "-o", iso}, true},
  };
  for (const auto& c : cases) {
    FakeServer server([](FakePeer& p) {
      FakeServer::greet(p);
      p.okUntil("putFile");
    });
    Outcome o = run(server.port(), c.args);
    if (c.refused) {
      EXPECT_EQ(o.status, 2) << c.args[2];
      EXPECT_NE(o.err.find("--boot " + c.args[2] +
                           " names no file of the upload; give the boot image's path on the disc"),
                std::string::npos)
          << o.err;
      continue;  // the server is left without a connection
    }
    std::vector<std::string> sent = server.finish();
    EXPECT_TRUE(!sent.empty() && sent.back().rfind("putFile", 0) == 0) << c.args[2];
  }
}

// More copies than the greeting's maxCopies (1 when it names none) are refused before the
// upload, with the figure; as many as it allows go on.
TEST_F(ClientTest, CopiesBeyondTheServersMostAreRefusedWithTheFigure) {
  std::string tree = file("tree/a", "a");
  const struct {
    std::string hints;
    const char* copies;
    std::string refusal;  // empty: the burn goes on to its upload
  } cases[] = {
      {"HINT maxCopies 3\n", "3", ""},
      {"HINT maxCopies 3\n", "4",
       "this server makes at most 3 copies of a disc (its setting "
       "maxCopies), not 4"},
      {"", "1", ""},
      {"", "2", "this server makes at most 1 copy of a disc (its setting maxCopies), not 2"},
  };
  for (const auto& c : cases) {
    FakeServer server([&c](FakePeer& p) {
      FakeServer::greet(p, c.hints);
      p.okUntil("putFile");
    });
    Outcome o = run(server.port(), {"burn", "--copies", c.copies, tree});
    std::vector<std::string> sent = server.finish();
    bool uploaded = !sent.empty() && sent.back().rfind("putFile", 0) == 0;
    EXPECT_EQ(uploaded, c.refusal.empty()) << c.hints << c.copies << o.err;
    if (c.refusal.empty()) continue;
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find(c.refusal), std::string::npos) << o.err;
  }
}

// A job that needs a feature the greeting did not announce stops before any of it is sent, with
// the setting that is missing; announced, the same job goes on to its first step.
TEST_F(ClientTest, JobsTheServerDoesNotOfferStopBeforeAnythingIsSent) {
  std::string wav = file("a.wav", "w"), mp3 = file("b.mp3", "m"), ogg = file("c.ogg", "o");
  const std::map<std::string, std::string> alice = {{"PELMORA_USER", "alice"},
                                                    {"PELMORA_PASSWORD", "x"}};
  const struct {
    std::string hints;
    std::vector<std::string> args;
    std::string refusal;  // empty: the job goes on and sends step
    std::string step;
  } cases[] = {
      {"",
       {"audio", wav},
       "this server makes no audio CDs (its setting audioCDSupport is off)",
       "putTrack"},
      {"HINT audioCDSupport\nHINT ogg\n",
       {"audio", wav, mp3, ogg},
       "does not decode MP3 files like " + mp3 + " (its setting MP3decoding is off)",
       "putTrack"},
      {"HINT audioCDSupport\nHINT mp3\n",
       {"audio", mp3, ogg},
       "does not decode Ogg files like " + ogg + " (its setting oggDecoding is off)",
       "putTrack"},
      {"HINT audioCDSupport\nHINT mp3\nHINT ogg\n", {"audio", wav, mp3, ogg}, "", "putTrack"},
      {"HINT audioCDSupport\n", {"copy"}, "makes no copies of discs", "burnCopy"},
      {"HINT copySupport\n", {"copy"}, "", "burnCopy"},
      {"HINT copySupport\n",
       {"read", "--session", "disc"},
       "does not read discs into sessions (its setting importImageSupport is off)",
       "readImage"},
      {"HINT importImageSupport\n", {"read", "--session", "disc"}, "", "readImage"},
  };
  for (const auto& c : cases) {
    std::string step = c.step;
    FakeServer server([&c](FakePeer& p) {
      FakeServer::greet(p, c.hints);
      p.okUntil(c.step);  // the job's step, or the end of the connection
    });
    Outcome o = run(server.port(), c.args, alice);
    std::vector<std::string> sent = server.finish();
    bool stepSent = std::any_of(sent.begin(), sent.end(), [&step](const std::string& line) {
      return line.rfind(step, 0) == 0;
    });
    std::string label = c.args[0] + " with " + c.hints;
    if (c.refusal.empty()) {
      EXPECT_TRUE(stepSent) << label << o.err;
      continue;
    }
    EXPECT_EQ(o.status, 1) << label;
    EXPECT_NE(o.err.find(c.refusal), std::string::npos) << label << o.err;
    EXPECT_FALSE(stepSent) << label;
    for (const std::string& line : sent) {
      EXPECT_TRUE(line.rfind("newSession", 0) != 0 && line.rfind("saveProject", 0) != 0)
          << label << ": " << line;
    }
  }
}

// Each case sends a refusal and expects the command for the flag as the client's next line. In the
// first, the plain 901 line must draw no answer, and the W2 of the refusal returns in front of the
// command. In the last, the user's space goes back as %20.
TEST_F(ClientTest, RefusedMediaAreAnsweredByFlagForTheirWriter) {
  file("tree/a", "a");
  const struct {
    const char* lines;
    const char* flag;
    const char* answer;
  } cases[] = {
      {"901 CD-R\nW2 901 CD-RW expected, CD-R found -> eject\n", "--accept-other-medium",
       "W2 setAcceptMedium"},
      {"902 medium is blank -> eject\n", "--accept-blank", "setAcceptEmptyCD"},
      {"904 no user ID -> eject\n", "--accept-no-user-id", "setAcceptWithoutUserID"},
      {"903 bob smith\n905 invalid user ID \"bob smith\" -> eject\n", "--accept-other-user",
       "setAcceptKey2 bob%20smith"},
  };
  for (const auto& c : cases) {
    std::string answer;
    FakeServer server([&](FakePeer& p) {
      FakeServer::takeOneByteFileUntil(p, "burnSession");
      p.send(c.lines);
      answer = p.readLine();
      p.send("OK cdrecord success\n");
      p.readLine();
    });
    Outcome o = run(server.port(), {"burn", c.flag, (dir_ / "tree").string()});
    server.finish();
    EXPECT_EQ(o.status, 0) << c.flag << o.err;
    EXPECT_EQ(answer, c.answer);
  }

  // Without the flag and without a terminal the client only says what it could do.
  FakeServer server([](FakePeer& p) {
    FakeServer::takeOneByteFileUntil(p, "burnSession");
    p.send("902 medium is blank -> eject\nERR reservation timeout\n");
  });
  Outcome o = run(server.port(), {"burn", (dir_ / "tree").string()});
  EXPECT_EQ(o.status, 1);
  EXPECT_NE(o.err.find("run with --accept-blank"), std::string::npos) << o.err;
}

// A refusal answered yes on the terminal is answered so for the rest of the job: the refusal of
// the next blank disc, sent while the question waited, is not asked about again.
TEST_F(ClientTest, MediumAcceptedOnTheTerminalIsNotAskedAboutAgain) {
  file("tree/a", "a");
  std::vector<std::string> answers;
  FakeServer server([&answers](FakePeer& p) {
    FakeServer::takeOneByteFileUntil(p, "burnSession");
    p.send("902 medium is blank -> eject\n902 medium is blank -> eject\n");
    answers.push_back(p.readLine());
    answers.push_back(p.readLine());
    p.send("903 bob\n905 invalid user ID \"bob\" -> eject\nOK cdrecord success\n");
    answers.push_back(p.readLine());
  });
  std::vector<std::string> asked;
  Outcome o = run(server.port(), {"burn", (dir_ / "tree").string()}, {},
                  [&asked](const std::string& question) {
                    asked.push_back(question);
                    return true;
                  });
  server.finish();
  EXPECT_EQ(o.status, 0) << o.err;
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_NE(asked[0].find("Use the blank medium?"), std::string::npos) << asked[0];
  EXPECT_NE(asked[1].find("Use the medium of that user ID?"), std::string::npos) << asked[1];
  EXPECT_EQ(answers, (std::vector<std::string>{"setAcceptEmptyCD", "setAcceptEmptyCD",
                                               "setAcceptKey2 bob"}));
}

TEST_F(ClientTest, ImageSectorsAndPlaceholdersLandInTheFileOnlyWhenComplete) {
  file("tree/a", "a");
  std::string s1(2048, '1'), s2(2048, '2');
  auto script = [&](bool complete) {
    return [&, complete](FakePeer& p) {
      FakeServer::takeOneByteFileUntil(p, "createImage");
      // Each 701 line is followed by 2048 raw bytes. The 702 line stands for a file of 5000 bytes
      // without sending them: that rounds up to 3 sectors, numbers 2 to 4, so the next is sector 5
      // and the image holds 3 * 2048 zero bytes between.
      p.send("HINT making image\n701 sector 1\n" + s1 + "702 5000 my%20file\n701 sector 5\n" + s2);
      p.send(complete ? "OK cdrecord success\n" : "ERR Unexpected end of outStream\n");
    };
  };
  std::string iso = (dir_ / "out.iso").string();
  {
    FakeServer server(script(true));
    Outcome o = run(server.port(), {"image", (dir_ / "tree").string(), "-o", iso});
    EXPECT_EQ(o.status, 0) << o.err;
  }
  std::ifstream in(iso, std::ios::binary);
  std::string image((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(image, s1 + std::string(3 * 2048, '\0') + s2);
  fs::remove(iso);
  {
    FakeServer server(script(false));
    Outcome o = run(server.port(), {"image", (dir_ / "tree").string(), "-o", iso});
    EXPECT_EQ(o.status, 1);
  }
  // All sectors arrived in this run too, so it is the closing ERR that decides: neither the image
  // nor a .part file may remain.
  EXPECT_FALSE(fs::exists(iso));
  EXPECT_FALSE(fs::exists(iso + ".part"));
}

// What a "percentDone" hint shows: a figure beyond 100 (a tool line that only begins with a
// number) is shown as 100, in the plain lines and in the JSON events alike.
TEST(ClientDisplay, PercentStaysWithinTheWay) {
  const struct {
    Display::Mode mode;
    const char* hint;
    const char* shown;
  } cases[] = {
      {Display::Mode::kPlain, "percentDone 42.500000",
       "making image [##########--------------]  42.5%"},
      {Display::Mode::kPlain, "percentDone 191.000000",
       "making image [########################] 100.0%"},
      {Display::Mode::kJson, "percentDone 191.000000",
       "\"percent\":100.0,\"text\":\"percentDone 191.000000\""},
      {Display::Mode::kJson, "percentDone -3", "\"percent\":0.0,"},
  };
  for (const auto& c : cases) {
    char* text = nullptr;
    size_t length = 0;
    FILE* out = open_memstream(&text, &length);
    {
      Display d(c.mode, out, out);
      d.serverLine(parseServerLine("HINT making image"));
      d.serverLine(parseServerLine(std::string("HINT ") + c.hint));
    }
    std::fclose(out);
    std::string shown(text, length);
    std::free(text);
    EXPECT_NE(shown.find(c.shown), std::string::npos) << c.hint << "\n" << shown;
  }
}

// Server text reaches the terminal without its control bytes: an escape sequence (clear the
// screen, retitle the window), a carriage return that would overwrite the line, a C1 control in
// UTF-8 form. Every kind of line the display prints is tried, in plain and terminal mode.
TEST(ClientDisplay, ServerTextCannotSteerTheTerminal) {
  const struct {
    const char* line;
    const char* shown;
  } cases[] = {
      {"INFO a\x1b[2Jb\rc", "a?[2Jb?c"},
      {"ERR x\x1b]0;owned\x07y", "x?]0;owned?y"},
      {"HINT burning\x1b[31m disc", "burning?[31m disc"},
      {"199 1 VIRTUAL\x1b[1A idle", "writer 1 VIRTUAL?[1A idle"},
      {"901 medium \xc2\x9b"
       "2J \xc3\xa9t\xc3\xa9",
       "medium ?2J \xc3\xa9t\xc3\xa9"},
  };
  for (Display::Mode mode : {Display::Mode::kPlain, Display::Mode::kTerminal}) {
    for (const auto& c : cases) {
      char* text = nullptr;
      size_t length = 0;
      FILE* out = open_memstream(&text, &length);
      {
        Display d(mode, out, out);
        ServerLine line = parseServerLine(c.line);
        if (line.kind == "ERR") {
          d.error(line.text);
        } else {
          d.serverLine(line);
        }
      }
      std::fclose(out);
      std::string shown(text, length);
      std::free(text);
      EXPECT_NE(shown.find(c.shown), std::string::npos) << c.line << "\n" << shown;
      // What is left of escapes is the display's own cursor movement, none of the server's.
      for (const char* planted :
           {"\x1b[2J", "\x1b]0;", "\x1b[31m", "\x1b[1A", "\xc2\x9b", "b\rc"}) {
        EXPECT_EQ(shown.find(planted), std::string::npos) << c.line << "\n" << shown;
      }
    }
  }
}

TEST(ClientSettings, FileThenEnvironmentThenOptions) {
  Settings s;
  // Name and value may be parted by an equals sign, with or without spaces, or by a space alone;
  // comments and empty lines are passed over.
  applyConfigText(s, "# comment\n\nhost = disc.example.org\nport 4000\ntls = yes\nuser=ann\n",
                  "config");
  EXPECT_EQ(s.host, "disc.example.org");
  EXPECT_EQ(s.port, 4000);
  EXPECT_TRUE(s.tls);
  EXPECT_EQ(s.user, "ann");
  // The environment replaces just what it names: port goes from 4000 to 4001 and tls from on to
  // off, while host keeps the value of the file.
  applyEnvironment(s, {{"PELMORA_PORT", "4001"}, {"PELMORA_TLS", "off"}});
  EXPECT_EQ(s.port, 4001);
  EXPECT_FALSE(s.tls);
  EXPECT_EQ(s.host, "disc.example.org");

  const struct {
    const char* text;
    const char* error;
  } bad[] = {{"port = 0\n", "config:1: port must be a number from 1 to 65535"},
             {"\nport = 12ab\n", "config:2: port must be a number"},
             {"tls = maybe\n", "config:1: tls takes yes or no"},
             {"host =\n", "config:1: empty host"},
             {"speed = 4\n", "config:1: unknown setting speed"}};
  for (const auto& b : bad) {
    Settings t;
    try {
      applyConfigText(t, b.text, "config");
      ADD_FAILURE() << b.text;
    } catch (const UsageError& e) {
      // rfind from position 0 tests for a prefix, so the message may go on after the part listed.
      EXPECT_EQ(e.message.rfind(b.error, 0), 0u) << e.message;
    }
  }
  EXPECT_EQ(defaultConfigDir({{"HOME", "/home/ann"}}), "/home/ann/.config/pelmora");
  EXPECT_EQ(defaultConfigDir({{"HOME", "/home/ann"}, {"XDG_CONFIG_HOME", "/cfg"}}), "/cfg/pelmora");
}

TEST(ClientLines, ServerLinesTakenApart) {
  // A leading W and number become writer, which is 0 when there is none, and a number such as 199
  // at the front gives kind code. A line that is not understood, such as "Wx HINT a", is kept
  // whole as text under kind other.
  const struct {
    const char* line;
    int writer;
    const char* kind;
    int code;
    const char* text;
  } cases[] = {
      {"OK ", 0, "OK", 0, ""},
      {"ERR no open session", 0, "ERR", 0, "no open session"},
      {"W2 HINT percentDone 42.000000", 2, "HINT", 0, "percentDone 42.000000"},
      {"199 1 SIM CD-R reserved 00:09:59", 0, "code", 199, "1 SIM CD-R reserved 00:09:59"},
      {"W1 901 CD-R", 1, "code", 901, "CD-R"},
      {"CDRECORD Track 01:   3 of  10 MB written", 0, "CDRECORD", 0,
       "Track 01:   3 of  10 MB written"},
      {"Wx HINT a", 0, "other", 0, "Wx HINT a"},
      {"garbage", 0, "other", 0, "garbage"},
  };
  for (const auto& c : cases) {
    ServerLine l = parseServerLine(c.line);
    EXPECT_EQ(l.writer, c.writer) << c.line;
    EXPECT_EQ(l.kind, c.kind) << c.line;
    EXPECT_EQ(l.code, c.code) << c.line;
    EXPECT_EQ(l.text, c.text) << c.line;
  }
  EXPECT_EQ(jsonString("a\"b\\c\n"), "\"a\\\"b\\\\c\\u000A\"");
  EXPECT_EQ(jsonString("caf\xC3\xA9"), "\"caf\xC3\xA9\"");
  // The byte E9 alone is not valid UTF-8 and is read as Latin-1, while the UTF-8 pair C3 A9 above
  // passes unchanged.
  EXPECT_EQ(jsonString("caf\xE9"), "\"caf\\u00E9\"");
}

TEST(ClientKnownServers, RememberReplaceAndKeepOtherLines) {
  fs::path dir = fs::temp_directory_path() / ("known-" + std::to_string(getpid()));
  fs::remove_all(dir);
  KnownServers known((dir / "sub/known_servers").string());
  EXPECT_FALSE(known.find("a:1"));
  known.remember("a:1", "SHA256:AA");
  known.remember("b:2", "SHA256:BB");
  {
    std::ofstream append(known.path(), std::ios::app);
    append << "# a note\n";
  }
  // Replaces the fingerprint in place: a:1 stays the first line, and the note, which is no server
  // entry, survives.
  known.remember("a:1", "SHA256:CC");
  EXPECT_EQ(known.find("a:1").value_or(""), "SHA256:CC");
  EXPECT_EQ(known.find("b:2").value_or(""), "SHA256:BB");
  EXPECT_FALSE(known.find("a:2"));
  std::ifstream in(known.path());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "a:1 SHA256:CC\nb:2 SHA256:BB\n# a note\n");
  struct stat st {};
  ASSERT_EQ(stat(known.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  fs::remove_all(dir);
}

// The writers table is told from the other tables of the status page by its five headings; its
// cells lose their markup and entities.
TEST(ClientStatusPage, WritersTableRows) {
  // The first table has six headings, and its row must not appear. In the second, a line feed or a
  // double space becomes one space, the leading non-breaking space is trimmed, and the row with
  // the single cell x is dropped.
  const std::string page =
      "<table><tr bgcolor=\"#ccc\">\n<th>No</th><th>Date</th><th>Time</th><th>User</th>"
      "<th>Size</th><th>Result</th>\n</tr>\n<tr><td>1</td><td>a</td><td>b</td><td>c</td>"
      "<td>d</td><td>e</td></tr>\n</table>\n"
      "<TABLE class=\"data\"><tr bgcolor=\"#ccc\">\n<th>No</th><th>Writer</th><th>Media</th>"
      "<th>State</th><th>Progress</th>\n</tr>\n"
      "<tr><td align=\"right\">1</td><td>A&amp;B &lt;CDRW&gt;  1.0</td><td>CD-R, CD-RW</td>"
      "<td>reserved by ann@host</td><td>00:01:30</td></tr>"
      "<tr><td>2</td><td>DVD\nwriter</td><td>DVD+R</td><td><b>writing</b> (cdrecord)</td>"
      "<td>&nbsp;45%</td></tr><tr><td>x</td></tr>\n</TABLE>";
  std::vector<WriterRow> rows = parseWritersTable(page);
  ASSERT_EQ(rows.size(), 2u);
  const WriterRow expected[] = {
      {"1", "A&B <CDRW> 1.0", "CD-R, CD-RW", "reserved by ann@host", "00:01:30"},
      {"2", "DVD writer", "DVD+R", "writing (cdrecord)", "45%"}};
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(rows[i].number, expected[i].number);
    EXPECT_EQ(rows[i].ident, expected[i].ident);
    EXPECT_EQ(rows[i].media, expected[i].media);
    EXPECT_EQ(rows[i].state, expected[i].state);
    EXPECT_EQ(rows[i].progress, expected[i].progress);
  }
  EXPECT_TRUE(parseWritersTable("<html><table><tr><th>a</th></tr></table></html>").empty());
  EXPECT_TRUE(parseWritersTable("not a page <table").empty());
}

// The digest that decides whether a finished upload is taken again: equal for the same tree
// walked twice, different after any change a later upload would carry, and never equal for a
// tree with a file written just now.
// Every path that stops an upload is found in one walk: one alone is the error itself, several
// are each named and then counted; a path without a fault is no reason to stop.
TEST_F(ClientTest, EveryPathThatStopsAnUploadIsNamedAtOnce) {
  file("tree/good", "g");
  std::string odd1 = file("tree/one\nline", "1"), odd2 = file("tree/sub/two\tline", "2");
  std::string missing = (dir_ / "missing").string();
  const struct {
    std::vector<std::string> paths;
    std::vector<std::string> named;  // through the callback
    std::string error;
  } cases[] = {
      {{(dir_ / "tree/good").string()}, {}, ""},
      {{missing}, {}, "cannot read " + missing + ": No such file or directory"},
      {{(dir_ / "tree").string(), missing},
       {odd1 + ": the name holds a control character", odd2 + ": the name holds a control",
        "cannot read " + missing},
       "3 paths cannot be sent; nothing was sent"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> named;
    std::string error;
    try {
      collectUpload(c.paths, [&named](const std::string& text) { named.push_back(text); });
    } catch (const UploadError& e) {
      EXPECT_TRUE(e.beforeStart);
      error = e.message;
    }
    EXPECT_EQ(error.find(c.error), 0u) << error;
    EXPECT_EQ(c.error.empty(), error.empty()) << error;
    ASSERT_EQ(named.size(), c.named.size()) << error;
    for (size_t i = 0; i < named.size(); i++) {
      EXPECT_EQ(named[i].find(c.named[i]), 0u) << named[i];
    }
  }
}

// The digest that decides whether a finished upload is taken again: equal for the same tree
// walked twice, different after any change a later upload would carry, and never equal for a
// tree with a file written just now.
TEST(ClientTreeDigest, ChangesWithEveryChangeOfTheTree) {
  fs::path dir = fs::temp_directory_path() / ("digest-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir / "t/sub");
  std::ofstream(dir / "t/a.txt") << "first";
  std::ofstream(dir / "t/sub/b.txt") << "second";
  // Last written an hour ago: their times tell every later write apart.
  for (const char* name : {"t/a.txt", "t/sub/b.txt", "t/sub", "t"}) {
    // Without this, the files just created would give a digest that never repeats, and the
    // comparison of two walks below would fail.
    fs::last_write_time(dir / name, fs::file_time_type::clock::now() - std::chrono::hours(1));
  }
  std::string tree = (dir / "t").string() + "/";
  auto digest = [&] { return treeDigest(collectUpload({tree}, nullptr)); };
  const std::string original = digest();
  EXPECT_EQ(digest(), original);
  EXPECT_EQ(original.size(), 64u);
  // The changes add up on one tree, so each is compared with the digest just before it. A new mode
  // or name leaves the file's own write time as it was. The last swaps five bytes for five, so the
  // size cannot give it away.
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"mode", [&] { fs::permissions(dir / "t/sub/b.txt", fs::perms::owner_read); }},
      {"renamed", [&] { fs::rename(dir / "t/sub/b.txt", dir / "t/sub/c.txt"); }},
      {"same size, new bytes", [&] { std::ofstream(dir / "t/a.txt") << "FIRST"; }},
  };
  std::string before = original;
  for (const auto& c : changes) {
    c.apply();
    std::string after = digest();
    EXPECT_NE(after, before) << c.change;
    before = after;
  }
  // a.txt was written just now: no two walks agree.
  EXPECT_NE(digest(), digest());
  fs::remove_all(dir);
}

}  // namespace
}  // namespace vz::client
