/*
 * Runs the byte streams over connected socket pairs: buffered input by byte, block or line, a
 * reader that can return to a mark, and a writer with a time-out. Where possible the peer's bytes
 * are sent and its end closed beforehand, so one thread can read to the end without blocking. A
 * second thread appears only where the peer has to act while the tested code waits. Failures are
 * compared as text or kind through the helpers for thrown exceptions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "CapturedLog.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/MarkableReader.h"
#include "core/PrintWriter.h"
#include "core/UniqueFd.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using std::chrono::milliseconds;
using test::Thrown;
using test::thrownBy;
using test::thrownKind;
using Clock = std::chrono::steady_clock;

long elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// A connected pair of stream sockets: `near` is read by the code under test, `far` plays the peer.
struct Pair {
  // Each end closes with the Pair or earlier by reset(). Resetting `far` is how a test lets the
  // peer hang up.
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near.reset(fds[0]);
    far.reset(fds[1]);
  }
  // Sends before anyone reads, so the bytes have to fit in the socket's buffer.
  void send(const std::string& bytes) const {
    ASSERT_EQ(::send(far.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  UniqueFd near;
  UniqueFd far;
};

// size includes the terminating zero. An empty line comes back as "" and the loop goes on; only
// null ends it.
std::vector<std::string> readLines(InputStream& in, int size) {
  std::vector<std::string> lines;
  std::vector<char> buffer(size);
  while (char* line = in.readLine(buffer.data(), size)) lines.emplace_back(line);
  return lines;
}

TEST(InputStream, ReadLineCases) {
  struct Case {
    const char* name;
    std::string input;
    int size;
    int capacity;
    std::vector<std::string> lines;
  };
  // With size 5 a call returns at most four characters: "abcdefgh" comes as "abcd" and "efgh", and
  // the line feed left over then reads as an empty line of its own. A capacity of 3 forces a
  // refill within nearly every line.
  const std::vector<Case> cases = {
      {"last line without line feed", "abc", 1024, 16384, {"abc"}},
      {"size limit leaves the rest", "abcdefgh\nxy\n", 5, 16384, {"abcd", "efgh", "", "xy"}},
      {"high bytes are ordinary", "\xE9t\xE9\xFF\n", 1024, 16384, {"\xE9t\xE9\xFF"}},
      {"carriage return kept, empty line is not the end",
       "a\r\n\nb\n",
       1024,
       16384,
       {"a\r", "", "b"}},
      {"lines across many refills", "first line\nsecond\n", 1024, 3, {"first line", "second"}},
      {"empty input", "", 1024, 16384, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Pair pair;
    pair.send(c.input);
    pair.far.reset();
    InputStream in(pair.near.get(), c.capacity);
    EXPECT_EQ(readLines(in, c.size), c.lines);
    char buffer[8];
    EXPECT_EQ(in.readLine(buffer, sizeof buffer), nullptr) << "end of input stays the end";
  }
}

TEST(InputStream, ByteAndBlockReads) {
  Pair pair;
  // The length is given because the text begins with a zero byte. Zero is data, and high bytes
  // come back as 128 to 255, so -1 can only mean the end.
  pair.send(std::string("\x00\x80\xFF", 3) + "rest of it");
  pair.far.reset();
  InputStream in(pair.near.get(), 4);
  EXPECT_EQ(in.read(), 0);
  EXPECT_EQ(in.read(), 0x80);
  EXPECT_EQ(in.read(), 0xFF);
  std::string rest;
  unsigned char block[100];
  // A block read tells the end by 0, unlike the single-byte read, which gives -1.
  while (int n = in.read(block, sizeof block)) {
    ASSERT_GT(n, 0);
    ASSERT_LE(n, 4) << "a block read takes at most one buffer";
    rest.append(reinterpret_cast<char*>(block), n);
  }
  EXPECT_EQ(rest, "rest of it");
  EXPECT_EQ(in.read(), -1);
}

TEST(InputStream, ExceptionsOfFill) {
  // A stream whose fill fails the way a TLS stream does at the end of the connection, or otherwise.
  // The kind decides, not the words: a plain failure that reads like the end is passed on.
  struct Failing : InputStream {
    // No descriptor is needed, as fill() throws before anything could be read from one.
    Failing(ErrorKind kind, const char* text) : InputStream(-1, 16), kind_(kind), text_(text) {}
    int fill() override { throw Exception(kind_, text_); }
    ErrorKind kind_;
    const char* text_;
  };
  Failing ended(ErrorKind::EndOfInput, "SSL connection error 6");
  // An EndOfInput exception is turned into the ordinary end, for bytes and for lines alike.
  EXPECT_EQ(ended.read(), -1);
  char line[16];
  EXPECT_EQ(ended.readLine(line, sizeof line), nullptr);
  Failing broken(ErrorKind::Plain, "SSL_read error 1");
  EXPECT_EQ(thrownBy([&] { broken.read(); }), "SSL_read error 1");
  Failing wordsOnly(ErrorKind::Plain, "SSL connection error 6");
  EXPECT_EQ(thrownBy([&] { wordsOnly.read(); }), "SSL connection error 6");
}

TEST(BufferInputStream, HandsOutWhatItsOwnerFilled) {
  BufferInputStream in(4);
  std::string seen;
  for (const char* block : {"abcd", "efgh"}) {
    // The next block goes into the same four bytes, so the one before must have been taken
    // completely. The inner loop allows for short reads.
    std::copy(block, block + 4, in.data());
    unsigned char got[4];
    int n = 0;
    while (n < 4) n += in.read(got + n, 4 - n);
    seen.append(reinterpret_cast<char*>(got), 4);
  }
  EXPECT_EQ(seen, "abcdefgh");
}

TEST(MarkableReader, MarkAndReset) {
  Pair pair;
  MarkableReader reader(pair.near.get());
  pair.send("abc");
  EXPECT_EQ(reader.read(), 'a');
  // Set after 'a', so a reset goes back to 'b'.
  reader.mark(100);
  EXPECT_EQ(reader.read(), 'b');
  EXPECT_EQ(reader.read(), 'c');
  // The next byte needs a refill, which must keep "bc" for the reset.
  pair.send("def");
  pair.far.reset();
  EXPECT_EQ(reader.read(), 'd');
  reader.reset();
  std::string again;
  for (int i = 0; i < 5; ++i) again += static_cast<char>(reader.read());
  EXPECT_EQ(again, "bcdef");
  // The mark survives a reset, so a second one goes back to the same place.
  reader.reset();
  EXPECT_EQ(reader.read(), 'b');
}

TEST(MarkableReader, ResetBeyondTheLimitDropsTheMark) {
  Pair pair;
  // The buffer starts far smaller than the mark's limit and has to grow to keep the marked bytes.
  MarkableReader reader(pair.near.get(), 8);
  std::string bytes(3000, 'x');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
  pair.send(bytes);
  pair.far.reset();
  reader.mark(2000);
  // One byte more than the limit of 2000, which makes the mark invalid.
  for (int i = 0; i < 2001; ++i) ASSERT_EQ(reader.read(), static_cast<unsigned char>(bytes[i]));
  // Throws nothing and moves nothing: the next byte is the one at index 2001.
  reader.reset();
  EXPECT_EQ(reader.read(), static_cast<unsigned char>(bytes[2001])) << "position stays";
  reader.reset();
  EXPECT_EQ(reader.read(), static_cast<unsigned char>(bytes[2002])) << "the mark is gone";

  // Exactly the limit is still within it, also when the bytes arrive over several refills.
  Pair slow;
  MarkableReader small(slow.near.get(), 8);
  slow.send("0123");
  small.mark(10);
  for (char c : std::string("0123")) EXPECT_EQ(small.read(), c);
  slow.send("456789");
  slow.far.reset();
  for (char c : std::string("456789")) EXPECT_EQ(small.read(), c);
  small.reset();
  EXPECT_EQ(small.read(), '0');
  // Starts at 1 for the '0' already read, so all ten bytes must come again.
  int count = 1;
  while (small.read() >= 0) ++count;
  EXPECT_EQ(count, 10);
}

TEST(MarkableReader, WaitForInput) {
  Pair pair;
  MarkableReader reader(pair.near.get());
  auto start = Clock::now();
  EXPECT_FALSE(reader.waitForInput(100));
  EXPECT_GE(elapsedMs(start), 90);

  std::thread later([&] {
    std::this_thread::sleep_for(milliseconds(100));
    pair.send("xy");
  });
  start = Clock::now();
  EXPECT_TRUE(reader.waitForInput(10000));
  // Well under the 10 seconds allowed, so it was the arriving data that ended the wait.
  EXPECT_LT(elapsedMs(start), 5000);
  later.join();

  EXPECT_EQ(reader.read(), 'x');
  // 'y' is buffered now and the descriptor itself has nothing: the answer must come from the
  // buffer.
  start = Clock::now();
  EXPECT_TRUE(reader.waitForInput(10000));
  EXPECT_LT(elapsedMs(start), 1000);
  EXPECT_EQ(reader.read(), 'y');
}

TEST(PrintWriter, WritesAllBytesToAReadingPeer) {
  Pair pair;
  std::string text(3 * 1024 * 1024, 'z');
  // Scattered bytes that differ make a lost, repeated or shifted piece visible in text that is
  // otherwise uniform.
  for (size_t i = 0; i < text.size(); i += 4099) text[i] = static_cast<char>(i % 251);
  std::string received;
  // 3 MB is meant to exceed what the socket holds, so the peer has to read while the writer is
  // still busy.
  std::thread reader([&] {
    char chunk[65536];
    ssize_t n;
    while ((n = ::read(pair.far.get(), chunk, sizeof chunk)) > 0) received.append(chunk, n);
  });
  {
    PrintWriter out(pair.near.get(), milliseconds(2000));
    out.print(String("head:"));
    out.write(text.data(), 0, static_cast<int>(text.size()));
    // Offset 2 and length 4 pick "tail".
    out.write("--tail--", 2, 4);
  }
  // The writer closed only its duplicate; the peer sees the end once our descriptor closes too.
  pair.near.reset();
  reader.join();
  EXPECT_EQ(received.size(), 5 + text.size() + 4);
  EXPECT_EQ(received, "head:" + text + "tail");
}

TEST(PrintWriter, TimesOutOnAPeerThatDoesNotRead) {
  Pair pair;
  PrintWriter out(pair.near.get(), milliseconds(200));
  // Enough to fill the socket's buffers, after which the write can make no progress.
  std::string text(16 * 1024 * 1024, 'q');
  auto start = Clock::now();
  EXPECT_EQ(thrownKind([&] { out.write(text.data(), 0, static_cast<int>(text.size())); }),
            (Thrown{ErrorKind::Timeout, "timeout"}));
  EXPECT_GE(elapsedMs(start), 190);
  EXPECT_LT(elapsedMs(start), 10000);
}

TEST(PrintWriter, WriteToAPeerThatHasGoneEndsQuietly) {
  // Otherwise the signal raised by writing to a closed peer would end the test program.
  signal(SIGPIPE, SIG_IGN);
  for (const char* topics : {"", "PrintWriter::write"}) {
    SCOPED_TRACE(topics);
    test::CapturedLog log(1, topics);
    Pair pair;
    pair.far.reset();
    PrintWriter out(pair.near.get(), milliseconds(200));
    EXPECT_EQ(thrownBy([&] { out.print("nobody listens\n"); }), "(nothing thrown)");
    // The failure is a debug line of its own topic.
    bool logged =
        log.text().find("PrintWriter::write write: errno = 32 <Broken pipe>") != std::string::npos;
    // The line must appear with the topic and be absent without it; in both runs the caller sees
    // no exception.
    EXPECT_EQ(logged, *topics != '\0') << log.text();
  }
}

TEST(PrintWriter, OwnsADuplicate) {
  Pair pair;
  // Duplicating -1 fails with errno 9, and the constructor reports it by throwing.
  EXPECT_EQ(thrownBy([] { PrintWriter bad(-1); }),
            "PrintWriter::PrintWriter: dup 9 Bad file descriptor");

  auto first = std::make_unique<PrintWriter>(pair.near.get());
  int duplicate = first->getFd();
  EXPECT_NE(duplicate, pair.near.get());
  // Takes over the first writer's descriptor without duplicating it again, hence the same number
  // below.
  PrintWriter second(std::move(first));
  EXPECT_EQ(second.getFd(), duplicate);
  second.print("x");
  second.close();
  EXPECT_EQ(second.getFd(), -1);
  EXPECT_EQ(fcntl(duplicate, F_GETFD), -1) << "the duplicate is closed";
  EXPECT_EQ(::write(pair.near.get(), "y", 1), 1) << "the original stays open";
  char got[2];
  // Both bytes were written before this read, one through the duplicate and one through the
  // original, as the two share one connection.
  EXPECT_EQ(::read(pair.far.get(), got, 2), 2);
  EXPECT_EQ(std::string(got, 2), "xy");
}

}  // namespace
}  // namespace vz
