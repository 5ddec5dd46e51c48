/*
 * Makes short sine tones with sox, lame and oggenc, feeds them to a session and checks that the
 * track on disc is a WAV in CD format. Most tests follow one path: makeAudio() builds an input,
 * newTrack() and storeTrack() pass it to the converter, closeAudioTrack() ends it, and
 * expectCDWav() reads the result byte by byte. The text "NEXT" behind an upload shows that exactly
 * the announced bytes were taken from the stream, also when the conversion fails. The tests of
 * header sizes and probes call their functions directly, without a session.
 */
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "SpoolFixture.h"
#include "core/Exception.h"
#include "core/Process.h"
#include "spool/AudioToWAV.h"
#include "support/Thrown.h"

namespace vz::testing {
namespace {

using vz::test::thrownBy;

// Runs a program with arguments and waits for it; true on exit code 0.
bool run(const std::vector<std::string>& argv) {
  // The program is given to the constructor, so the arguments start at index 1; argv must hold at
  // least the program.
  Process p(argv[0].c_str());
  for (size_t i = 1; i < argv.size(); ++i) p.addArg(String(argv[i]));
  return p.run() == 0;
}

// Reads a little-endian number: 44 AC 00 00 gives 44100. Plain char may be signed, so a byte such
// as 0xAC must become unsigned first or its sign would fill the higher bits. The top byte is
// widened to uint32_t before the shift because 0x80 << 24 does not fit an int. There is no range
// check: the caller makes sure that at + 3 lies inside the string.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8) |
         (static_cast<unsigned char>(b[at + 2]) << 16) |
         (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
// The result is unsigned, so a negative sample comes out as a value from 32768 to 65535 until the
// caller casts it.
uint32_t le16(const std::string& b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}

class AudioTest : public SpoolFixture {
 protected:
  // A sine of the given length, rate and channels, in the form of the file ending: ".wav" through
  // sox (bits and encoding as given), ".mp3" through lame, ".ogg" through oggenc.
  std::string makeAudio(const std::string& name, double seconds, int rate, int channels,
                        int bits = 16, const char* encoding = "signed-integer") {
    // The extra ending keeps the source apart from the result even if name itself ends in ".wav":
    // "cd.wav" is made as "cd.wav.src.wav" and then renamed.
    std::string wav = work() + "/" + name + ".src.wav";
    // With -n sox reads no input and the synth effect makes the sound; the options before the path
    // describe the file written. EXPECT is used because ASSERT returns without a value, which does
    // not compile in a function returning a string.
    EXPECT_TRUE(run({"/usr/bin/sox", "-n", "-r", std::to_string(rate), "-c",
                     std::to_string(channels), "-b", std::to_string(bits), "-e", encoding, wav,
                     "synth", std::to_string(seconds), "sine", "440", "vol", "0.5"}));
    std::string out = work() + "/" + name;
    if (name.ends_with(".mp3")) {
      EXPECT_TRUE(run({"/usr/bin/lame", "--quiet", "-b", "128", wav, out}));
    } else if (name.ends_with(".ogg")) {
      EXPECT_TRUE(run({"/usr/bin/oggenc", "-Q", "-o", out, wav}));
    } else {
      fs::rename(wav, out);
    }
    return out;
  }

  // Uploads the file as a track of type in pieces of the given size, as the client would with a
  // first putTrack and then "continue" pieces, and closes the track.
  std::string upload(const std::string& file, const std::string& type, size_t piece) {
    // The session object ends with this function but its directory stays, so a caller that uploads
    // again under the same name has to remove the directory first.
    auto session = open(owner_, "u", "audio");
    std::string bytes = readFile(file);
    session->newTrack(type.c_str());
    // A file of 2500 bytes in pieces of 1000 goes as 1000, 1000 and 500. substr() shortens the
    // last piece by itself, and the announced length is cut the same way so that it never counts
    // the marker.
    for (size_t at = 0; at < bytes.size(); at += piece) {
      Upload up(work(), bytes.substr(at, piece) + "NEXT");
      session->storeTrack(up.in(), static_cast<int64_t>(std::min(piece, bytes.size() - at)));
      EXPECT_EQ(up.rest(), "NEXT");
    }
    // Closing has to come before the size and the file are read: until then the decoder may still
    // hold output, and the final sizes are not known.
    session->closeAudioTrack();
    EXPECT_FALSE(session->hasAudioConverter());
    std::string track = session->getCurrentTrack() ? session->getCurrentTrack()->str() : "";
    // The bytes are the return value, so the session's own count goes to the test through this
    // member.
    size_ = session->getSize();
    return readFile(track);
  }

  // Checks the 44-byte header field by field and then the length of the sound. A failed ASSERT
  // leaves this helper only; the calling test goes on.
  static void expectCDWav(const std::string& wav, double seconds, double tolerance) {
    // The fixed offsets below are valid only if the whole header is there.
    ASSERT_GE(wav.size(), 44u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 16), 16u);
    EXPECT_EQ(le16(wav, 20), 1u);      // PCM
    EXPECT_EQ(le16(wav, 22), 2u);      // stereo
    EXPECT_EQ(le32(wav, 24), 44100u);  // rate
    // Bytes per second: 44100 frames of 4 bytes, which are two channels of 2 bytes each.
    EXPECT_EQ(le32(wav, 28), 176400u);
    EXPECT_EQ(le16(wav, 32), 4u);
    EXPECT_EQ(le16(wav, 34), 16u);
    EXPECT_EQ(wav.substr(36, 4), "data");
    uint32_t data = le32(wav, 40);
    EXPECT_EQ(data, wav.size() - 44);
    // The RIFF size leaves out the first 8 bytes of the file, so it is the remaining 36 header
    // bytes plus the data.
    EXPECT_EQ(le32(wav, 4), data + 36);
    // The data must end on a whole stereo frame, or a player would run out in the middle of one.
    EXPECT_EQ(data % 4, 0u);
    EXPECT_NEAR(data / 176400.0, seconds, tolerance);
  }

  FakeOwner owner_{1};
  // Session size after the last upload().
  int64_t size_ = 0;
};

// Runs each input twice. mono22k.wav has 22050 samples of 2 bytes and a 44-byte header, 44144
// bytes: 45 pieces of 1000, or a single one of 100000. The piece boundaries fall anywhere in the
// header and the samples, so the result must not depend on them.
TEST_F(AudioTest, EveryFormatBecomesCDFormatWav) {
  // A tolerance of 0.001 s is about 44 frames of output. The 0.06 s for MP3 is a little more than
  // two MP3 frames, each 1152 samples or 26 ms at 44100 Hz.
  struct Case {
    std::string file;
    std::string type;
    int rate, channels, bits;
    const char* encoding;
    double tolerance;  // seconds; MP3 frames pad the ends
  } cases[] = {
      {"mono22k.wav", "wav", 22050, 1, 16, "signed-integer", 0.001},
      {"unsigned8k.wav", "wav", 8000, 1, 8, "unsigned-integer", 0.001},
      {"cd.wav", "wav", 44100, 2, 16, "signed-integer", 0.001},
      {"mono44k.mp3", "mp3", 44100, 1, 16, "signed-integer", 0.06},
      {"mono22k.ogg", "ogg", 22050, 1, 16, "signed-integer", 0.001},
      {"stereo48k.ogg", "ogg", 48000, 2, 16, "signed-integer", 0.001},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    std::string file = makeAudio(c.file, 1.0, c.rate, c.channels, c.bits, c.encoding);
    for (size_t piece : {size_t{1000}, size_t{100000}}) {
      std::string wav = upload(file, c.type, piece);
      expectCDWav(wav, 1.0, c.tolerance);
      // The session counts the finished WAV with its header, not the bytes that were uploaded.
      EXPECT_EQ(size_, static_cast<int64_t>(wav.size()));
      fs::remove_all(sessionDir("u-audio"));
    }
  }
}

TEST_F(AudioTest, UnsignedInputComesOutAsSignedSamples) {
  // Silence in 8-bit unsigned WAV is 0x80; in CD format it is near 0, not near -32768.
  std::string file = makeAudio("silent.wav", 0.1, 8000, 1, 8, "unsigned-integer");
  std::string bytes = readFile(file);
  // Only the samples behind the 44-byte header are replaced. The length stays the same, so the
  // sizes in the header remain valid.
  std::memset(bytes.data() + 44, 0x80, bytes.size() - 44);
  writeFile(file, bytes);
  std::string wav = upload(file, "wav", 4096);
  ASSERT_GT(wav.size(), 44u);
  int loudest = 0;
  // Goes through left and right samples alike; the condition keeps both bytes of a sample inside
  // the string.
  for (size_t at = 44; at + 1 < wav.size(); at += 2) {
    // The cast brings back the sign: bytes FF FF read as 65535 and become -1. Without it quiet
    // negative samples would look like the loudest ones.
    int sample = static_cast<int16_t>(le16(wav, at));
    loudest = std::max(loudest, std::abs(sample));
  }
  // Not exactly 0, since converting rate and width may add slight noise; 100 is about 0.3 percent
  // of full scale.
  EXPECT_LT(loudest, 100);
}

TEST_F(AudioTest, CorruptInputFailsTheUploadAndLeavesAWellFormedTrack) {
  // Not a WAV at all: sox gives up at once, while most of the upload is still to come.
  std::string junk(600000, '\0');
  // The first byte is 0, so the data cannot pass for a file starting with "RIFF".
  for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<char>((i * 7919) >> 3);
  auto session = open(owner_, "u", "junk");
  session->newTrack("wav");
  Upload up(work(), junk + "NEXT");
  EXPECT_EQ(thrownBy([&] { session->storeTrack(up.in(), static_cast<int64_t>(junk.size())); }),
            "unexpected end of converter");
  // The failed upload still takes all 600000 bytes, or the rest of the junk would be read as the
  // next command.
  EXPECT_EQ(up.rest(), "NEXT");
  // Later pieces of the broken track are refused the same way and skipped.
  Upload more(work(), "abcdNEXT");
  EXPECT_EQ(thrownBy([&] { session->storeTrack(more.in(), 4); }), "unexpected end of converter");
  EXPECT_EQ(more.rest(), "NEXT");
  // Path and size are copied while the session exists; reset() then ends it, and the checks below
  // see what it left on disc.
  std::string track = session->getCurrentTrack()->str();
  session->closeAudioTrack();
  int64_t sessionSize = session->getSize();
  session.reset();
  std::string wav = readFile(track);
  // Nothing was decoded, so the track is a bare header with a data size of 0.
  ASSERT_EQ(wav.size(), 44u);
  EXPECT_EQ(wav.substr(0, 4), "RIFF");
  EXPECT_EQ(le32(wav, 40), 0u);
  // What is on disc is what the session and the store counted.
  EXPECT_EQ(sessionSize, 44);
  // Sizes are rounded up to whole kilobytes: 44 bytes count as 1.
  EXPECT_EQ(readFile(sessionDir("u-junk") + "/Vedizodez.info"),
            "sizeInKBytes=1\nfiles=0\ntracks=1\n");
  EXPECT_EQ(store().sizeInKBytes(), 1);
}

TEST_F(AudioTest, ADecoderThatEndsEarlyFailsWithItsText) {
  set("soxPath", "/bin/true");
  auto session = open(owner_, "u", "s");
  session->newTrack("wav");
  std::string data(300000, 'w');
  Upload up(work(), data + "NEXT");
  EXPECT_EQ(thrownBy([&] { session->storeTrack(up.in(), static_cast<int64_t>(data.size())); }),
            "unexpected end of converter");
  EXPECT_EQ(up.rest(), "NEXT");
}

TEST_F(AudioTest, ANewTrackClosesTheAudioTrackBeforeIt) {
  std::string file = makeAudio("a.mp3", 0.5, 44100, 2);
  auto session = open(owner_, "u", "s");
  session->newTrack("mp3");
  Upload up(work(), readFile(file));
  session->storeTrack(up.in(), static_cast<int64_t>(fs::file_size(file)));
  EXPECT_TRUE(session->hasAudioConverter());
  // "inf" shares the number of the audio track before it, hence 1 and not 2.
  EXPECT_EQ(session->newTrack("inf"), 1);
  EXPECT_FALSE(session->hasAudioConverter());
  // Read while the session is still open: newTrack() alone must have finished the WAV and its
  // header.
  expectCDWav(readFile(sessionDir("u-s") + "/track001.wav"), 0.5, 0.06);
}

// Two inputs need converting, the first for its channel count alone, and become files of the
// session. The third already has the CD format and is linked in place.
TEST_F(AudioTest, ServerFilesThatAreNotCDFormatAreConverted) {
  std::string mono = makeAudio("mono.wav", 0.5, 44100, 1);
  std::string ogg = makeAudio("x.ogg", 0.5, 22050, 2);
  std::string cd = makeAudio("cd.wav", 0.5, 44100, 2);
  auto session = open(owner_, "u", "s");
  session->addTrackFromFile(mono.c_str(), "wav");
  session->addTrackFromFile(ogg.c_str(), "ogg");
  session->addTrackFromFile(cd.c_str(), "wav");
  session->closeAudioTrack();
  std::string dir = sessionDir("u-s");
  // A link here would mean that the mono file was taken over as it is.
  EXPECT_FALSE(fs::is_symlink(dir + "/track001.wav"));
  expectCDWav(readFile(dir + "/track001.wav"), 0.5, 0.001);
  EXPECT_FALSE(fs::is_symlink(dir + "/track002.wav"));
  expectCDWav(readFile(dir + "/track002.wav"), 0.5, 0.001);
  EXPECT_EQ(fs::read_symlink(dir + "/track003.wav").string(), cd);
}

// At 128 kbit/s the MP3 has about 160000 bytes, far below the limit of 1048576, while its 10 s
// decode to 1764000. Only a check on the decoder's output can refuse it.
TEST_F(AudioTest, TheSessionLimitAppliesToTheConvertedSize) {
  set("maxMBytesPerSession", "1");
  // 10 s of CD audio is about 1.7 MB of PCM from a much smaller MP3.
  std::string file = makeAudio("long.mp3", 10, 44100, 2);
  auto session = open(owner_, "u", "s");
  session->newTrack("mp3");
  int64_t length = static_cast<int64_t>(fs::file_size(file));
  Upload up(work(), readFile(file) + "NEXT");
  // The decoder may still hold most of its output when the upload has been passed on; then the
  // limit strikes when the track is closed.
  std::string stored = thrownBy([&] { session->storeTrack(up.in(), length); });
  EXPECT_EQ(up.rest(), "NEXT");
  std::string closed = thrownBy([&] { session->closeAudioTrack(); });
  // Which of the two calls fails depends on how fast the decoder runs, so either will do.
  EXPECT_TRUE(stored == "session to big" || closed == "session to big") << stored << closed;
  EXPECT_FALSE(session->hasAudioConverter());
  // Output beyond the limit is not kept, and the size counted, the file on disc and the data size
  // in its header agree even after the failure.
  EXPECT_LE(session->getSize(), 1048576);
  std::string wav = readFile(sessionDir("u-s") + "/track001.wav");
  EXPECT_EQ(static_cast<int64_t>(wav.size()), session->getSize());
  EXPECT_EQ(le32(wav, 40), wav.size() - 44);
}

// Version 12 takes the short option -w where 14 takes "-b 16 -e signed-integer". Version 0 gets
// the same arguments as 14.
TEST_F(AudioTest, SoxArgumentsFollowItsVersion) {
  struct Case {
    int major;
    std::vector<std::string> args;
  } cases[] = {
      {0, {"-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"}},
      {14, {"-t", ".raw", "-r", "44100", "-b", "16", "-e", "signed-integer", "-c", "2", "-"}},
      {12, {"-t", ".raw", "-r", "44100", "-w", "-c", "2", "-"}},
  };
  for (const Case& c : cases) {
    Process sox("sox");
    AudioToWAV::addSoxOutputArgs(sox, c.major);
    std::vector<std::string> got;
    for (int i = 1; i < sox.getArgCount(); ++i) got.push_back(sox.getArg(i));
    EXPECT_EQ(got, c.args) << c.major;
  }
  // The version recorded in the configuration wins over one handed over at a reload.
  AudioToWAV::setSoxMajorVersion(12);
  EXPECT_EQ(AudioToWAV::soxMajorVersion(*config_), 12);
  ToolVersions current;
  current.soxMajorVersion = 14;
  config_->setToolVersions(current);
  EXPECT_EQ(AudioToWAV::soxMajorVersion(*config_), 14);
  // The static value outlives this test, so it goes back to 0 for the tests that run after it in
  // the same process.
  AudioToWAV::setSoxMajorVersion(0);

  // The converter takes the version the tool checks recorded: the old option style is refused by
  // the installed sox, which ends before the upload does.
  ToolVersions versions;
  versions.soxMajorVersion = 12;
  config_->setToolVersions(versions);
  auto session = open(owner_, "u", "s");
  session->newTrack("wav");
  // Two seconds of mono are about 176400 bytes, more than a default pipe buffer, so the upload is
  // still under way when sox ends.
  std::string wav = readFile(makeAudio("w.wav", 2.0, 44100, 1));
  Upload up(work(), wav);
  EXPECT_EQ(thrownBy([&] { session->storeTrack(up.in(), static_cast<int64_t>(wav.size())); }),
            "unexpected end of converter");
}

// Both size fields have 32 bits and the RIFF size is the data size plus 36. The data size
// therefore stops at 0xFFFFFFFF - 36; one more byte would make the RIFF size wrap to 0.
TEST_F(AudioTest, HeaderSizesOfLargeTracks) {
  struct Case {
    int64_t pcmBytes;
    uint32_t dataSize;
  } cases[] = {
      {0, 0},
      {176400, 176400},
      {int64_t{1} << 31, 0x80000000u},               // past the range of an int
      {int64_t{0xFFFFFFFF} - 36, 0xFFFFFFFFu - 36},  // the largest that fits
      {int64_t{5} << 30, 0xFFFFFFFFu - 36},          // more than 4 GiB: as much as fits
  };
  std::string path = work() + "/header.wav";
  for (const Case& c : cases) {
    // The size comes from the argument, not from the file, so 100 bytes are enough even for the 5
    // GiB case. The 56 bytes behind the header must come through unchanged.
    writeFile(path, std::string(100, 'p'));
    UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(AudioToWAV::writeWavHeader(fd.get(), c.pcmBytes));
    std::string h = readFile(path);
    ASSERT_EQ(h.size(), 100u);
    EXPECT_EQ(le32(h, 40), c.dataSize) << c.pcmBytes;
    EXPECT_EQ(le32(h, 4), c.dataSize + 36) << c.pcmBytes;
    EXPECT_EQ(h.substr(44), std::string(56, 'p'));
  }
}

TEST_F(AudioTest, Probes) {
  std::string mp3 = makeAudio("m.mp3", 1.0, 44100, 1);
  Mp3Info m = probeMp3(mp3.c_str());
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.layer, 3);
  EXPECT_EQ(m.channels, 1);
  EXPECT_EQ(m.sampleRate, 44100);
  EXPECT_EQ(m.bitRate, 128);
  // 128 kbit/s are 128000 / 8 bytes.
  EXPECT_EQ(m.bytesPerSecond, 16000);
  EXPECT_EQ(m.fileSize, static_cast<int64_t>(fs::file_size(mp3)));

  std::string ogg = makeAudio("o.ogg", 2.0, 22050, 1);
  OggInfo o = probeOgg(ogg.c_str());
  EXPECT_EQ(o.channels, 1);
  EXPECT_EQ(o.sampleRate, 22050);
  // Counted in samples per channel: 2 s at 22050 Hz.
  EXPECT_EQ(o.granulePosition, 44100);

  std::string wav = makeAudio("w.wav", 1.0, 22050, 1);
  WavInfo w = probeWav(wav.c_str());
  EXPECT_EQ(w.channels, 1);
  EXPECT_EQ(w.sampleRate, 22050);
  EXPECT_EQ(w.blockAlign, 2);
  // 22050 samples of 2 bytes in one channel.
  EXPECT_EQ(w.dataSize, 44100u);
  EXPECT_FALSE(w.isCDFormat());
  EXPECT_TRUE(probeWav(makeAudio("cd.wav", 0.1, 44100, 2).c_str()).isCDFormat());

  std::string shortFile = work() + "/short.wav";
  // A complete header to derive bad files from: cut to 43 bytes it is no WAV, and with another
  // format code it is a WAV of a kind that is refused.
  std::string head = readFile(wav).substr(0, 44);
  writeFile(shortFile, head.substr(0, 43));
  std::string floatFile = work() + "/float.wav";
  std::string floatHead = head;
  // Offset 20 holds the low byte of the format code; 1 is PCM and 3 is floating point.
  floatHead[20] = 3;
  writeFile(floatFile, floatHead);
  std::string text = work() + "/text.txt";
  writeFile(text, "plain text, no audio at all");
  std::string missing = work() + "/missing";
  // The lambdas hold references to the paths above, so they may run only while those strings
  // exist, as in the loop below.
  struct Case {
    std::function<void()> probe;
    std::string error;
  } cases[] = {
      {[&] { probeWav(shortFile.c_str()); }, "is not a WAV"},
      {[&] { probeWav(mp3.c_str()); }, "is not a WAV"},
      {[&] { probeWav(floatFile.c_str()); }, "has an invalid format"},
      {[&] { probeMp3(text.c_str()); }, "is not a MP3"},
      {[&] { probeOgg(text.c_str()); }, "no Vorbis identification header"},
      {[&] { probeWav(missing.c_str()); }, "Cannot open " + missing},
      {[&] { probeMp3(missing.c_str()); }, "Cannot open " + missing},
      {[&] { probeOgg(missing.c_str()); }, "Cannot open " + missing},
  };
  for (const Case& c : cases) EXPECT_EQ(thrownBy(c.probe), c.error);
}

}  // namespace
}  // namespace vz::testing
