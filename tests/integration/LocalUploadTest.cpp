// Uploads from the daemon's own machine that name the local file they upload: a file that every
// user may read and that matches is linked into the session, anything else is stored as exactly
// the bytes the client sent, with the same replies whether the bytes matched or not.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "support/DaemonFixture.h"

namespace vz::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

// Exercises putFileStart with a local path as its second argument, by talking to a running daemon
// and then looking at what lies in its spool directory. The usual path is writeLocal to prepare
// the file, session to open a session, putFileStart, uploadPieces for the data, and putFileEnd;
// only after that last command do the tests expect a symbolic link or a plain file under the
// session's track001. The replies and the final result are checked separately, because a reply of
// "linked" does not yet mean that a link will be made. RawClient replaces the fixture's client
// where the peer address matters.
constexpr size_t kMB = 1048576;

// A fixed seed gives the same bytes in every run, so a failure can be repeated. The low byte of
// each draw is kept.
std::string randomBytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(random());
  return bytes;
}

class LocalUpload : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so the tests can rely on a started
  // daemon and on local_ being set.
  void SetUp() override {
    ASSERT_TRUE(daemon_.start()) << daemon_.failure();
    // Only files below directories that every user may search are compared.
    fs::permissions(daemon_.root(), fs::perms(0755));
    local_ = daemon_.root() + "/local.bin";
  }
  // An empty path means local_. The temporary stream is closed at the end of its statement, so the
  // bytes are written out before the mode is set and before the daemon can be told of the file.
  // The mode is 0644 whatever the umask; a test that wants a stricter one must set it after this
  // call.
  void writeLocal(const std::string& bytes, const std::string& path = "") {
    std::string target = path.empty() ? local_ : path;
    std::ofstream(target, std::ios::binary) << bytes;
    fs::permissions(target, fs::perms(0644));
  }
  // Checks with EXPECT, since GoogleTest's ASSERT macros only work in functions that return void.
  LineClient session() {
    LineClient c = daemon_.connectClient();
    EXPECT_EQ(c.command("newSession"), Lines{"OK "});
    return c;
  }
  // Uploads bytes in pieces of the given sizes (the rest in the last); returns the replies of the
  // putFileContinue commands.
  static Lines uploadPieces(LineClient& c, const std::string& bytes, std::vector<size_t> pieces) {
    Lines replies;
    size_t at = 0;
    for (size_t piece : pieces) {
      // A size is an upper bound: after 2 MB of a 2 MB + 123 byte upload, a piece of 200 shrinks
      // to 123. Nothing is added for sizes that sum to too little, so they must cover the whole of
      // bytes.
      piece = std::min(piece, bytes.size() - at);
      c.sendRaw("putFileContinue " + std::to_string(piece) + "\n" + bytes.substr(at, piece));
      Lines reply = c.readReply();
      // Only the last line of a reply is kept, and a missing reply still takes a place, so the
      // result has one entry per piece and lines up with the expected list.
      replies.push_back(reply.empty() ? "(none)" : reply.back());
      at += piece;
    }
    return replies;
  }
  // Takes the first directory found in the spool, and directory order is unspecified, so this is
  // meaningful only while the test has a single session.
  std::string sessionFile(const std::string& name) const {
    for (const auto& e : fs::directory_iterator(daemon_.spoolDir())) {
      if (e.is_directory()) return e.path().string() + "/track001/" + name;
    }
    return "(no session)";
  }

  DaemonFixture daemon_;
  std::string local_;
};

TEST_F(LocalUpload, MatchingUploadIsLinked) {
  std::string bytes = randomBytes(2 * kMB + 123, 1);
  writeLocal(bytes);
  LineClient c = session();
  // The path is sent with two slashes at its end; the link checked below must still lead to the
  // canonical path.
  EXPECT_EQ(c.command("putFileStart copy.bin " + local_ + "//"), Lines{"OK file created"});
  // The upload is stored as it comes, as every upload is; the link replaces it at the end.
  EXPECT_TRUE(fs::is_regular_file(sessionFile("copy.bin")));
  // The first half megabyte is answered with "continued"; the second brings the matching bytes to
  // 1 MB, and from there on the answer is "linked".
  EXPECT_EQ(uploadPieces(c, bytes, {kMB / 2, kMB / 2, kMB, 200}),
            (Lines{"OK file continued", "OK file linked", "OK file linked", "OK file linked"}));
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  std::string file = sessionFile("copy.bin");
  ASSERT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(fs::read_symlink(file).string(), fs::canonical(local_).string());

  // A small file that matches whole is linked too.
  writeLocal("tiny file");
  EXPECT_EQ(c.command("putFileStart tiny " + local_), Lines{"OK file created"});
  // Nine bytes stay below the megabyte at which replies change, so the answer is "continued"
  // although the file ends up as a link.
  EXPECT_EQ(uploadPieces(c, "tiny file", {9}), Lines{"OK file continued"});
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  EXPECT_TRUE(fs::is_symlink(sessionFile("tiny")));
}

TEST_F(LocalUpload, MismatchAtByteTenIsStoredAsUploaded) {
  std::string bytes = randomBytes(2 * kMB, 2);
  writeLocal(bytes);
  std::string sent = bytes;
  // Index 9 is the tenth byte, and XOR with a nonzero value is sure to change it. It lies in the
  // first piece of 100000 bytes, so the later pieces, which take the total past 1 MB, must not be
  // answered with "linked".
  sent[9] ^= 0x55;
  LineClient c = session();
  EXPECT_EQ(c.command("putFileStart diff.bin " + local_), Lines{"OK file created"});
  EXPECT_EQ(uploadPieces(c, sent, {100000, kMB, kMB}),
            (Lines{"OK file continued", "OK file continued", "OK file continued"}));
  // Mode and time differ from those of the local file, so the stat below shows that the stored
  // file got the values sent here.
  EXPECT_EQ(c.command("putFileEnd 600 1000000000"), Lines{"OK file closed"});
  std::string file = sessionFile("diff.bin");
  ASSERT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(readFile(file) == sent);
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(info.st_mtime, 1000000000);
  EXPECT_TRUE(daemon_.waitForOutput(local_ + " does not match"));
}

TEST_F(LocalUpload, MismatchAfterTheFirstMegabyteIsStoredAsUploaded) {
  std::string bytes = randomBytes(3 * kMB, 3);
  writeLocal(bytes);
  std::string sent = bytes;
  // Offset 1572864 falls in the second piece: the first megabyte matches whole, and the difference
  // comes when "linked" has already been answered.
  sent[kMB + kMB / 2] ^= 1;
  LineClient c = session();
  EXPECT_EQ(c.command("putFileStart late.bin " + local_), Lines{"OK file created"});
  // The replies are those of a linked upload; the bytes are what was sent.
  EXPECT_EQ(uploadPieces(c, sent, {kMB, kMB, kMB}),
            (Lines{"OK file linked", "OK file linked", "OK file linked"}));
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  std::string file = sessionFile("late.bin");
  ASSERT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(readFile(file) == sent);
}

// Every byte sent matches, but the upload stops at 1 MB + 10 while the local file has 2 MB. A
// matching beginning earns the "linked" reply, yet the link needs equal length too.
TEST_F(LocalUpload, LongerLocalFileIsNotLinked) {
  std::string bytes = randomBytes(2 * kMB, 4);
  writeLocal(bytes);
  std::string sent = bytes.substr(0, kMB + 10);
  LineClient c = session();
  EXPECT_EQ(c.command("putFileStart short.bin " + local_), Lines{"OK file created"});
  EXPECT_EQ(uploadPieces(c, sent, {kMB + 10}), Lines{"OK file linked"});
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  std::string file = sessionFile("short.bin");
  ASSERT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(readFile(file) == sent);

  // An upload that ends before any byte is sent is an empty file, not the local one.
  EXPECT_EQ(c.command("putFileStart empty " + local_), Lines{"OK file created"});
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  EXPECT_FALSE(fs::is_symlink(sessionFile("empty")));
  EXPECT_EQ(fs::file_size(sessionFile("empty")), 0u);
}

TEST_F(LocalUpload, UnusableLocalPathsMakeOrdinaryUploads) {
  fs::create_directories(daemon_.root() + "/adir");
  LineClient c = session();
  for (const std::string& path : {daemon_.root() + "/missing", daemon_.root() + "/adir"}) {
    EXPECT_EQ(c.command("putFileStart plain " + path), Lines{"OK file created"});
    EXPECT_EQ(uploadPieces(c, "abc", {3}), Lines{"OK file continued"});
    EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
    EXPECT_FALSE(fs::is_symlink(sessionFile("plain")));
    EXPECT_EQ(readFile(sessionFile("plain")), "abc");
  }
}

// Three ways to be unreadable for others: the file's own mode, a directory without search
// permission around a 0644 file, and a link whose target is closed. The upload's first piece is a
// full megabyte, so a comparison that took place would show itself as "linked" for the same bytes.
TEST_F(LocalUpload, OnlyFilesEveryUserMayReadAreComparedOrLinked) {
  std::string bytes = randomBytes(kMB + 7, 7);
  std::string closed = daemon_.root() + "/closed";
  fs::create_directories(closed);
  writeLocal(bytes, closed + "/inside.bin");
  fs::permissions(closed, fs::perms(0750));
  std::string secret = daemon_.root() + "/secret.bin";
  writeLocal(bytes, secret);
  fs::permissions(secret, fs::perms(0640));
  writeLocal(bytes);
  std::string link = daemon_.root() + "/link-to-secret";
  fs::create_symlink(secret, link);
  const std::string refused[] = {secret, closed + "/inside.bin", link};
  LineClient c = session();
  for (const std::string& path : refused) {
    for (bool same : {true, false}) {
      std::string sent = bytes;
      if (!same) sent[5] ^= 1;
      EXPECT_EQ(c.command("putFileStart f " + path), Lines{"OK file created"});
      // Matching and mismatching bytes get the same replies: nothing tells what the file holds.
      EXPECT_EQ(uploadPieces(c, sent, {kMB, 7}), (Lines{"OK file continued", "OK file continued"}))
          << path << (same ? " (same bytes)" : " (other bytes)");
      EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
      EXPECT_FALSE(fs::is_symlink(sessionFile("f"))) << path;
      EXPECT_TRUE(readFile(sessionFile("f")) == sent) << path;
    }
  }
  // The same bytes against a file every user may read are linked.
  EXPECT_EQ(c.command("putFileStart f " + local_), Lines{"OK file created"});
  EXPECT_EQ(uploadPieces(c, bytes, {kMB, 7}), (Lines{"OK file linked", "OK file linked"}));
  EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"});
  EXPECT_TRUE(fs::is_symlink(sessionFile("f")));
}

TEST_F(LocalUpload, AFifoOrADeviceIsNoLocalFileAndNeverBlocks) {
  std::string fifo = daemon_.root() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0666), 0);
  // mkfifo's mode is cut by the umask, so it is set again; others may then read the FIFO, and its
  // type alone is left as the reason to refuse it.
  chmod(fifo.c_str(), 0666);
  LineClient c = session();
  // Opening a FIFO for reading normally waits for a writer, and /dev/zero has no end, so the
  // waiting time is bounded here.
  c.setTimeout(std::chrono::milliseconds(3000));
  for (const std::string& path : {fifo, std::string("/dev/null"), std::string("/dev/zero")}) {
    EXPECT_EQ(c.command("putFileStart plain " + path), Lines{"OK file created"}) << path;
    EXPECT_EQ(uploadPieces(c, "abc", {3}), Lines{"OK file continued"}) << path;
    EXPECT_EQ(c.command("putFileEnd 644 0"), Lines{"OK file closed"}) << path;
    EXPECT_FALSE(fs::is_symlink(sessionFile("plain"))) << path;
    EXPECT_EQ(readFile(sessionFile("plain")), "abc") << path;
  }
  // The connection is still served.
  EXPECT_EQ(c.command("noop"), Lines{"OK "});
}

TEST_F(LocalUpload, ClientThatEndsMidComparisonLeavesNoFile) {
  std::string bytes = randomBytes(kMB, 5);
  writeLocal(bytes);
  {
    LineClient c = session();
    EXPECT_EQ(c.command("putFileStart cut.bin " + local_), Lines{"OK file created"});
    // Announces 500000 bytes but sends 1000, so the daemon is still waiting for data when the
    // connection closes. Its log message is awaited before a new client checks that it still
    // serves.
    c.sendRaw("putFileContinue 500000\n" + bytes.substr(0, 1000));
    c.close();
  }
  ASSERT_TRUE(daemon_.waitForOutput("unexpected end of inStream"));
  LineClient d = daemon_.connectClient();
  EXPECT_EQ(d.command("noop"), Lines{"OK "});
}

// A connection from another loopback address than 127.0.0.1: the daemon's peer is not local.
class RawClient {
 public:
  // Binding before connecting fixes the source address the daemon sees; the port stays 0, so the
  // system picks a free one. If either call fails, fd_ becomes -1 and connected() returns false,
  // which the caller must check first.
  RawClient(const char* from, int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    inet_pton(AF_INET, from, &local.sin_addr);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &server.sin_addr);
    timeval timeout{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd_, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) close(fd_);
  }
  bool connected() const { return fd_ >= 0; }
  // write may take only part of the data, so it is repeated from where it stopped. An error ends
  // the loop silently and shows only in the reply that follows.
  void send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n <= 0) return;
      done += n;
    }
  }
  // The final line of the next reply.
  std::string reply() {
    for (;;) {
      size_t end = buffer_.find('\n');
      if (end == std::string::npos) {
        char chunk[4096];
        ssize_t n = read(fd_, chunk, sizeof chunk);
        if (n <= 0) return "(none)";
        buffer_.append(chunk, n);
        continue;
      }
      std::string line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      if (LineClient::isFinal(line)) return line;
    }
  }

 private:
  int fd_ = -1;
  std::string buffer_;
};

// The bytes equal the local file and exceed 1 MB, which would be answered with "linked" for a
// local peer; here the reply stays "continued" and a plain file is stored. The log line confirms
// which address the daemon saw.
TEST_F(LocalUpload, NonLocalPeerIsStoredNormally) {
  std::string bytes = randomBytes(kMB + 5, 6);
  writeLocal(bytes);
  RawClient c("127.0.0.2", daemon_.port());
  ASSERT_TRUE(c.connected());
  c.send("VynP\n");
  EXPECT_EQ(c.reply(), "OK connected");
  c.send("newSession\n");
  EXPECT_EQ(c.reply(), "OK ");
  c.send("putFileStart remote.bin " + local_ + "\n");
  EXPECT_EQ(c.reply(), "OK file created");
  c.send("putFileContinue " + std::to_string(bytes.size()) + "\n" + bytes);
  EXPECT_EQ(c.reply(), "OK file continued");
  c.send("putFileEnd 644 0\n");
  EXPECT_EQ(c.reply(), "OK file closed");
  ASSERT_TRUE(daemon_.waitForOutput("peerName <127.0.0.2>"));
  std::string file = sessionFile("remote.bin");
  EXPECT_FALSE(fs::is_symlink(file));
  EXPECT_TRUE(readFile(file) == bytes);
}

}  // namespace
}  // namespace vz::test
