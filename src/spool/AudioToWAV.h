// Conversion of uploaded audio into CD-format WAV (16-bit stereo PCM at 44100 samples per second).
// A converter pumps the bytes of each upload through an outside decoder while they arrive and hands
// back the PCM it produces; the first 44 bytes handed back are a placeholder that writeWavHeader
// later overwrites with the canonical header. The pump never blocks on one pipe while the other is
// ready, so a decoder that reads faster or slower than it writes cannot dead-lock the upload.
//
// Decoders: WAV through sox; MP3 through mpg123 (with the words of mpg123Args); Ogg Vorbis through
// ogg123, whose output keeps the source's rate and channels, chained into sox, which makes CD
// format of it.
//
// A converter belongs to one session and is used only by the connection's thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "core/Process.h"
#include "core/String.h"

namespace vz {

class Config;
class InputStream;

class AudioToWAV {
 public:
  static constexpr int kBufferSize = 4096;
  static constexpr int kHeaderSize = 44;

  virtual ~AudioToWAV();
  AudioToWAV(const AudioToWAV&) = delete;
  AudioToWAV& operator=(const AudioToWAV&) = delete;

  // The converter for "wav", "mp3" or "ogg" with its decoder started; null for other types.
  static std::unique_ptr<AudioToWAV> create(const String& type, Config& config);

  // The arguments that make sox of that major version write raw CD-format PCM to standard
  // output, after the input; 0 (unknown) counts as a current sox.
  static void addSoxOutputArgs(Process& sox, int soxMajorVersion);
  // The sox version the converters use: the one the tool checks recorded in the configuration,
  // else the one handed over here at the last reload, else 0.
  static void setSoxMajorVersion(int major);
  static int soxMajorVersion(const Config& config);

  // Prepares the next upload: length bytes to be read from in, which stays owned by the caller.
  void setInput(InputStream* in) { input_ = in; }
  void addInput(int64_t length) { inputRemaining_ += length; }
  // The pump: the next chunk of PCM (count returned, data in *data), or 0 when the current upload
  // has been passed to the decoder and no full chunk is ready (after finishInput: when the decoder
  // is done). Throws "unexpected end of converter" (the rest of the upload is skipped) when the
  // decoder ends while upload bytes remain, and "unexpected end of inStream".
  int nextOutput(const unsigned char** data);
  // No more uploads will come.
  void finishInput();
  // Reads and discards what is left of the current upload.
  void skipInput();
  // The canonical header for the PCM bytes produced so far, written at offset 0 of fd.
  bool writeWavHeader(int fd) const { return writeWavHeader(fd, totalOutput_); }
  // The header for dataSize bytes of PCM.
  static bool writeWavHeader(int fd, int64_t dataSize);
  int64_t getTotalOutput() const { return totalOutput_; }
  // The decoder's result once its output has ended (see Process::getResult), and the last line it
  // wrote on standard error.
  int decoderResult();
  const std::string& lastErrorLine() const { return lastErrorLine_; }

 protected:
  // decoder receives the upload; resampler, when given, reads the decoder's output and produces
  // the PCM. Both are started here with standard error kept apart.
  AudioToWAV(std::unique_ptr<Process> decoder, std::unique_ptr<Process> resampler);

 private:
  int outputFd() const;
  // Reads what the decoder (index 0) or the resampler (1) wrote on standard error.
  void drainStderr(int index, int fd);

  InputStream* input_ = nullptr;
  std::unique_ptr<Process> decoder_;
  std::unique_ptr<Process> resampler_;
  int64_t inputRemaining_ = 0;
  int inputPosition_ = 0;
  int inputFill_ = 0;
  int outputFill_ = kHeaderSize;
  int64_t totalOutput_ = 0;
  bool inputRefused_ = false;  // the decoder closed its input early
  bool collected_ = false;     // the decoders' results were taken
  enum State { kFeeding = 0, kInputFinished = 1, kInputClosed = 2, kOutputEnded = 3 };
  State state_ = kFeeding;
  std::array<unsigned char, kBufferSize> inputBuffer_{};
  std::array<unsigned char, kBufferSize> outputBuffer_{};
  bool stderrEnded_[2] = {false, false};
  std::string stderrPending_;
  std::string lastErrorLine_;
};

class WAVToWAV : public AudioToWAV {
 public:
  explicit WAVToWAV(Config& config);
};

class MP3ToWAV : public AudioToWAV {
 public:
  explicit MP3ToWAV(Config& config);
};

class OggToWAV : public AudioToWAV {
 public:
  explicit OggToWAV(Config& config);
};

// Header probes of audio files on the server; each throws "Cannot open " + path when the file
// cannot be read.
struct WavInfo {
  int channels = 0;
  int sampleRate = 0;
  int blockAlign = 0;
  int64_t bytesPerSecond = 0;
  uint32_t dataSize = 0;
  // 2 channels, 16 bits per sample, 44100 samples per second.
  bool isCDFormat() const;
};
struct Mp3Info {
  int version = 0;
  int layer = 0;
  int bitRate = 0;  // kbit/s
  int sampleRate = 0;
  int channels = 0;
  int64_t fileSize = 0;
  int64_t headerOffset = 0;
  int64_t bytesPerSecond = 0;
};
struct OggInfo {
  int channels = 0;
  int sampleRate = 0;
  int64_t granulePosition = 0;  // samples
};

// Throws "is not a WAV" or "has an invalid format".
WavInfo probeWav(const String& path);
// Throws "is not a MP3".
Mp3Info probeMp3(const String& path);
// Throws "no Vorbis identification header" or "unknown vorbis_version".
OggInfo probeOgg(const String& path);

}  // namespace vz
