// How a burn runs. burnSession counts the writers that can serve the request and starts one
// Worker per extra writer (at most one per copy, at most kMaxParallel); every thread, the
// connection's own included, runs burnQueued: queue, reserve, then burnAndRelease, which makes
// copies while the shared counter has any left (burnCopies) and then releases the writer. The
// connection's thread waits for its workers, watching the client meanwhile, and ends the command.
//
// A job's release is tied to scopes: a KeyGuard removes the queue keys and a ReleaseGuard frees
// whatever writer the thread still owns, so an exception from any step cannot leave a writer
// reserved.
#include "writing/BurnFlow.h"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Thread.h"
#include "core/WriterStatus.h"
#include "spool/Session.h"
#include "writing/BlankingCopying.h"
#include "writing/CdWriting.h"
#include "writing/ImageCreation.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/Statistics.h"
#include "writing/Writer.h"
#include "writing/WriterQueues.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

constexpr int kMaxParallel = 10;

// Removes the keys from every writer queue when the scope ends.
class KeyGuard {
 public:
  KeyGuard(WriterQueues& queues, std::initializer_list<int> keys) : queues_(queues), keys_(keys) {}
  ~KeyGuard() {
    for (int key : keys_) queues_.remove(key);
  }
  KeyGuard(const KeyGuard&) = delete;
  KeyGuard& operator=(const KeyGuard&) = delete;

 private:
  WriterQueues& queues_;
  std::vector<int> keys_;
};

// Frees the writer the calling thread still owns when the scope ends.
class ReleaseGuard {
 public:
  ReleaseGuard() = default;
  ~ReleaseGuard() {
    int index = Writer::currentIndex();
    if (index >= 0) WriterStatusTable::instance().entry(index).release();
  }
  ReleaseGuard(const ReleaseGuard&) = delete;
  ReleaseGuard& operator=(const ReleaseGuard&) = delete;
};

std::shared_ptr<WriterQueues> requireQueues() {
  std::shared_ptr<WriterQueues> queues = WriterQueues::current();
  if (!queues) throw Exception("Server Configuration Error");
  return queues;
}

bool isDirectory(const String& path) {
  struct stat st;
  return lstat(path.bytes(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The settings of one job: taken once when it starts, so a reload meanwhile changes nothing in it.
using Snapshot = std::shared_ptr<const Settings>;
Snapshot snapshot() { return Config::instance().settings(); }

bool ejectOnDone(const Settings& settings) { return settings.getActiveBoolean("ejectOnDone"); }

// True when a disc is in the calling thread's writer; a failing test counts as none.
bool discPresent(JobConnection& connection) {
  try {
    return !noDisc(connection, false);
  } catch (const Exception&) {
    return false;
  }
}

void ejectQuietly(JobConnection& connection) {
  try {
    eject(connection);
  } catch (const Exception& e) {
    log(3, "eject: " + e.getMessage());
  }
}

void readTOCQuietly(JobConnection& connection) {
  try {
    connection.readTOC();
  } catch (const Exception& e) {
    log(5, "readTOC: " + e.getMessage());
  }
}

// The state one burnSession shares between the connection's thread and its workers.
class Burn {
 public:
  Burn(JobConnection& connection, Snapshot settings, std::shared_ptr<WriterQueues> queues,
       String kind, bool dataTree)
      : connection_(connection),
        settings_(std::move(settings)),
        queues_(std::move(queues)),
        kind_(std::move(kind)),
        dataTree_(dataTree),
        start_(time(nullptr)),
        copiesRequested_(connection.options().copies),
        copiesToMake_(copiesRequested_) {}

  JobConnection& connection() { return connection_; }
  const Settings& settings() const { return *settings_; }
  WriterQueues& queues() { return *queues_; }
  const String& kind() const { return kind_; }
  bool dataTree() const { return dataTree_; }
  time_t start() const { return start_; }
  int copiesRequested() const { return copiesRequested_; }

  // Takes one copy from the shared counter; false when none is left.
  bool takeCopy() {
    std::lock_guard<std::mutex> lock(copiesLock_);
    if (copiesToMake_ <= 0) return false;
    copiesToMake_--;
    return true;
  }
  int copyMade() {
    std::lock_guard<std::mutex> lock(copiesLock_);
    return ++copiesMade_;
  }
  // Keeps the first error of any writer; the burn ends with it.
  void failed(const String& message) {
    std::lock_guard<std::mutex> lock(copiesLock_);
    if (!firstError_) firstError_ = message;
  }
  std::optional<String> firstError() {
    std::lock_guard<std::mutex> lock(copiesLock_);
    return firstError_;
  }

  void startWorkers(int count) { done_ = std::vector<std::atomic<bool>>(count); }
  void workerDone(int k) { done_.at(k).store(true); }
  bool allWorkersDone() const {
    for (size_t k = 1; k < done_.size(); k++) {
      if (!done_[k].load()) return false;
    }
    return true;
  }

 private:
  JobConnection& connection_;
  Snapshot settings_;
  std::shared_ptr<WriterQueues> queues_;
  String kind_;
  bool dataTree_;
  time_t start_;
  int copiesRequested_;
  std::mutex copiesLock_;  // guards the three below
  int copiesToMake_;
  int copiesMade_ = 0;
  std::optional<String> firstError_;
  std::vector<std::atomic<bool>> done_;
};

// One copy after the other on the calling thread's writer while copies are left.
void burnCopies(Burn& burn) {
  JobConnection& c = burn.connection();
  const Options& o = c.options();
  while (burn.takeCopy()) {
    String kind = burn.kind();
    try {
      waitForMedium(c);
      Writer w = Writer::current();
      String tool;
      if (w.medium().type.startsWith("DVD")) {
        tool = "growisofs";
        kind += "D";
        c.writeDVD(burn.dataTree() ? 1 : 2);
      } else {
        tool = "cdrecord";
        if (o.blankTOC) {
          c.hint("blanking TOC");
          try {
            c.run_cdrecordBlank("fast");
          } catch (const Exception& e) {
            if (w.medium().erasable) throw;
            log(3, "blanking TOC: " + e.getMessage());
          }
        }
        if (burn.dataTree()) {
          c.hint("making image");
          run_mkisofs(c);
          c.hint("image ready");
        }
        c.hint("cdrecord started");
        run_cdrecord(c);
      }
      if (o.verify) c.verify();
      recordSession(c, kind, "OK", burn.start());
      if (ejectOnDone(burn.settings())) ejectQuietly(c);
      String text = tool + " success";
      if (burn.copiesRequested() > 1) {
        c.reply(101, text + " (copy " + burn.copyMade() + ")", 3);
      } else {
        log(3, text);
      }
    } catch (const Exception& e) {
      readTOCQuietly(c);
      recordSession(c, kind, e.getMessage(), burn.start());
      log(1, e.getMessage());
      throw;
    }
  }
}

// The copies of one writer, then its release, whatever happened.
void burnAndRelease(Burn& burn) {
  JobConnection& c = burn.connection();
  Writer w = Writer::current();
  w.status().setStarted(time(nullptr));
  std::exception_ptr kept;
  try {
    burnCopies(burn);
  } catch (...) {
    kept = std::current_exception();
  }
  if (discPresent(c) && ejectOnDone(burn.settings())) ejectQuietly(c);
  w.status().release();
  const Settings& settings = burn.settings();
  if (settings.removeSessions() && !settings.imageOnTheFly()) w.truncateImageFile();
  if (kept) std::rethrow_exception(kept);
}

// One writer's share of a burn.
void burnQueued(Burn& burn, int key) {
  JobConnection& c = burn.connection();
  KeyGuard keys(burn.queues(), {key});
  ReleaseGuard release;
  burn.queues().enqueue(key, c.answeredOptions().mediumType, c.options().speed);
  reserveDevice(c, burn.queues(), key);
  burnAndRelease(burn);
}

// A thread for one extra writer of a burn; it deletes itself when run ends.
class Worker : public Thread {
 public:
  Worker(Burn& burn, int key) : burn_(burn), key_(key) {}

  void run() override {
    try {
      burnQueued(burn_, key_);
      log(5, String::seed + "worker " + key_ + " ready");
    } catch (const Exception& e) {
      log(5, String::seed + "worker " + key_ + ": " + e.getMessage());
      burn_.failed(e.getMessage());
    } catch (const std::exception& e) {
      log(1, String::seed + "worker " + key_ + ": " + e.what());
      burn_.failed(String(e.what()));
    }
    burn_.workerDone(key_ % 100);
  }

 private:
  Burn& burn_;
  int key_;
};

// Waits for the workers of the burn. While the client is there its lines are watched as in any
// wait: answers for the workers' writers are handed over, and a cancel or the client's end of
// input stops the workers' waits. The workers share the burn, so this wait never ends before
// they do.
void waitForWorkers(Burn& burn) {
  JobConnection& c = burn.connection();
  const WritingTimings& timings = WritingTimings::current();
  while (!burn.allWorkersDone()) {
    if (c.hasLostClient() || c.jobCancelled()) {
      std::this_thread::sleep_for(timings.workerPoll);
      continue;
    }
    try {
      if (c.waitForCancel(timings.workerPoll)) c.cancelJob();
    } catch (const Exception& e) {
      // An answer that names none of the workers' writers: the option it set holds for their
      // next medium checks, but this thread has no tray of its own to load.
      log(3, "waiting for the workers: " + e.getMessage());
    }
  }
}

// The kind letters of the session's first track: "S" a data tree, "A" audio, "I" an image.
String sessionKind(const String& firstTrack, bool& dataTree) {
  dataTree = isDirectory(firstTrack);
  if (dataTree) return "S";
  return firstTrack.endsWith(".wav") ? "A" : "I";
}

}  // namespace

String blankMode(const String& commandText) {
  String text = commandText + " ";
  for (const char* mode : {"all", "fast", "session"}) {
    if (text.indexOf((String::seed + " " + mode + " ").view()) >= 0) return mode;
  }
  return "help";
}

void burnSession(JobConnection& connection) {
  Session* session = connection.session();
  if (session == nullptr) throw Exception("no open session");
  std::optional<String> first = session->firstTrack();
  if (!first) throw Exception("empty session");
  bool dataTree = false;
  String kind = sessionKind(*first, dataTree);
  std::shared_ptr<WriterQueues> queues = requireQueues();
  connection.clearJobCancel();

  const Options& o = connection.options();
  Snapshot settings = snapshot();
  int able = 0;
  String type = o.mediumType.isEmpty() ? String("CD-R") : o.mediumType;
  for (int i = 0; i < settings->writerCount(); i++) {
    if (settings->canWrite(i, type, o.speed < 1 ? 1 : o.speed)) able++;
  }
  int parallel = std::min({able, o.copies, kMaxParallel});
  if (parallel < 1) parallel = 1;

  Burn burn(connection, settings, queues, kind, dataTree);
  burn.startWorkers(parallel);
  connection.setWritersInUse(parallel);
  int id = connection.connectionId();
  for (int k = 1; k < parallel; k++) {
    auto worker = std::make_unique<Worker>(burn, writerKey(id, k));
    if (worker->start()) {
      worker.release();  // the thread owns it now
    } else {
      log(1, "cannot start a worker thread");
      burn.workerDone(k);
    }
  }
  std::exception_ptr own;
  try {
    burnQueued(burn, writerKey(id));
  } catch (...) {
    own = std::current_exception();
  }
  waitForWorkers(burn);
  connection.setWritersInUse(0);
  if (own) std::rethrow_exception(own);
  if (std::optional<String> error = burn.firstError()) throw Exception(*error);
  connection.ok("cdrecord success");
}

void burnCopy(JobConnection& connection) {
  std::shared_ptr<WriterQueues> queues = requireQueues();
  connection.clearJobCancel();
  const Options& o = connection.options();
  Snapshot settings = snapshot();
  int id = connection.connectionId();
  time_t start = time(nullptr);
  KeyGuard keys(*queues, {writerKey(id), readerKey(id)});
  ReleaseGuard release;
  int reader = -1;
  bool holdsWriter = false;
  // The kind letter of the copy under way, for its statistics whether it works or fails.
  String kind = "C";
  try {
    queues->enqueue(readerKey(id), "CD", 1);
    reader = reserveDevice(connection, *queues, readerKey(id));
    connection.setSourceWriter(reader);
    // The reader keeps its entry without an owner thread, so this thread can hold a writer too.
    WriterStatusTable::instance().entry(reader).clearOwnerThread();
    ejectSource(connection);
    queues->enqueue(writerKey(id), o.mediumType, o.speed);
    reserveDevice(connection, *queues, writerKey(id));
    holdsWriter = true;
    Writer w = Writer::current();
    w.status().setStarted(time(nullptr));
    Writer source(reader);
    connection.info("INFO", String::seed + "Please insert the master CD into the drive No. " +
                                source.number(*settings) + " (" + source.config().ident + ")!");
    bool cdrdao = settings->getActiveBoolean("cdrdao");
    for (int copy = 1; copy <= o.copies; copy++) {
      kind = "C";
      waitForMedium(connection);
      log(5, "Choosing command...");
      String tool;
      if (w.medium().type.startsWith("DVD")) {
        connection.hint("cdrecord started");
        tool = "growisofs";
        log(5, "Choosing command... " + tool);
        kind = "D";
        connection.writeDVD(0);
      } else if (cdrdao) {
        tool = "cdrdao";
        run_cdrdaoCopy(connection);
      } else {
        tool = "cdrecord";
        run_cdrecordCopy(connection);
      }
      if (o.verify && (tool != "cdrdao" || w.medium().verifyAfterCopy)) connection.verify();
      recordSession(connection, kind, "OK", start);
      log(3, tool + " success" + (o.copies > 1 ? String::seed + " (copy " + copy + ")" : String()));
    }
    ejectSource(connection);
    connection.ok("cdrecord success");
    w.status().release();
    WriterStatusTable::instance().entry(reader).release();
    connection.setSourceWriter(-1);
  } catch (const Exception& e) {
    if (holdsWriter) {
      readTOCQuietly(connection);
      recordSession(connection, kind, e.getMessage(), start);
      if (discPresent(connection)) ejectQuietly(connection);
      int own = Writer::currentIndex();
      if (own >= 0) WriterStatusTable::instance().entry(own).release();
    }
    if (reader >= 0) {
      try {
        ejectSource(connection);
      } catch (const Exception&) {
      }
      WriterStatusTable::instance().entry(reader).release();
      connection.setSourceWriter(-1);
    }
    throw;
  }
}

void blankMedium(JobConnection& connection, const String& commandText) {
  std::shared_ptr<WriterQueues> queues = requireQueues();
  connection.clearJobCancel();
  const Options& o = connection.options();
  Snapshot settings = snapshot();
  int id = connection.connectionId();
  KeyGuard keys(*queues, {writerKey(id)});
  ReleaseGuard release;
  queues->enqueue(writerKey(id), o.mediumType, o.speed);
  reserveDevice(connection, *queues, writerKey(id));
  String mode = blankMode(commandText);
  Writer w = Writer::current();
  try {
    waitForMedium(connection);
    readATIP(connection);
    connection.readTOC();
    connection.hint("cdrecord started");
    connection.run_cdrecordBlank(mode);
    w.setPercent(100);
    connection.readTOC();
    if (ejectOnDone(*settings)) ejectQuietly(connection);
    log(3, "cdrecord success");
    connection.ok("cdrecord success");
    w.status().release();
  } catch (const Exception&) {
    if (discPresent(connection) && ejectOnDone(*settings)) ejectQuietly(connection);
    w.status().release();
    throw;
  }
}

}  // namespace vz
