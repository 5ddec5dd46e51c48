/*
 * Moves a job from the queues to a writer with an acceptable medium in it. A key is entered for
 * each writer that can serve the job, waitForService polls its rank, and claim settles on one
 * writer. reserveDevice then ties that writer's status entry to the calling thread, which
 * Writer::current() depends on, so waitForMedium has to run afterwards and in the same thread.
 * Both waits are polling loops that share one cancel rule: a cancel seen by one thread is passed
 * on through the connection to the job's other threads.
 */
#include "writing/WriterQueues.h"

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <thread>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"
#include "core/Thread.h"
#include "core/WriterStatus.h"
#include "core/format.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/Writer.h"
#include "writing/WritingTimings.h"

namespace vz {

namespace {

std::mutex currentLock;
// The pointer is allocated once and never freed, so no destructor takes the queues away from
// threads still running at exit. Callers hold currentLock while they use the reference.
std::shared_ptr<WriterQueues>& currentQueues() {
  static auto* const queues = new std::shared_ptr<WriterQueues>;
  return *queues;
}

// The minute is a configurable length and the product is cut to whole seconds: 10 minutes of 60000
// ms give 600 s, 10 of 150 ms give 1 s.
time_t reservationDeadline(const Settings& settings) {
  auto minute = WritingTimings::current().reservationMinute;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(minute * settings.waitForCD());
  return time(nullptr) + static_cast<time_t>(seconds.count());
}

bool isDVDType(const String& type) { return type.startsWith("DVD"); }

// The search resumes behind the inserted value, so a value that contains the marker cannot loop.
// With "wait %d min" and "10", the marker is found at 5 and the next search starts at 7.
String replaceAll(String text, const char* marker, const String& value) {
  for (int at = text.indexOf(marker); at >= 0; at = text.indexOf(marker, at + value.length())) {
    text = text.substring(0, at) + value + text.substring(at + static_cast<int>(strlen(marker)));
  }
  return text;
}

}  // namespace

// Connection 7 with k = 2 gets 702. A k of 100 would give 800, the first key of connection 8.
int writerKey(int id, int k) { return id * 100 + k; }

// Connection 7 gets -701. The extra -1 gives connection 0 the key -1, where plain negation would
// give 0, its own writer key.
int readerKey(int id) { return -writerKey(id) - 1; }

WriterQueues::WriterQueues(int writers, CanWrite canWrite) : canWrite_(std::move(canWrite)) {
  if (!canWrite_) {
    // The configuration is looked up at each call, not captured, so these queues follow whatever
    // instance() returns then.
    canWrite_ = [](int index, const String& type, int speed) {
      return Config::instance().canWrite(index, type, speed);
    };
  }
  for (int i = 0; i < writers; i++) queues_.push_back(std::make_unique<Queue>());
}

// The shared pointer is copied under the lock; the copy keeps a job's queues alive after
// setCurrent has replaced them.
std::shared_ptr<WriterQueues> WriterQueues::current() {
  std::lock_guard<std::mutex> lock(currentLock);
  return currentQueues();
}

void WriterQueues::setCurrent(std::shared_ptr<WriterQueues> queues) {
  std::lock_guard<std::mutex> lock(currentLock);
  currentQueues() = std::move(queues);
}

void WriterQueues::initQueues(Config& config) {
  if (config.inError()) return;
  int count = config.writerCount();
  log(5, String::seed + "numOfQueues = " + count);
  // The new queues start empty: keys waiting in the former ones are not carried over.
  setCurrent(std::make_shared<WriterQueues>(count));
}

void WriterQueues::enqueue(int key, const String& type, int speed) {
  String wanted = type.isEmpty() ? String("CD-R") : type;
  int wantedSpeed = speed < 1 ? 1 : speed;
  std::lock_guard<std::mutex> guard(lock_);
  bool any = false;
  for (int i = 0; i < static_cast<int>(queues_.size()); i++) {
    // canWrite_ runs with lock_ held, so it must not call back into this object.
    if (!canWrite_(i, wanted, wantedSpeed)) continue;
    queues_[i]->add(key);
    any = true;
  }
  // Reached with nothing added, so a refused key leaves no entry to remove.
  if (!any) {
    throw Exception(String::seed + "No " + wantedSpeed + "x " + wanted + " writer available!");
  }
}

int WriterQueues::getRank(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  int best = kAbsent;
  Log& logger = Log::instance();
  for (int i = 0; i < static_cast<int>(queues_.size()); i++) {
    int rank = queues_[i]->getRank(key);
    logger.debug("WriterQueues", "getRank queue = %d rank = %d", i, rank);
    if (rank < best) best = rank;
  }
  return best;
}

// The lowest index wins: a key that heads writers 1 and 2 keeps 1 and leaves 2 to the next key. It
// stays at the head of the claimed queue, which holds back later keys until remove is called.
int WriterQueues::claim(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  int count = static_cast<int>(queues_.size());
  int claimed = -1;
  for (int i = 0; i < count && claimed < 0; i++) {
    if (queues_[i]->getRank(key) == 0) claimed = i;
  }
  if (claimed < 0) return -1;
  for (int i = 0; i < count; i++) {
    if (i != claimed) queues_[i]->remove(key);
  }
  return claimed;
}

void WriterQueues::remove(int key) {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto& queue : queues_) queue->remove(key);
}

bool waitForService(JobConnection& connection, Queue& queue, int maxRank, int key) {
  const WritingTimings& timings = WritingTimings::current();
  log(2, String::seed + "Server::waitForService " + maxRank);
  int rank = queue.getRank(key);
  // Larger than any rank the loop can meet, so the first pass normally sends a hint.
  int reported = INT_MAX;
  bool cancelled = false;
  while (rank > maxRank) {
    if (rank < reported) {
      log(3, String::seed + "Server::waitForService" + " until " + (maxRank + 1) + " now " +
                 (rank + 1));
      // The hint counts the places still to go: rank 3 with maxRank 0 is sent as "rank 3", while
      // the log line counts from one and says "until 1 now 4".
      connection.hint(String::seed + "rank " + (rank - maxRank));
      reported = rank;
    }
    if (connection.hasLostClient()) {
      std::this_thread::sleep_for(timings.queuePoll);
    } else {
      connection.showWriters();
      cancelled = connection.waitForCancel(timings.queuePoll);
    }
    // A cancel seen by another thread of the same job counts, and this one tells the others; a
    // client that is gone cancels too.
    if (connection.jobCancelled() || connection.clientGone()) cancelled = true;
    if (cancelled) connection.cancelJob();
    rank = queue.getRank(key);
    // Leaves for the check below the loop, where a cancel from this same step still wins over the
    // rank just reached.
    if (rank <= maxRank) break;
    if (cancelled) {
      log(2, "Server::waitForService cancelled");
      return true;
    }
  }
  if (cancelled) {
    log(2, "Server::waitForService cancelled");
    return true;
  }
  log(2, String::seed + "Server::waitForService " + rank + " <= " + maxRank);
  return false;
}

int reserveDevice(JobConnection& connection, WriterQueues& queues, int key) {
  if (waitForService(connection, queues, 0, key)) {
    throw Exception(String::seed + "waiting for " + (key < 0 ? "reader" : "writer") + " cancelled");
  }
  int w = queues.claim(key);
  // The upper bound protects the table lookup when more writers are configured than the status
  // table has entries.
  if (w < 0 || w >= WriterStatusTable::kEntries) {
    throw Exception("Internal error: Has no writer");
  }
  WriterStatus& entry = WriterStatusTable::instance().entry(w);
  if (entry.state() != WriterState::kFree) {
    log(1, String::seed + "FIXME: Server::reserveDevice " + key + " " + w);
  }
  entry.reserve(Thread::currentThread(), connection.connectionId(), connection.userName(),
                connection.peerName(), reservationDeadline(connection.settings()));
  prepareDevice(w, connection.settings());
  return w;
}

void prepareDevice(int writerIndex, const Settings& settings) {
  Writer w(writerIndex);
  const String& path = w.config().rawDevice;
  if (settings.getActiveBoolean("simulation")) return;
  if (!path.isEmpty() && access(path.bytes(), R_OK | W_OK) == 0) return;
  log(1, "Owner of " + path + " changed");
  // The helper is started only for a device that exists but that this process cannot both read and
  // write.
  if (path.isEmpty() || access(path.bytes(), F_OK) != 0) {
    log(1, "FIXME: " + path + " does not exist");
    return;
  }
  std::unique_ptr<Process> helper =
      Process::fromCommandLine(settings.getActiveValue(item::kRootGatePath));
  helper->addArg("-prepareDevice");
  helper->addArg("dev=" + path);
  helper->addArg(String::seed + "uid=" + settings.uid());
  helper->passCancelDir();
  helper->run();
}

void sendReservationNotice(JobConnection& connection) {
  Writer w = Writer::current();
  String type = connection.answeredOptions().mediumType;
  // The file's path belongs to the configuration directory, not to the settings.
  std::FILE* file = std::fopen(Config::instance().waitForCDFile().bytes(), "r");
  if (file == nullptr) {
    connection.info("INFO", "Please insert a " + (type.isEmpty() ? String("CD-R") : type) + "!");
    return;
  }
  String minutes = String::seed + connection.settings().waitForCD();
  char text[1024];
  while (std::fgets(text, sizeof text, file)) {
    // A last line without a newline is left as it is, since strcspn then stops at its terminator.
    text[strcspn(text, "\n")] = '\0';
    String line(text);
    line = replaceAll(line, "%d", minutes);
    line = replaceAll(line, "$reservedMinutes", minutes);
    line = replaceAll(line, "$writerNo", String::seed + w.number(connection.settings()));
    line = replaceAll(line, "$writerType", isDVDType(type) ? "DVD" : "CD-R(W)");
    connection.info("INFO", line);
  }
  std::fclose(file);
}

void waitForMedium(JobConnection& connection) {
  const WritingTimings& timings = WritingTimings::current();
  Writer w = Writer::current();
  if (connection.settings().getActiveBoolean("ejectOnReservation")) {
    try {
      eject(connection);
    } catch (const Exception& e) {
      log(3, "eject: " + e.getMessage());
    }
    // The count decides, not the exception: a failed eject is only logged, and the reservation
    // goes on unless the count is 0.
    if (ejectCount() == 0) throw Exception("Error 101: Cannot open tray");
  }
  w.medium().reset();
  // Starts the time afresh, so what the eject took is not deducted from the user's minutes.
  w.status().setDeadline(reservationDeadline(connection.settings()));
  sendReservationNotice(connection);
  if (connection.answeredOptions().offline) {
    // The answer has to go out before loseClient; from then on the loop below only sleeps between
    // its checks.
    connection.ok("burning offline");
    connection.loseClient();
  } else {
    connection.hint("writer reserved");
  }
  String type = connection.answeredOptions().mediumType;
  log(2, "writer reserved - waiting for " + (type.isEmpty() ? String("medium") : type));

  bool cancelled = false;
  bool timedOut = false;
  // The order matters: isMediumOK is asked only once noDisc has found a disc.
  auto acceptable = [&] { return !noDisc(connection, true) && connection.isMediumOK(); };
  bool ready = acceptable();
  while (!ready && !cancelled && !timedOut) {
    if (connection.hasLostClient()) {
      std::this_thread::sleep_for(timings.mediumPoll);
    } else {
      cancelled = connection.waitForCancel(timings.mediumPoll);
    }
    if (connection.jobCancelled() || connection.clientGone()) cancelled = true;
    if (cancelled) connection.cancelJob();
    // Taken before the last check, so a medium found acceptable in the step that passes the
    // deadline is still accepted.
    timedOut = time(nullptr) >= w.status().deadline();
    if (!cancelled) ready = acceptable();
  }
  if (!ready) {
    try {
      // A failure here is only logged, so that the caller still learns of the cancel or timeout.
      // When both apply, the cancel is reported.
      load(connection);
    } catch (const Exception& e) {
      log(3, "load: " + e.getMessage());
    }
    throw Exception(cancelled ? "reservation cancelled" : "reservation timeout");
  }
  connection.hint("CD detected");
}

}  // namespace vz
