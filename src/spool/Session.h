// One upload session: a directory in the spool that holds numbered tracks (a data tree, an ISO
// image, audio files as WAV) and the info file with the session's totals. The client commands call
// the operations below; the burn flows enumerate the tracks.
//
// Client paths are relative to the current data track. Every path is checked before it is used:
// a component ".." or a control byte is refused, and no operation ever writes, creates or removes
// through a symbolic link (each prefix is tested without following links, and files are opened
// with O_NOFOLLOW), so an upload can never reach the server's own files.
//
// Input handling: the operations that read upload bytes from a stream (putFile, putFileContinue,
// storeTrack) consume exactly the announced length in every case, also when they fail, so the
// caller's protocol stays in step; only an input that ends early stops short.
//
// A Session belongs to one connection and is used only by its thread.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/String.h"
#include "core/UniqueFd.h"
#include "spool/Store.h"

namespace vz {

class AudioToWAV;
class InputStream;

class Session {
 public:
  // Opens the directory at path, creating it (octal 700) and an empty info file when it is
  // missing; otherwise reads the info file. Throws "internal error: Cannot create infofile." or
  // "internal error: Cannot read sessionInfo.". Called by the store.
  Session(std::shared_ptr<Store> store, SessionOwner* owner, String sessionId, String path);
  // Closes an active audio track and the open file, writes the info file, leaves the store and,
  // with removeSessions on, has the store delete the directory.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Starts a new track and returns its number. Types: "image"/"iso" (.iso), "wav"/"mp3"/"ogg"
  // (.wav, converted unless withoutConversion), "inf" (the CD-Text file of the current audio
  // track, keeping its number), anything else a data track without extension.
  int newTrack(const String& type, bool withoutConversion = false);

  // Sees every piece of an upload after it was read and before it is written.
  using PieceObserver = std::function<void(const unsigned char* data, size_t length)>;

  void putFileStart(const String& relativePath);
  void putFileContinue(InputStream& in, int64_t length, const PieceObserver& observer = nullptr);
  void putFile(const String& relativePath, InputStream& in, int64_t length, int mode,
               time_t modificationTime);
  void putFileText(const String& relativePath, const String& text, int64_t length, int mode,
                   time_t modificationTime);
  // Closes the open file; with mode >= 0 sets its permission bits and times. The owner (the
  // daemon) always keeps the right to read it, or the image would silently leave it out.
  void putFileEnd(int mode, time_t modificationTime);
  // The directory and its parents are always octal 700, whatever mode the client names: the
  // daemon must go on writing into them, and the image gets its modes from the tool's own rule
  // (with Rock Ridge every directory is searchable by all).
  void makeDirectory(const String& relativePath, int mode, time_t modificationTime);
  void removePath(const String& relativePath);
  // A symbolic link at the path to target (a file on the server).
  void linkFile(const String& relativePath, const String& target);
  // The file uploaded last at the path, already closed, becomes a link to target instead; the
  // session then counts it as a link, as linkFile would have. Throws "cannot link file".
  void replaceByLink(const String& relativePath, const String& target);
  // A CD-format WAV or any non-audio file becomes a link; MP3, Ogg and other WAV files are
  // converted into the track. Throws "Cannot open track <path> on the server".
  void addTrackFromFile(const String& serverFile, const String& type);
  // Appends length bytes to the current track, through the converter when one is active.
  void storeTrack(InputStream& in, int64_t length);
  // Appends length bytes from memory to the current track, which has no converter, in one store
  // write, for a disc read into the session a pipe's worth at a time. The track file stays open
  // from one call to the next while the track is the same, and the info file is rewritten after
  // every kRecordInterval bytes (and when a call fails) instead of after every call. A piece that
  // would pass the session limit stores the whole units of unit bytes that still fit, as the same
  // bytes stored one unit at a time would, and then throws "session to big". Throws "cannot store
  // track" when the track cannot be opened or has a converter, and the errors of the store.
  void appendToTrack(const unsigned char* data, size_t length, size_t unit);
  static constexpr int64_t kRecordInterval = int64_t{4} << 20;
  // Finishes the active converter and completes the WAV file.
  void closeAudioTrack();

  // Track enumeration: stops at the first number that is missing.
  std::optional<String> firstTrack();
  std::optional<String> nextTrack();
  // The track files in track order, up to the first missing number, listed without moving the
  // enumeration above: the writers of parallel copies read them at the same time.
  std::vector<String> trackFiles() const;

  const String& getId() const { return id_; }
  const String& getDirectory() const { return directory_; }
  SessionOwner* getOwner() const { return owner_; }
  const std::optional<String>& getCurrentTrack() const { return currentTrack_; }
  int getCurrentTrackNumber() const { return currentTrackNumber_; }
  int getFiles() const { return files_; }
  int getTracks() const { return tracks_; }
  int64_t getSize() const { return size_; }
  int getLinks() const { return links_; }
  bool hasAudioConverter() const { return audio_ != nullptr; }

 private:
  // The absolute path of a client path below the current data track (which is made to exist
  // first when ensureTrack). Throws "file name contains /../" or "file name contains control
  // characters".
  String resolve(const String& relativePath, bool ensureTrack);
  void checkLinks(const String& relativePath) const;
  bool currentTrackIsDirectory() const;
  void closeFile();
  void copy(InputStream& in, int64_t length, int fd, const PieceObserver& observer = nullptr);
  void copy2(const void* data, size_t length, int fd);
  void checkSize(int64_t length) const;
  // Bytes the session limit still allows (0 or less when none).
  int64_t room() const;
  // False when the info file could not be written.
  bool writeInfoFile() const;
  int highestTrackOnDisc() const;

  std::shared_ptr<Store> store_;
  SessionOwner* owner_;
  String id_;
  String directory_;
  UniqueFd openFile_;
  UniqueFd trackFile_;  // the current track held open by appendToTrack
  String trackFilePath_;
  int64_t unrecorded_ = 0;  // bytes appendToTrack wrote since the info file was last written
  String currentFile_;
  std::optional<String> currentTrack_;
  int currentTrackNumber_ = 0;
  int files_ = 0;
  int tracks_ = 0;
  int64_t size_ = 0;
  int64_t initialKB_ = 0;  // recorded size when the session was opened
  int64_t storeKB_ = 0;    // what the store counted for this object's writes
  int links_ = 0;
  std::unique_ptr<AudioToWAV> audio_;
};

// Reads and discards length bytes of in (less when it ends early).
void skipInput(InputStream& in, int64_t length);

}  // namespace vz
