/*
 * Turns uploaded audio into raw CD samples through external decoders, and reads the properties of
 * stored audio files from their headers. Bytes flow from the input stream into the decoder, for
 * ogg on through sox, and back through outputBuffer_ to the caller of nextOutput. state_ moves
 * forward from feeding to input finished, input closed and output ended. finishInput announces
 * that no more uploads come; nextOutput then delivers the rest, and decoderResult collects the
 * exit results. The probe functions stand apart and use only the file they are given.
 */
#include "spool/AudioToWAV.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/UniqueFd.h"
#include "core/format.h"

namespace vz {

namespace {

// Fallback for soxMajorVersion when the configuration has no version; atomic because it may be set
// while other threads read it. Zero means unknown.
std::atomic<int> reloadedSoxMajor{0};

// WAV numbers are little-endian, so bytes are placed by shifting and the host's byte order does
// not matter. With put32, 44100 (0xAC44) becomes 44 AC 00 00. The get functions below reverse
// this.
void put16(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  put16(p, v);
  put16(p + 2, v >> 16);
}
uint32_t get16(const unsigned char* p) { return p[0] | (uint32_t{p[1]} << 8); }
uint32_t get32(const unsigned char* p) { return get16(p) | (get16(p + 2) << 16); }
uint64_t get64(const unsigned char* p) { return get32(p) | (uint64_t{get32(p + 4)} << 32); }

std::unique_ptr<Process> started(std::unique_ptr<Process> p) {
  p->logCommandLine();
  p->start(nullptr, true);
  return p;
}

// Reads up to length bytes at offset; returns the number read.
ssize_t readAt(int fd, unsigned char* buffer, size_t length, off_t offset) {
  size_t got = 0;
  while (got < length) {
    ssize_t n = pread(fd, buffer + got, length - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Keeps the other status flags and ignores a negative descriptor, so callers need not test for a
// missing pipe.
void setNonBlocking(int fd) {
  int flags = fd < 0 ? -1 : fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

UniqueFd openForProbe(const String& path) {
  // O_CLOEXEC keeps the descriptor out of decoder processes that another thread may start
  // meanwhile.
  UniqueFd fd(open(path.bytes(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw Exception("Cannot open " + path);
  return fd;
}

}  // namespace

void AudioToWAV::setSoxMajorVersion(int major) { reloadedSoxMajor.store(major); }

int AudioToWAV::soxMajorVersion(const Config& config) {
  int major = config.toolVersions().soxMajorVersion;
  return major > 0 ? major : reloadedSoxMajor.load();
}

// Asks sox for headerless 44100 Hz, 16-bit stereo on its standard output, the format that
// writeWavHeader describes. Major 12 gets "-w"; 14 and the unknown version 0 get "-b 16" with a
// signed encoding.
void AudioToWAV::addSoxOutputArgs(Process& sox, int major) {
  sox.addArg(String("-t"));
  sox.addArg(String(".raw"));
  sox.addArg(String("-r"));
  sox.addArg(String("44100"));
  if (major > 0 && major < 14) {
    sox.addArg(String("-w"));
  } else {
    // Current sox has no "-w"; it also keeps an unsigned input's encoding unless told otherwise.
    sox.addArg(String("-b"));
    sox.addArg(String("16"));
    sox.addArg(String("-e"));
    sox.addArg(String("signed-integer"));
  }
  sox.addArg(String("-c"));
  sox.addArg(String("2"));
  sox.addArg(String("-"));
}

// Gives null for types that need no converter, so callers must test the result. The constructors
// start their processes at once.
std::unique_ptr<AudioToWAV> AudioToWAV::create(const String& type, Config& config) {
  if (type == "wav") return std::make_unique<WAVToWAV>(config);
  if (type == "mp3") return std::make_unique<MP3ToWAV>(config);
  if (type == "ogg") return std::make_unique<OggToWAV>(config);
  return nullptr;
}

WAVToWAV::WAVToWAV(Config& config)
    : AudioToWAV(
          [&config] {
            auto sox = std::make_unique<Process>(config.getToolPath("sox"));
            sox->addArg(String("-t"));
            sox->addArg(String(".wav"));
            sox->addArg(String("-"));
            addSoxOutputArgs(*sox, soxMajorVersion(config));
            return sox;
          }(),
          nullptr) {}

MP3ToWAV::MP3ToWAV(Config& config)
    : AudioToWAV(
          [&config] {
            auto mpg123 = std::make_unique<Process>(config.getToolPath("mpg123"));
            // The output format depends on the configured arguments, as no sox follows to convert
            // it.
            mpg123->addArgs(config.getActiveValue("mpg123Args"));
            return mpg123;
          }(),
          nullptr) {}

// ogg123 writes the source's own rate and channels; its WAV output carries them in the header,
// from which sox converts to CD format.
OggToWAV::OggToWAV(Config& config)
    : AudioToWAV(
          [&config] {
            auto ogg123 = std::make_unique<Process>(config.getToolPath("ogg123"));
            for (const char* a : {"-d", "wav", "-f", "-", "-q", "-"}) ogg123->addArg(String(a));
            return ogg123;
          }(),
          [&config] {
            auto sox = std::make_unique<Process>(config.getToolPath("sox"));
            for (const char* a : {"-t", "wav", "-"}) sox->addArg(String(a));
            addSoxOutputArgs(*sox, soxMajorVersion(config));
            return sox;
          }()) {}

AudioToWAV::AudioToWAV(std::unique_ptr<Process> decoder, std::unique_ptr<Process> resampler)
    : decoder_(started(std::move(decoder))), resampler_(std::move(resampler)) {
  if (resampler_) {
    // Must precede the start of the resampler. Afterwards the decoder's output belongs to the
    // resampler, and outputFd() names the resampler's.
    resampler_->setStdin(decoder_->releaseStdoutFd());
    resampler_ = started(std::move(resampler_));
  }
  // The pump reads whatever is there and never waits in a read.
  setNonBlocking(outputFd());
  setNonBlocking(decoder_->getStderrFd());
  if (resampler_) setNonBlocking(resampler_->getStderrFd());
}

AudioToWAV::~AudioToWAV() {
  // A decoder blocked on a full output pipe may not act on SIGTERM until its write returns:
  // closing the read end makes that write fail.
  decoder_->closeStdin();
  // The last process is the one writing into the pipe read here. It is signalled first, then its
  // pipe is closed, and only then are the processes terminated.
  Process& last = resampler_ ? *resampler_ : *decoder_;
  UniqueFd output(last.releaseStdoutFd());
  // Once collected, the pid may already belong to another process.
  if (!collected_ && last.getPid() > 0) kill(last.getPid(), SIGTERM);
  output.reset();
  if (resampler_) resampler_->terminate();
  decoder_->terminate();
}

int AudioToWAV::outputFd() const {
  return resampler_ ? resampler_->getStdoutFd() : decoder_->getStdoutFd();
}

void AudioToWAV::drainStderr(int index, int fd) {
  char buffer[1024];
  ssize_t n = read(fd, buffer, sizeof buffer);
  // At its end the pipe stays readable; it must leave the wait or the wait would spin.
  if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
    stderrEnded_[index] = true;
  }
  if (n <= 0) return;
  stderrPending_.append(buffer, static_cast<size_t>(n));
  size_t end;
  while ((end = stderrPending_.find('\n')) != std::string::npos) {
    // A read can end inside a line, so the unfinished part waits in stderrPending_ for the next
    // one. The last line that is not empty is kept for the log entry about a decoder that ended
    // early.
    std::string line = stderrPending_.substr(0, end);
    stderrPending_.erase(0, end + 1);
    if (line.empty()) continue;
    log(5, "AudioToWAV: " + String(line));
    lastErrorLine_ = line;
  }
  // Bounds the memory for output without line ends: an unfinished line above 4096 bytes is
  // dropped.
  if (stderrPending_.size() > 4096) stderrPending_.clear();
}

void AudioToWAV::finishInput() {
  // Acts only while feeding, so a decoder whose input is already closed is not set back to an
  // earlier state.
  if (state_ == kFeeding) state_ = kInputFinished;
}

// Reads and drops what is left of the announced upload, so that the client's next command is not
// taken from the middle of the data. It stops early if the stream ends.
void AudioToWAV::skipInput() {
  inputPosition_ = inputFill_ = 0;
  if (input_ == nullptr) {
    inputRemaining_ = 0;
    return;
  }
  unsigned char scratch[kBufferSize];
  while (inputRemaining_ > 0) {
    int n =
        input_->read(scratch, static_cast<int>(std::min<int64_t>(inputRemaining_, kBufferSize)));
    if (n <= 0) break;
    inputRemaining_ -= n;
  }
  inputRemaining_ = 0;
}

// Moves data through the converter until there is something to return. It returns a full buffer, 0
// when the upload is used up and more may follow, or the last partial buffer once the converter
// has ended; further calls then give 0. A partial buffer is kept across a return of 0 while
// feeding. The data pointer is good only until the next call, which fills the same buffer from its
// start.
int AudioToWAV::nextOutput(const unsigned char** data) {
  *data = outputBuffer_.data();
  for (;;) {
    bool inputLeft = inputPosition_ < inputFill_ || inputRemaining_ > 0;
    bool feeding = state_ < kInputClosed && decoder_->getStdinFd() >= 0 &&
                   (inputLeft || state_ == kInputFinished);
    // Nothing to give the decoder until the next upload: only take what it already offers.
    bool idle = state_ == kFeeding && !inputLeft;

    // All pipes are waited for together. A decoder blocked on full output or error pipes stops
    // reading its input, so waiting for one pipe alone could hang both sides. Four slots suffice:
    // output, input and two error pipes.
    struct pollfd fds[4];
    int n = 0;
    int out = outputFd();
    if (out >= 0 && state_ != kOutputEnded) fds[n++] = {out, POLLIN, 0};
    if (feeding) fds[n++] = {decoder_->getStdinFd(), POLLOUT, 0};
    int errFds[2] = {decoder_->getStderrFd(), resampler_ ? resampler_->getStderrFd() : -1};
    int errSlot[2] = {-1, -1};
    for (int e = 0; e < 2; ++e) {
      if (errFds[e] < 0 || stderrEnded_[e]) continue;
      errSlot[e] = n;
      fds[n++] = {errFds[e], POLLIN, 0};
    }
    if (n > 0) {
      // A signal only restarts the wait. When idle the timeout is 0, so the caller gets control
      // back without waiting for a decoder that itself waits for input.
      while (poll(fds, n, idle ? 0 : -1) < 0 && errno == EINTR) {
      }
    }
    for (int e = 0; e < 2; ++e) {
      if (errSlot[e] >= 0 && (fds[errSlot[e]].revents & (POLLIN | POLLHUP | POLLERR))) {
        drainStderr(e, errFds[e]);
      }
    }

    // Tried whatever poll reported: the descriptor does not block, and EAGAIN just means nothing
    // is there yet. A result of 0 is the end of the converter's output.
    if (state_ != kOutputEnded && outputFill_ < kBufferSize) {
      ssize_t got = read(out, outputBuffer_.data() + outputFill_,
                         static_cast<size_t>(kBufferSize - outputFill_));
      if (got > 0) {
        outputFill_ += static_cast<int>(got);
        totalOutput_ += got;
      } else if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        state_ = kOutputEnded;
      }
    }

    if (state_ == kOutputEnded) {
      // An end is normal only if the whole upload was taken. Otherwise the rest is skipped before
      // the exception, which keeps the protocol in step.
      if (!inputLeft && !inputRefused_) {
        int count = outputFill_;
        outputFill_ = 0;
        return count;
      }
      // What was decoded (and the header placeholder) stays for closing the track.
      skipInput();
      // Cleared so that the next call can return the samples still in the buffer instead of
      // throwing again.
      inputRefused_ = false;
      log(1, "AudioToWAV: decoder ended early: " + String(lastErrorLine_));
      throw Exception("unexpected end of converter");
    }
    if (outputFill_ == kBufferSize) {
      outputFill_ = 0;
      return kBufferSize;
    }
    if (idle) return 0;
    // With the input closed there is nothing to feed; the loop waits for output until it ends.
    if (state_ == kInputClosed) continue;
    if (!inputLeft) {
      // Input finished and all of it passed on: let the decoder see the end.
      decoder_->closeStdin();
      state_ = kInputClosed;
      continue;
    }
    // New input is read only when the last block has been passed on completely, so no bytes are
    // overwritten after a partial write.
    if (inputPosition_ == inputFill_) {
      int want = static_cast<int>(std::min<int64_t>(inputRemaining_, kBufferSize));
      int got = input_ == nullptr ? 0 : input_->read(inputBuffer_.data(), want);
      if (got <= 0) {
        // The stream has ended, so the missing bytes must not be waited for again by skipInput or
        // a later call.
        inputRemaining_ = 0;
        throw Exception("unexpected end of inStream");
      }
      inputPosition_ = 0;
      inputFill_ = got;
      inputRemaining_ -= got;
    }
    ssize_t written = decoder_->writeStdin(inputBuffer_.data() + inputPosition_,
                                           static_cast<size_t>(inputFill_ - inputPosition_));
    if (written > 0) {
      inputPosition_ += static_cast<int>(written);
    } else if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // The decoder stopped reading; what is left of the upload cannot be converted.
      inputRefused_ = true;
      inputPosition_ = inputFill_ = 0;
      decoder_->closeStdin();
      state_ = kInputClosed;
    }
  }
}

// Writes the 44-byte header at the start of the file once the sample count is known. pwrite leaves
// the file position alone, and fsync runs even after a failed write. The result is true only if
// both succeeded.
bool AudioToWAV::writeWavHeader(int fd, int64_t pcmBytes) {
  unsigned char h[kHeaderSize];
  uint32_t dataSize =
      static_cast<uint32_t>(std::clamp<int64_t>(pcmBytes, 0, int64_t{0xFFFFFFFF} - 36));
  memcpy(h, "RIFF", 4);
  put32(h + 4, dataSize + 36);
  memcpy(h + 8, "WAVE", 4);
  memcpy(h + 12, "fmt ", 4);
  put32(h + 16, 16);
  put16(h + 20, 1);
  put16(h + 22, 2);
  put32(h + 24, 44100);
  // Bytes per second: 44100 samples of 4 bytes, which is two channels of 2 bytes each.
  put32(h + 28, 176400);
  put16(h + 32, 4);
  put16(h + 34, 16);
  memcpy(h + 36, "data", 4);
  put32(h + 40, dataSize);
  bool ok = pwrite(fd, h, sizeof h, 0) == static_cast<ssize_t>(sizeof h);
  return fsync(fd) == 0 && ok;
}

int AudioToWAV::decoderResult() {
  // Set before waiting, so the destructor sends no signal to a pid that may have been reused. The
  // resampler is asked only when the decoder succeeded; the first failure is the result.
  collected_ = true;
  int result = decoder_->getResult();
  if (result == 0 && resampler_) result = resampler_->getResult();
  return result;
}

bool WavInfo::isCDFormat() const {
  // The channel test comes first and so rules out a division by zero. A blockAlign of 4 with 2
  // channels gives 4 * 8 / 2 = 16 bits.
  return channels == 2 && blockAlign * 8 / channels == 16 && sampleRate == 44100;
}

// Reads the fields at the fixed offsets that writeWavHeader uses. A file shorter than 44 bytes is
// refused like one without the RIFF and WAVE marks.
WavInfo probeWav(const String& path) {
  UniqueFd fd = openForProbe(path);
  unsigned char h[44];
  if (readAt(fd.get(), h, sizeof h, 0) < 44 || memcmp(h, "RIFF", 4) != 0 ||
      memcmp(h + 8, "WAVE", 4) != 0) {
    throw Exception("is not a WAV");
  }
  // Format tag 1 is uncompressed PCM.
  if (get16(h + 20) != 1) throw Exception("has an invalid format");
  WavInfo info;
  info.channels = static_cast<int>(get16(h + 22));
  info.sampleRate = static_cast<int>(get32(h + 24));
  info.bytesPerSecond = get32(h + 28);
  info.blockAlign = static_cast<int>(get16(h + 32));
  info.dataSize = get32(h + 40);
  return info;
}

Mp3Info probeMp3(const String& path) {
  // Bit rates in kbit/s by version (1, 2), layer (I, II, III) and index.
  static const int kBitRates[2][3][16] = {
      {{0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448, 0},
       {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0},
       {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 0}},
      {{0, 32, 48, 56, 64, 80, 96, 112, 128, 144, 160, 176, 192, 224, 256, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0},
       {0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0}}};
  // The fourth rate index is reserved in MPEG audio and gives -1.
  static const int kRates[2][4] = {{44100, 48000, 32000, -1}, {22050, 24000, 16000, -1}};

  UniqueFd fd = openForProbe(path);
  struct stat st;
  Mp3Info info;
  if (fstat(fd.get(), &st) == 0) info.fileSize = st.st_size;
  FILE* file = fdopen(fd.get(), "r");
  if (file == nullptr) throw Exception("Cannot open " + path);
  fd.release();  // the stream owns it now
  int64_t offset = 0;
  unsigned char h[4] = {0, 0, 0, 0};
  bool found = false;
  for (int c; (c = getc(file)) != EOF; ++offset) {
    if (c != 0xFF) continue;
    int d = getc(file);
    if (d == EOF) break;
    // 0xFF followed by less than 0xF0 is no frame start. Two bytes were read, so offset grows here
    // and once more in the loop header. The second byte cannot be 0xFF itself, so no possible
    // start is passed over.
    if (d < 0xF0) {
      ++offset;
      continue;
    }
    int e = getc(file), f = getc(file);
    if (e == EOF || f == EOF) break;
    h[0] = 0xFF;
    h[1] = static_cast<unsigned char>(d);
    h[2] = static_cast<unsigned char>(e);
    h[3] = static_cast<unsigned char>(f);
    found = true;
    break;
  }
  fclose(file);
  if (!found) throw Exception("is not a MP3");
  info.headerOffset = offset;
  info.version = (h[1] & 0x08) ? 1 : 2;
  int layerBits = (h[1] >> 1) & 3;
  info.layer = layerBits == 0 ? 0 : 4 - layerBits;
  info.bitRate = info.layer == 0 ? 0 : kBitRates[info.version - 1][info.layer - 1][h[2] >> 4];
  info.sampleRate = kRates[info.version - 1][(h[2] >> 2) & 3];
  info.channels = (h[3] >> 6) == 3 ? 1 : 2;
  // 1000 bits are 125 bytes, so 128 kbit/s gives 16000 bytes per second.
  info.bytesPerSecond = int64_t{info.bitRate} * 125;
  return info;
}

// Takes channels and rate from the Vorbis identification header near the start, and the final
// position from the last Ogg page. If no page mark is found at the end, granulePosition keeps its
// initial value.
OggInfo probeOgg(const String& path) {
  UniqueFd fd = openForProbe(path);
  std::vector<unsigned char> head(65536);
  ssize_t n = readAt(fd.get(), head.data(), head.size(), 0);
  const unsigned char* id = nullptr;
  // The 16 bytes cover the fields read below, of which the sample rate at 12 to 15 is the last.
  for (ssize_t i = 0; i + 16 <= n; ++i) {
    if (head[i] == 1 && memcmp(&head[i + 1], "vorbis", 6) == 0) {
      id = &head[i];
      break;
    }
  }
  if (id == nullptr) throw Exception("no Vorbis identification header");
  if (get32(id + 7) != 0) throw Exception("unknown vorbis_version");
  OggInfo info;
  info.channels = id[11];
  info.sampleRate = static_cast<int>(get32(id + 12));
  struct stat st;
  if (fstat(fd.get(), &st) == 0) {
    // Only the last 16384 bytes are searched: a file of 20000 bytes is read from offset 3616, a
    // smaller one than the window from 0.
    off_t start = st.st_size > 16384 ? st.st_size - 16384 : 0;
    std::vector<unsigned char> tail(16384);
    ssize_t t = readAt(fd.get(), tail.data(), tail.size(), start);
    // Going backwards finds the last page first. Starting 14 bytes before the end leaves room for
    // the mark, two more bytes and the 8-byte position; with fewer than 14 bytes read the loop
    // does not run.
    for (ssize_t i = t - 14; i >= 0; --i) {
      if (memcmp(&tail[i], "OggS", 4) == 0) {
        info.granulePosition = static_cast<int64_t>(get64(&tail[i + 6]));
        break;
      }
    }
  }
  return info;
}

}  // namespace vz
