// The spool store: the one owner of the spool directory. It names the session directories, lets
// at most maxOpenSessions connections hold a session at once (the others wait in its session
// queue), keeps a running total of the space the sessions use, and performs every write of
// uploaded data, so that the space check and the write happen under one lock. When the disc or the
// quota (or the file system's inodes) runs full it deletes idle sessions, oldest first; "out of disk space" is raised only when
// no idle session is left.
//
// Sessions left on disc (idle) survive a restart: the constructor counts them and their recorded
// sizes. A Store is always held by a shared_ptr (create()); every Session keeps its store alive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/String.h"
#include "spool/Queue.h"

namespace vz {

class Config;
class Session;
class Settings;

// What the store needs of the connection that opens a session.
class SessionOwner {
 public:
  virtual ~SessionOwner() = default;
  // The connection number: the key of the connection in the session queue.
  virtual int getConnectionId() const = 0;
  // Waits until the rank of key in queue is at most maxRank, telling the client its place and
  // watching for a cancel. Returns true when the client cancelled.
  virtual bool waitForService(Queue& queue, int maxRank, int key) = 0;
};

// Totals of a session as its info file records them.
struct SessionInfo {
  int files = 0;
  int tracks = 0;
  int sizeInKBytes = 0;
};

// The name of the info file in every session directory.
inline constexpr const char* kSessionInfoFile = "Vedizodez.info";

// Reads the info file of a session directory into info; keys that are missing leave their value.
// Returns false when the file cannot be opened. hasSize tells whether a sizeInKBytes line was seen.
bool readSessionInfo(const String& directory, SessionInfo& info, bool* hasSize = nullptr);
// What the files below a session directory other than its info file hold, in KB, each file
// rounded up; links are not followed. The size of a session whose info file records none (it was
// open when the daemon stopped).
int64_t measureSessionKB(const String& directory);

class Store : public std::enable_shared_from_this<Store> {
 public:
  struct Options {
    // True while some writer is writing from a fifo that is not full; uploads then pause so the
    // disc does not run dry. Set by the writing side; without it uploads never pause.
    std::function<bool()> writerFifoLow;
    std::chrono::milliseconds fifoPause{1000};
    // Clock for the session directory times; tests inject their own.
    std::function<time_t()> now;
    // The spool file system's free inodes (and its total); tests inject their own.
    std::function<bool(const String& dir, uint64_t& freeInodes, uint64_t& totalInodes)> inodes;
  };

  // Takes the settings in force from config, which must outlive the store, and keeps them for its
  // life: spoolDir, maxOpenSessions, the quotas and the writer table; then counts the sessions on
  // disc. A configuration that changes them needs a new store. Throws the
  // configuration look-up errors, "can't create imageFile", "can't stat imageFile", "can't stat
  // spoolDir" or "spoolDir does not exist".
  static std::shared_ptr<Store> create(Config& config, Options options);
  static std::shared_ptr<Store> create(Config& config);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // The store of the running daemon, replaced at every configuration reload (null until then).
  static std::shared_ptr<Store> current();
  static void setCurrent(std::shared_ptr<Store> store);

  // The identifier of a user's session: user key and session name joined by "-", each with "/",
  // "-" and control bytes replaced by "_", so it is always one plain path component, cut to 64
  // characters. A user key of 63 characters or more becomes its first 20, "~" and 24 hexadecimal
  // digits of its SHA-256 digest, so keys that differ after the cut still name different sessions.
  static String sessionId(const String& userKey, const String& sessionName);

  // Waits in the session queue for a free slot, then creates or reopens the session. With isNew an
  // idle session of that identifier is deleted first. Throws "too many users at the same time",
  // "Waiting for session cancelled.", "The session ID is already active.", "Cannot get session
  // directory." or the errors of the Session constructor; on failure the connection has left the
  // queue. The session stays registered, and the connection in the queue, until the Session is
  // destroyed.
  std::unique_ptr<Session> openSession(SessionOwner& owner, const String& userKey,
                                       const String& sessionName, bool isNew);

  // Totals of a user's session from its info file; all 0 when there is no such directory.
  SessionInfo getSessionInfo(const String& userKey, const String& sessionName);
  // Names (without the user key and "-") of the user's session directories, in directory order,
  // at most max. Throws "can't open spoolDir".
  std::vector<String> listSessions(const String& userKey, int max = 100);
  // Deletes an idle session. Throws "Cannot remove an active session." when it is registered.
  void removeSession(const String& sessionId);
  // Called by a Session when it is destroyed. sizeCorrectionKB (0 or less) takes back what the
  // per-write rounding added beyond the session's recorded size.
  void unregister(Session& session, int64_t sizeCorrectionKB = 0);

  // Writes all of data to fd (an open file of a session), after the space checks. Returns the KB
  // added to the size. Throws "bad file descriptor", "file to big", "hardware error", "unknown
  // error", "out of disk space" or "can't open spoolDir".
  int64_t write(const void* data, size_t length, int fd);
  // Deletes idle sessions, oldest first, until the file system and the quota have room. Throws
  // "out of disk space" when nothing idle is left to delete. Room counts inodes as well as
  // blocks: a session called this before each file, directory or link it makes, since those
  // cost no KB of the quota but an inode each, and the spool's file system must keep some for
  // the rest of the system.
  void freeSpace();
  // Deletes the idle session with the oldest modification time; false when there is none.
  bool removeOldestSession();
  // Deletes every idle anonymous session (its identifier starts with ":"). Anonymous sessions live
  // only as long as their connection and are named by its number, which starts again at 0 in a new
  // run, so one left by a crash would be handed to a stranger. Returns how many went.
  int removeAnonymousSessions();

  // Read by the status page and the tests.
  int sessionsTotal() const;
  int activeCount() const;
  int64_t sizeInKBytes() const;
  int64_t maxSizeInKBytes() const;
  int maxOpenSessions() const { return maxOpenSessions_; }
  const String& spoolDir() const { return spoolDir_; }
  Config& config() const { return config_; }
  // The settings the store was built with; a reload builds a new store.
  const Settings& settings() const { return *settings_; }
  // Path of the session directory for an identifier.
  String sessionPath(const String& sessionId) const;

 private:
  Store(Config& config, Options options);
  void init();

  // REQUIRES: lock_ held.
  bool isRegistered(const String& sessionId) const;
  std::unique_ptr<Session> createSession3(SessionOwner& owner, const String& sessionId, bool isNew);
  void remove(const String& sessionId);
  void freeSpaceLocked();
  bool removeOldestLocked();
  int64_t recordedSizeKB(const String& directory) const;
  int64_t toBlocks(int64_t bytes) const;

  Config& config_;
  const std::shared_ptr<const Settings> settings_;
  Options options_;
  mutable std::mutex lock_;  // guards everything below and every write through write()
  String spoolDir_;
  int maxOpenSessions_ = 1;
  int activeCount_ = 0;
  int sessionsTotal_ = 0;
  std::vector<Session*> registry_;  // one slot per allowed open session; null = free
  Queue sessionQueue_{Queue::kCapacity};
  int64_t blockSize_ = 4096;
  int64_t reservedBlocks_ = 0;
  int64_t maxSizeKB_ = 0;
  int64_t sizeKB_ = 0;
  std::vector<bool> imageOnSpoolDevice_;  // per writer
  std::vector<String> imageFiles_;        // per writer
};

}  // namespace vz
