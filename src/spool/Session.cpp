#include "spool/Session.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/InputStream.h"
#include "core/Log.h"
#include "core/format.h"
#include "spool/AudioToWAV.h"
#include "spool/SpoolFiles.h"

namespace vz {

using spool::kbRoundedUp;
using spool::lstatIs;
using spool::removeTree;

namespace {

// Uploads are copied in pieces of this size: each piece costs a space check and a write, and at
// 16 KB those made a loopback upload a third slower than a bare copy to the same disc.
constexpr int kPiece = 65536;
constexpr int kZeroPiece = 65536;

// Creates every missing directory of path (the last component too when withLast), mode 700.
// Prefixes were checked for links before; existing ones are left as they are.
void makeDirs(const String& path, bool withLast) {
  const std::string& p = path.str();
  for (size_t i = 1; i <= p.size(); ++i) {
    if (i < p.size() && p[i] != '/') continue;
    if (i == p.size() && !withLast) break;
    mkdir(p.substr(0, i).c_str(), 0700);
  }
}

void setTimes(const String& path, time_t modificationTime) {
  struct timeval times[2] = {{modificationTime, 0}, {modificationTime, 0}};
  lutimes(path.bytes(), times);
}

}  // namespace

void skipInput(InputStream& in, int64_t length) {
  unsigned char scratch[kPiece];
  while (length > 0) {
    int n = in.read(scratch, static_cast<int>(std::min<int64_t>(length, sizeof scratch)));
    if (n <= 0) return;
    length -= n;
  }
}

Session::Session(std::shared_ptr<Store> store, SessionOwner* owner, String sessionId, String path)
    : store_(std::move(store)),
      owner_(owner),
      id_(std::move(sessionId)),
      directory_(std::move(path)) {
  if (!existsNoFollow(directory_)) {
    makeDirs(directory_, true);
    if (!writeInfoFile()) throw Exception("internal error: Cannot create infofile.");
    return;
  }
  SessionInfo info;
  bool hasSize = false;
  if (!lstatIs(directory_, S_IFDIR) || !readSessionInfo(directory_, info, &hasSize)) {
    throw Exception("internal error: Cannot read sessionInfo.");
  }
  // Without a recorded size the store counted the session with what it holds; starting from the
  // same figure keeps the store's total and the session limit in step with the disc.
  if (!hasSize) info.sizeInKBytes = static_cast<int>(measureSessionKB(directory_));
  files_ = info.files;
  tracks_ = info.tracks;
  size_ = int64_t{info.sizeInKBytes} * 1024;
  initialKB_ = info.sizeInKBytes;
  log(3, format("read previous session: files=%d, tracks=%d, size_KB=%d", files_, tracks_,
                info.sizeInKBytes));
  // An info file that was never filled (the daemon stopped while the session was open) must not
  // make new tracks reuse the numbers of tracks on disc.
  tracks_ = std::max(tracks_, highestTrackOnDisc());
}

Session::~Session() {
  try {
    if (audio_) closeAudioTrack();
  } catch (const Exception& e) {
    log(1, "Session::~Session: " + e.getMessage());
  }
  audio_.reset();
  openFile_.reset();
  writeInfoFile();
  int64_t recordedKB = kbRoundedUp(size_);
  int64_t correction = std::min<int64_t>(0, (recordedKB - initialKB_) - storeKB_);
  store_->unregister(*this, correction);
  if (store_->settings().removeSessions()) {
    try {
      store_->removeSession(id_);
    } catch (const Exception& e) {
      log(1, "Session::~Session: " + e.getMessage());
    }
  }
}

bool Session::writeInfoFile() const {
  // Written beside the real file and renamed over it, so a crash never leaves it half written.
  // Every change of the totals writes it, so after a crash the next start reads true counts.
  String path = directory_ + "/" + kSessionInfoFile;
  String temporary = path + ".new";
  int fd = open(temporary.bytes(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  String text = format("sizeInKBytes=%d\nfiles=%d\ntracks=%d\n",
                       static_cast<int>(kbRoundedUp(size_)), files_, tracks_);
  bool ok = ::write(fd, text.bytes(), text.length()) == text.length();
  ok = close(fd) == 0 && ok;
  if (ok && rename(temporary.bytes(), path.bytes()) == 0) return true;
  unlink(temporary.bytes());
  return false;
}

int Session::highestTrackOnDisc() const {
  int highest = 0;
  DIR* dir = opendir(directory_.bytes());
  if (dir == nullptr) return 0;
  while (struct dirent* entry = readdir(dir)) {
    int number = 0;
    if (sscanf(entry->d_name, "track%d", &number) == 1) highest = std::max(highest, number);
  }
  closedir(dir);
  return highest;
}

int Session::newTrack(const String& type, bool withoutConversion) {
  if (audio_) closeAudioTrack();
  // CD-Text belongs to the track just stored and takes its number: trackNNN.wav is followed by
  // trackNNN.inf. A track name without extension gets ".inf" appended instead of losing digits.
  if (type == "inf" && currentTrack_) {
    const String& track = *currentTrack_;
    bool extension = track.endsWith(".wav") || track.endsWith(".iso") || track.endsWith(".inf");
    currentTrack_ = (extension ? track.substring(0, track.length() - 4) : track) + ".inf";
    return currentTrackNumber_;
  }
  const char* extension = "";
  bool audio = type == "wav" || type == "mp3" || type == "ogg";
  if (type == "image" || type == "iso") {
    extension = ".iso";
  } else if (audio) {
    extension = ".wav";
  }
  if (audio && !withoutConversion) audio_ = AudioToWAV::create(type, store_->config());
  trackFile_.reset();
  ++tracks_;
  currentTrack_ = directory_ + "/" + format("track%03d%s", tracks_, extension);
  currentTrackNumber_ = tracks_;
  // A number that is new to this session; anything found there is a leftover.
  if (existsNoFollow(*currentTrack_)) removeTree(*currentTrack_);
  writeInfoFile();
  return tracks_;
}

bool Session::currentTrackIsDirectory() const {
  return currentTrack_ && lstatIs(*currentTrack_, S_IFDIR);
}

String Session::resolve(const String& relativePath, bool ensureTrack) {
  String relative;
  const std::string& p = relativePath.str();
  size_t i = 0;
  while (i < p.size()) {
    while (i < p.size() && p[i] == '/') ++i;
    size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    if (end == i) break;
    std::string_view part(p.data() + i, end - i);
    if (part == "..") throw Exception("file name contains /../");
    for (unsigned char c : part) {
      if (c < 0x20 || c == 0x7f) throw Exception("file name contains control characters");
    }
    if (!relative.isEmpty()) relative += "/";
    relative += part;
    i = end;
  }
  if (ensureTrack && (!currentTrack_ || !currentTrackIsDirectory())) {
    // The directory itself is created by the first write into it.
    if (!currentTrack_ || existsNoFollow(*currentTrack_) || currentTrack_->endsWith(".iso") ||
        currentTrack_->endsWith(".wav") || currentTrack_->endsWith(".inf")) {
      newTrack("dir");
    }
  }
  if (!currentTrack_) throw Exception("cannot open file");
  checkLinks(relative);
  return relative.isEmpty() ? *currentTrack_ : *currentTrack_ + "/" + relative;
}

void Session::checkLinks(const String& relative) const {
  // The track itself was tested without following links by the caller.
  if (!currentTrackIsDirectory()) return;
  String path = *currentTrack_;
  const std::string& p = relative.str();
  size_t i = 0;
  while (i < p.size()) {
    size_t end = p.find('/', i);
    if (end == std::string::npos) end = p.size();
    path += "/";
    path += std::string_view(p.data() + i, end - i);
    if (lstatIs(path, S_IFLNK)) throw Exception("file name contains link");
    i = end + 1;
  }
}

void Session::closeFile() { openFile_.reset(); }

void Session::putFileStart(const String& relativePath) {
  closeFile();
  // Every new entry takes an inode, also an empty one that takes no room of the quota.
  store_->freeSpace();
  String path = resolve(relativePath, true);
  if (path == *currentTrack_) {
    log(3, "Session::putFileStart: fopen");
    throw Exception("cannot open file");
  }
  if (existsNoFollow(path)) removeTree(path);
  // Walked from the session directory without following a link, also for the directories
  // created on the way.
  BelowOptions options;
  options.makeDirectories = 0700;
  int fd = openBelow(directory_, path.substring(directory_.length()), O_WRONLY | O_CREAT | O_TRUNC,
                     0666, options)
               .release();
  if (fd < 0) {
    log(3, "Session::putFileStart: fopen");
    throw Exception("cannot open file");
  }
  openFile_.reset(fd);
  currentFile_ = path;
  ++files_;
  writeInfoFile();
}

void Session::putFileContinue(InputStream& in, int64_t length, const PieceObserver& observer) {
  if (!openFile_) {
    log(3, "Session::putFileContinue: no open file");
    skipInput(in, length);
    throw Exception("no open file");
  }
  try {
    copy(in, length, openFile_.get(), observer);
  } catch (const Exception&) {
    writeInfoFile();
    throw;
  }
  writeInfoFile();
}

void Session::putFile(const String& relativePath, InputStream& in, int64_t length, int mode,
                      time_t modificationTime) {
  try {
    putFileStart(relativePath);
  } catch (const Exception&) {
    skipInput(in, length);
    throw;
  }
  if (!openFile_) {
    skipInput(in, length);
    throw Exception("no open file");
  }
  copy(in, length, openFile_.get());
  putFileEnd(mode, modificationTime);
}

void Session::putFileText(const String& relativePath, const String& text, int64_t length, int mode,
                          time_t modificationTime) {
  putFileStart(relativePath);
  try {
    copy2(text.bytes(), text.length(), openFile_.get());
    std::vector<char> zeros(kZeroPiece, 0);
    for (int64_t left = length - text.length(); left > 0; left -= kZeroPiece) {
      copy2(zeros.data(), static_cast<size_t>(std::min<int64_t>(left, kZeroPiece)),
            openFile_.get());
    }
  } catch (const Exception&) {
    closeFile();
    throw;
  }
  putFileEnd(mode, modificationTime);
}

void Session::putFileEnd(int mode, time_t modificationTime) {
  if (openFile_ && mode >= 0) {
    // mkisofs, running as the daemon, skips a file it cannot read with no more than a warning,
    // and the burn would end as a success without it.
    fchmod(openFile_.get(), (static_cast<mode_t>(mode) & 07777) | S_IRUSR);
    struct timespec times[2] = {{modificationTime, 0}, {modificationTime, 0}};
    futimens(openFile_.get(), times);
  }
  closeFile();
  writeInfoFile();
}

void Session::makeDirectory(const String& relativePath, int /*mode*/, time_t modificationTime) {
  store_->freeSpace();
  String path = resolve(relativePath, true);
  makeDirs(path, true);
  if (!lstatIs(path, S_IFDIR)) throw Exception("cannot create directory");
  setTimes(path, modificationTime);
}

void Session::removePath(const String& relativePath) {
  if (!currentTrackIsDirectory()) return;
  removeTree(resolve(relativePath, false));
}

void Session::linkFile(const String& relativePath, const String& target) {
  store_->freeSpace();
  String path = resolve(relativePath, true);
  if (path == *currentTrack_) throw Exception("cannot link file");
  makeDirs(path, false);
  if (symlink(target.bytes(), path.bytes()) != 0) throw Exception("cannot link file");
  ++links_;
  writeInfoFile();
}

void Session::replaceByLink(const String& relativePath, const String& target) {
  closeFile();
  String path = resolve(relativePath, true);
  if (path == *currentTrack_ || !lstatIs(path, S_IFREG)) throw Exception("cannot link file");
  struct stat st;
  int64_t stored = lstat(path.bytes(), &st) == 0 ? st.st_size : 0;
  if (unlink(path.bytes()) != 0 || symlink(target.bytes(), path.bytes()) != 0) {
    throw Exception("cannot link file");
  }
  // The link takes no room in the spool; what the copy took counts no more.
  size_ = std::max<int64_t>(0, size_ - stored);
  --files_;
  ++links_;
  writeInfoFile();
}

void Session::addTrackFromFile(const String& serverFile, const String& type) {
  bool cdFormat = false;
  if (type == "wav") cdFormat = probeWav(serverFile).isCDFormat();
  if (type != "mp3" && type != "ogg" && (type != "wav" || cdFormat)) {
    newTrack(type, true);
    if (symlink(serverFile.bytes(), currentTrack_->bytes()) != 0) {
      throw Exception("Cannot open track " + serverFile + " on the server");
    }
    return;
  }
  UniqueFd fd(open(serverFile.bytes(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw Exception("Cannot open track " + serverFile + " on the server");
  }
  newTrack(type);
  InputStream in(fd.get(), kPiece);
  storeTrack(in, st.st_size);
}

void Session::storeTrack(InputStream& in, int64_t length) {
  // The track's bytes change the size; the info file follows however the piece ends.
  struct InfoFileUpdate {
    const Session& session;
    ~InfoFileUpdate() { session.writeInfoFile(); }
  } update{*this};
  UniqueFd fd;
  if (currentTrack_) {
    fd.reset(
        open(currentTrack_->bytes(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  }
  if (!fd) {
    skipInput(in, length);
    throw Exception("cannot store track");
  }
  if (!audio_) {
    copy(in, length, fd.get());
    return;
  }
  audio_->setInput(&in);
  audio_->addInput(length);
  try {
    const unsigned char* data = nullptr;
    while (int count = audio_->nextOutput(&data)) copy2(data, count, fd.get());
  } catch (const Exception&) {
    audio_->skipInput();
    throw;
  }
}

void Session::appendToTrack(const unsigned char* data, size_t length, size_t unit) {
  if (!currentTrack_ || audio_) throw Exception("cannot store track");
  if (!trackFile_ || trackFilePath_ != *currentTrack_) {
    trackFile_.reset(
        open(currentTrack_->bytes(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
    trackFilePath_ = *currentTrack_;
    if (!trackFile_) throw Exception("cannot store track");
  }
  size_t fits = length;
  int64_t left = room();
  if (static_cast<int64_t>(length) > left) {
    fits = left <= 0 || unit == 0 ? 0 : static_cast<size_t>(left) / unit * unit;
  }
  try {
    if (fits > 0) copy2(data, fits, trackFile_.get());
    if (fits < length) throw Exception("session to big");
  } catch (const Exception&) {
    writeInfoFile();
    unrecorded_ = 0;
    throw;
  }
  // The totals on disc may lag behind by less than one interval, as with pieces of that size
  // stored one by one; the destructor records the rest.
  unrecorded_ += static_cast<int64_t>(fits);
  if (unrecorded_ >= kRecordInterval) {
    writeInfoFile();
    unrecorded_ = 0;
  }
}

void Session::closeAudioTrack() {
  Log& logger = Log::instance();
  if (!audio_) {
    log(1, "Session::closeAudioTrack(): audioToWAV == NULL");
    return;
  }
  logger.debug("audioToWAV", "Session::closeAudioTrack()");
  std::unique_ptr<AudioToWAV> audio = std::move(audio_);
  audio->finishInput();
  UniqueFd fd(open(currentTrack_->bytes(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw Exception("cannot store track");
  lseek(fd.get(), 0, SEEK_END);
  // The header describes what the file holds, also when the decoder or a limit cut it short, so
  // the track is always a well-formed WAV file.
  auto completeHeader = [&] {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) return;
    if (st.st_size < AudioToWAV::kHeaderSize) {
      static const char zeros[AudioToWAV::kHeaderSize] = {};
      copy2(zeros, static_cast<size_t>(AudioToWAV::kHeaderSize - st.st_size), fd.get());
      st.st_size = AudioToWAV::kHeaderSize;
    }
    AudioToWAV::writeWavHeader(fd.get(), st.st_size - AudioToWAV::kHeaderSize);
  };
  try {
    const unsigned char* data = nullptr;
    while (int count = audio->nextOutput(&data)) copy2(data, count, fd.get());
  } catch (const Exception&) {
    try {
      completeHeader();
    } catch (const Exception&) {
    }
    throw;
  }
  completeHeader();
  writeInfoFile();
  int result = audio->decoderResult();
  if (result != 0) {
    log(1, format("Session::closeAudioTrack(): decoder result %d: %s", result,
                  audio->lastErrorLine().c_str()));
  }
  logger.debug("audioToWAV", "Session::closeAudioTrack() end");
}

std::optional<String> Session::firstTrack() {
  if (audio_) closeAudioTrack();
  currentTrackNumber_ = 0;
  return nextTrack();
}

std::vector<String> Session::trackFiles() const {
  std::vector<std::pair<int, String>> numbered;
  if (DIR* dir = opendir(directory_.bytes())) {
    while (struct dirent* entry = readdir(dir)) {
      String name(entry->d_name);
      int number = 0;
      if (name.endsWith(".inf") || sscanf(entry->d_name, "track%d", &number) != 1) continue;
      numbered.emplace_back(number, directory_ + "/" + name);
    }
    closedir(dir);
  }
  std::sort(numbered.begin(), numbered.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<String> files;
  for (const auto& [number, path] : numbered) {
    if (number != static_cast<int>(files.size()) + 1) break;
    files.push_back(path);
  }
  return files;
}

std::optional<String> Session::nextTrack() {
  DIR* dir = opendir(directory_.bytes());
  if (dir == nullptr) return std::nullopt;
  std::optional<String> found;
  while (struct dirent* entry = readdir(dir)) {
    String name(entry->d_name);
    int number = 0;
    if (name.endsWith(".inf") || sscanf(entry->d_name, "track%d", &number) != 1) continue;
    if (number == currentTrackNumber_ + 1) {
      found = directory_ + "/" + name;
      break;
    }
  }
  closedir(dir);
  if (found) {
    currentTrack_ = found;
    ++currentTrackNumber_;
  }
  return found;
}

int64_t Session::room() const {
  return int64_t{store_->settings().maxMBytesPerSession()} * 1024 * 1024 - size_;
}

void Session::checkSize(int64_t length) const {
  // The limit counts whole KB rounded up: one byte beyond it is too much.
  if (length > room()) throw Exception("session to big");
}

void Session::copy(InputStream& in, int64_t length, int fd, const PieceObserver& observer) {
  int64_t remaining = length;
  try {
    if (fd < 0) throw Exception("Session::copy: fd == -1");
    checkSize(length);
    std::vector<unsigned char> piece(kPiece);
    while (remaining > 0) {
      int want = static_cast<int>(std::min<int64_t>(remaining, kPiece));
      int got = 0;
      while (got < want) {
        int n = in.read(piece.data() + got, want - got);
        if (n <= 0) {
          remaining = 0;
          throw Exception("unexpected end of inStream");
        }
        got += n;
      }
      remaining -= got;
      if (observer) observer(piece.data(), static_cast<size_t>(got));
      size_ += got;
      // The store counts a piece before its checks, so also when the write then fails.
      storeKB_ += kbRoundedUp(got);
      store_->write(piece.data(), got, fd);
    }
  } catch (const Exception&) {
    skipInput(in, remaining);
    throw;
  }
}

void Session::copy2(const void* data, size_t length, int fd) {
  if (fd < 0) throw Exception("Session::copy2: fd == -1");
  checkSize(static_cast<int64_t>(length));
  size_ += static_cast<int64_t>(length);
  storeKB_ += kbRoundedUp(static_cast<int64_t>(length));
  store_->write(data, length, fd);
}

}  // namespace vz
