// Space accounting: size counts the KB written into the sessions, each write rounded up to a whole
// KB, plus the recorded sizes of the sessions found on disc at start-up. A session whose info file
// has no size line (the daemon stopped while it was open) is measured on disc instead of counting
// as empty. When a session closes, the store takes back what the rounding of its writes added
// beyond the size the session records, so the total follows the info files instead of drifting
// upwards with every small write.
#include "spool/Store.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/format.h"
#include "spool/Session.h"
#include "spool/SpoolFiles.h"

namespace vz {

namespace {

// Never destroyed: connection threads may still ask for the store after main returns, while the
// static destructors run.
std::mutex currentLock;
std::shared_ptr<Store>& currentStore = *new std::shared_ptr<Store>;  // guarded by currentLock

// Replaces the bytes that must not appear in one part of an identifier.
std::string sanitizePart(const String& text) {
  std::string out = text.str();
  for (char& c : out) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '-' || u < 0x20 || u == 0x7f) c = '_';
  }
  return out;
}

// Of the spool file system's inodes, uploads leave this share free (and at least kMinFreeInodes),
// so that a flood of empty files and directories, which take no room of the quota, cannot use
// up the inodes other programs on that file system need.
constexpr uint64_t kFreeInodeShare = 100;
constexpr uint64_t kMinFreeInodes = 1000;

bool statInodes(const String& dir, uint64_t& freeInodes, uint64_t& totalInodes) {
  struct statfs fs;
  if (statfs(dir.bytes(), &fs) != 0) return false;
  freeInodes = fs.f_ffree;
  totalInodes = fs.f_files;
  return true;
}

constexpr size_t kHashedPrefix = 20;
constexpr size_t kHashDigits = 24;

// "<20 bytes>~<24 lower-case hex digits>": the form a cut user key takes.
bool looksHashed(const std::string& part) {
  if (part.size() != kHashedPrefix + 1 + kHashDigits || part[kHashedPrefix] != '~') return false;
  return part.find_first_not_of("0123456789abcdef", kHashedPrefix + 1) == std::string::npos;
}

// The user key as the first part of a session identifier. A key that fits stays as it is (so the
// directories of existing sessions keep their names); a longer one keeps its first bytes and gets
// a digest of the whole key instead of the rest, so two keys that differ anywhere never share a
// directory. A short key that looks like such a cut form is cut as well, so no account name can be
// chosen to meet another's cut key.
std::string userPart(const String& userKey) {
  std::string part = sanitizePart(userKey);
  if (part.size() < 63 && !looksHashed(part)) return part;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(userKey.bytes(), static_cast<size_t>(userKey.length()), digest, &size, EVP_sha256(),
             nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < size && hex.size() < kHashDigits; i++) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 15];
  }
  return part.substr(0, kHashedPrefix) + "~" + hex;
}

bool isDirectoryNoFollow(const String& path) { return spool::lstatIs(path, S_IFDIR); }

bool hasInfoFile(const String& directory) {
  return isDirectoryNoFollow(directory) &&
         spool::lstatIs(directory + "/" + kSessionInfoFile, S_IFREG);
}

}  // namespace

int64_t measureSessionKB(const String& directory) {
  namespace fs = std::filesystem;
  int64_t kb = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(directory.str(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code sizeError;
    if (it->is_symlink(sizeError) || !it->is_regular_file(sizeError)) continue;
    if (it->path().filename() == kSessionInfoFile) continue;
    uintmax_t bytes = it->file_size(sizeError);
    if (!sizeError) kb += spool::kbRoundedUp(static_cast<int64_t>(bytes));
  }
  return kb;
}

bool readSessionInfo(const String& directory, SessionInfo& info, bool* hasSize) {
  if (hasSize) *hasSize = false;
  int fd = open((directory + "/" + kSessionInfoFile).bytes(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  FILE* file = fdopen(fd, "r");
  if (file == nullptr) {
    close(fd);
    return false;
  }
  char line[1024];
  while (fgets(line, sizeof line, file) != nullptr) {
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    String name, value;
    Config::splitLine(text, name, value);
    int number = 0;
    if (name.isEmpty() || sscanf(value.bytes(), "%d", &number) != 1) continue;
    if (name.equalsIgnoreCase("sizeInKBytes")) {
      info.sizeInKBytes = number;
      if (hasSize) *hasSize = true;
    } else if (name.equalsIgnoreCase("files")) {
      info.files = number;
    } else if (name.equalsIgnoreCase("tracks")) {
      info.tracks = number;
    }
  }
  fclose(file);
  return true;
}

std::shared_ptr<Store> Store::current() {
  std::lock_guard<std::mutex> guard(currentLock);
  return currentStore;
}

void Store::setCurrent(std::shared_ptr<Store> store) {
  std::shared_ptr<Store> old;
  {
    std::lock_guard<std::mutex> guard(currentLock);
    old = std::exchange(currentStore, std::move(store));
  }
}

std::shared_ptr<Store> Store::create(Config& config, Options options) {
  std::shared_ptr<Store> store(new Store(config, std::move(options)));
  store->init();
  return store;
}

std::shared_ptr<Store> Store::create(Config& config) { return create(config, Options()); }

Store::Store(Config& config, Options options)
    : config_(config), settings_(config.settings()), options_(std::move(options)) {
  if (!options_.now) options_.now = [] { return time(nullptr); };
  if (!options_.inodes) options_.inodes = statInodes;
}

Store::~Store() = default;

void Store::init() {
  const Settings& s = *settings_;
  spoolDir_ = withoutTrailingSlashes(s.spoolDir());
  // A limit below one would let nobody in at all.
  maxOpenSessions_ = std::max(1, s.getActiveInt(item::kMaxOpenSessions));
  registry_.assign(maxOpenSessions_, nullptr);

  struct statfs fs;
  if (statfs(spoolDir_.bytes(), &fs) != 0) throw Exception("spoolDir does not exist");
  blockSize_ = fs.f_bsize > 0 ? static_cast<int64_t>(fs.f_bsize) : 4096;
  int64_t perSessionKB = int64_t{s.maxMBytesPerSession()} * 1024;
  reservedBlocks_ = int64_t{s.reservedMBytes()} * 1048576 / blockSize_;
  maxSizeKB_ = int64_t{s.maxMBytesInSpoolDir()} * 1024;

  const auto& writers = s.writers();
  imageOnSpoolDevice_.assign(writers.size(), false);
  imageFiles_.clear();
  for (const WriterConfig& w : writers) imageFiles_.push_back(w.imageFile);
  if (!s.imageOnTheFly()) {
    for (size_t i = 0; i < writers.size(); ++i) {
      const String& image = imageFiles_[i];
      int fd = open(image.bytes(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) throw Exception("can't create imageFile");
      close(fd);
      struct stat imageStat, spoolStat;
      if (stat(image.bytes(), &imageStat) != 0) throw Exception("can't stat imageFile");
      if (stat(spoolDir_.bytes(), &spoolStat) != 0) throw Exception("can't stat spoolDir");
      Log::instance().logRequestf("imageFileDevice = %d, spoolDirDevice = %d",
                                  static_cast<int>(imageStat.st_dev),
                                  static_cast<int>(spoolStat.st_dev));
      if (imageStat.st_dev == spoolStat.st_dev) {
        imageOnSpoolDevice_[i] = true;
        maxSizeKB_ -= perSessionKB;
      }
    }
  }

  // Closed also when an info file cannot be read and the construction fails.
  UniqueDir dir(opendir(spoolDir_.bytes()));
  if (!dir) throw Exception("spoolDir does not exist");
  while (struct dirent* entry = readdir(dir.get())) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    String path = spoolDir_ + "/" + name;
    if (!hasInfoFile(path)) continue;
    ++sessionsTotal_;
    sizeKB_ += recordedSizeKB(path);
  }
  dir.reset();
  Log::instance().logRequestf("sessionsTotal=%d, sizeInKBytes = %d, reservedBlocks = %d",
                              sessionsTotal_, static_cast<int>(sizeKB_),
                              static_cast<int>(reservedBlocks_));
}

String Store::sessionId(const String& userKey, const String& sessionName) {
  std::string user = userPart(userKey);
  std::string id = user + "-" + sanitizePart(sessionName);
  return String(id.substr(0, 64));
}

String Store::sessionPath(const String& sessionId) const {
  return withoutTrailingSlashes(spoolDir_ + "/" + sessionId);
}

int64_t Store::recordedSizeKB(const String& directory) const {
  SessionInfo info;
  bool hasSize = false;
  if (!readSessionInfo(directory, info, &hasSize)) {
    throw Exception("internal error: can't read sessionInfo");
  }
  if (!hasSize) return measureSessionKB(directory);
  return info.sizeInKBytes;
}

std::unique_ptr<Session> Store::openSession(SessionOwner& owner, const String& userKey,
                                            const String& sessionName, bool isNew) {
  String id = sessionId(userKey, sessionName);
  int key = owner.getConnectionId();
  sessionQueue_.add(key);
  try {
    if (owner.waitForService(sessionQueue_, maxOpenSessions_ - 1, key)) {
      throw Exception("Waiting for session cancelled.");
    }
    std::lock_guard<std::mutex> guard(lock_);
    return createSession3(owner, id, isNew);
  } catch (...) {
    sessionQueue_.remove(key);
    throw;
  }
}

bool Store::isRegistered(const String& sessionId) const {
  for (const Session* s : registry_) {
    if (s != nullptr && s->getId() == sessionId) return true;
  }
  return false;
}

std::unique_ptr<Session> Store::createSession3(SessionOwner& owner, const String& sessionId,
                                               bool isNew) {
  if (isRegistered(sessionId)) throw Exception("The session ID is already active.");
  String path = sessionPath(sessionId);
  bool existing = hasInfoFile(path);
  struct stat st;
  // Anything else at the path (a link, a file, a directory without an info file) is no session
  // and is left alone.
  if (!existing && lstat(path.bytes(), &st) == 0) throw Exception("Cannot get session directory.");
  if (existing && isNew) {
    remove(sessionId);
  } else if (existing) {
    time_t now = options_.now();
    if (now >= 1) {
      struct timeval times[2] = {{now, 0}, {now, 0}};
      lutimes(path.bytes(), times);
    }
  }
  bool isNewOnDisc = !(lstat(path.bytes(), &st) == 0 && S_ISDIR(st.st_mode));
  auto slot = std::find(registry_.begin(), registry_.end(), nullptr);
  if (slot == registry_.end()) throw Exception("internal error in Store::createSession3");
  auto session = std::make_unique<Session>(shared_from_this(), &owner, sessionId, path);
  if (isNewOnDisc) ++sessionsTotal_;
  *slot = session.get();
  ++activeCount_;
  return session;
}

SessionInfo Store::getSessionInfo(const String& userKey, const String& sessionName) {
  String path = sessionPath(sessionId(userKey, sessionName));
  log(3, "dir = " + path);
  SessionInfo info;
  if (!isDirectoryNoFollow(path)) return info;
  if (!readSessionInfo(path, info)) throw Exception("internal error: can't read sessionInfo");
  return info;
}

std::vector<String> Store::listSessions(const String& userKey, int max) {
  std::string prefix = userPart(userKey) + "-";
  std::vector<String> names;
  DIR* dir = opendir(spoolDir_.bytes());
  if (dir == nullptr) throw Exception("can't open spoolDir");
  while (struct dirent* entry = readdir(dir)) {
    if (static_cast<int>(names.size()) >= max) break;
    std::string_view name(entry->d_name);
    if (!name.starts_with(prefix) || !hasInfoFile(spoolDir_ + "/" + name)) continue;
    names.emplace_back(name.substr(prefix.size()));
  }
  closedir(dir);
  return names;
}

void Store::removeSession(const String& sessionId) {
  // Identifiers are made by sessionId(); anything else could name a path outside the spool.
  if (sessionId.isEmpty() || sessionId.indexOf('/') >= 0 || sessionId == "." || sessionId == "..") {
    throw Exception("Cannot get session directory.");
  }
  std::lock_guard<std::mutex> guard(lock_);
  if (isRegistered(sessionId)) throw Exception("Cannot remove an active session.");
  remove(sessionId);
}

void Store::remove(const String& sessionId) {
  String path = sessionPath(sessionId);
  if (hasInfoFile(path)) {
    int64_t kb = 0;
    try {
      kb = recordedSizeKB(path);
    } catch (const Exception&) {
    }
    --sessionsTotal_;
    sizeKB_ = std::max<int64_t>(0, sizeKB_ - kb);
  }
  log(3, "remove(" + path + ")");
  // The info file goes first: what cannot be deleted of the tree is then no session any more, so
  // it is neither counted again nor picked again by the next removal.
  unlink((path + "/" + kSessionInfoFile).bytes());
  spool::removeTree(path);
  log(3, "remove(" + path + ")");
}

void Store::unregister(Session& session, int64_t sizeCorrectionKB) {
  std::lock_guard<std::mutex> guard(lock_);
  auto slot = std::find(registry_.begin(), registry_.end(), &session);
  if (slot == registry_.end()) {
    log(3, "internal error in Store::unregister");
    return;
  }
  *slot = nullptr;
  --activeCount_;
  if (sizeCorrectionKB < 0) sizeKB_ = std::max<int64_t>(0, sizeKB_ + sizeCorrectionKB);
  if (session.getOwner() != nullptr) {
    sessionQueue_.remove(session.getOwner()->getConnectionId());
  }
}

int64_t Store::write(const void* data, size_t length, int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  if (options_.writerFifoLow) {
    while (options_.writerFifoLow()) std::this_thread::sleep_for(options_.fifoPause);
  }
  int64_t added = 0;
  if (length > 0) {
    added = static_cast<int64_t>((length - 1) / 1024 + 1);
    sizeKB_ += added;
  }
  freeSpaceLocked();
  const char* p = static_cast<const char*>(data);
  size_t left = length;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n >= 0) {
      p += n;
      left -= static_cast<size_t>(n);
      continue;
    }
    switch (errno) {
      case EINTR:
        break;
      case EBADF:
        throw Exception("bad file descriptor");
      case EFBIG:
        throw Exception("file to big");
      case EIO:
        throw Exception("hardware error");
      case ENOSPC:
        // Raises "out of disk space" once nothing idle is left, which ends the retries.
        if (!removeOldestLocked()) throw Exception("out of disk space");
        break;
      default:
        throw Exception("unknown error");
    }
  }
  return added;
}

int64_t Store::toBlocks(int64_t bytes) const {
  return bytes <= 0 ? 0 : (bytes - 1) / blockSize_ + 1;
}

void Store::freeSpace() {
  std::lock_guard<std::mutex> guard(lock_);
  freeSpaceLocked();
}

void Store::freeSpaceLocked() {
  for (;;) {
    struct statfs fs;
    if (statfs(spoolDir_.bytes(), &fs) != 0) throw Exception("can't open spoolDir");
    // Counted in the spool's own block size, whatever unit statfs reports blocks in.
    int64_t unit = fs.f_frsize > 0 ? static_cast<int64_t>(fs.f_frsize) : blockSize_;
    int64_t free = static_cast<int64_t>(fs.f_bavail) * unit / blockSize_;
    int64_t reserve = reservedBlocks_;
    if (!settings_->imageOnTheFly()) {
      int64_t perSession = int64_t{settings_->maxMBytesPerSession()} * 1048576;
      for (size_t i = 0; i < imageOnSpoolDevice_.size(); ++i) {
        if (!imageOnSpoolDevice_[i]) continue;
        struct stat st;
        int64_t used = stat(imageFiles_[i].bytes(), &st) == 0 ? toBlocks(st.st_size) : 0;
        reserve += toBlocks(perSession) - used;
      }
    }
    uint64_t freeInodes = 0, totalInodes = 0;
    // A file system that reports no inode count (some make them as needed) has no such limit.
    bool inodesLow = options_.inodes(spoolDir_, freeInodes, totalInodes) && totalInodes > 0 &&
                     freeInodes < std::max(kMinFreeInodes, totalInodes / kFreeInodeShare);
    if (reserve < free && sizeKB_ <= maxSizeKB_ && !inodesLow) return;
    if (inodesLow) {
      Log::instance().logVerbosef("freeSpace: free inodes = %llu of %llu",
                                  static_cast<unsigned long long>(freeInodes),
                                  static_cast<unsigned long long>(totalInodes));
    }
    Log::instance().logVerbosef("freeSpace: free = %d, reserved = %d", static_cast<int>(free),
                                static_cast<int>(reserve));
    if (sizeKB_ > maxSizeKB_) {
      Log::instance().logVerbosef("sizeInKBytes = %d, maxSizeInKBytes = %d",
                                  static_cast<int>(sizeKB_), static_cast<int>(maxSizeKB_));
    }
    if (!removeOldestLocked()) throw Exception("out of disk space");
  }
}

bool Store::removeOldestSession() {
  std::lock_guard<std::mutex> guard(lock_);
  return removeOldestLocked();
}

int Store::removeAnonymousSessions() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<String> found;
  {
    UniqueDir dir(opendir(spoolDir_.bytes()));
    if (!dir) throw Exception("can't open spoolDir");
    while (struct dirent* entry = readdir(dir.get())) {
      String id(entry->d_name);
      if (!id.startsWith(":") || isRegistered(id) || !hasInfoFile(sessionPath(id))) continue;
      found.push_back(id);
    }
  }
  for (const String& id : found) remove(id);
  return static_cast<int>(found.size());
}

bool Store::removeOldestLocked() {
  DIR* dir = opendir(spoolDir_.bytes());
  if (dir == nullptr) throw Exception("can't open spoolDir");
  String oldest;
  struct timespec oldestTime {};
  bool found = false;
  while (struct dirent* entry = readdir(dir)) {
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    String id(name);
    String path = spoolDir_ + "/" + id;
    if (!hasInfoFile(path) || isRegistered(id)) continue;
    struct stat st;
    if (lstat(path.bytes(), &st) != 0) continue;
    bool older = st.st_mtim.tv_sec < oldestTime.tv_sec || (st.st_mtim.tv_sec == oldestTime.tv_sec &&
                                                           st.st_mtim.tv_nsec < oldestTime.tv_nsec);
    if (!found || older) {
      found = true;
      oldest = id;
      oldestTime = st.st_mtim;
    }
  }
  closedir(dir);
  if (found) remove(oldest);
  return found;
}

int Store::sessionsTotal() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessionsTotal_;
}

int Store::activeCount() const {
  std::lock_guard<std::mutex> guard(lock_);
  return activeCount_;
}

int64_t Store::sizeInKBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sizeKB_;
}

int64_t Store::maxSizeInKBytes() const {
  std::lock_guard<std::mutex> guard(lock_);
  return maxSizeKB_;
}

}  // namespace vz
