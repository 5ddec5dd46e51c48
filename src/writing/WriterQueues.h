// The writer queues and the reservation of a writer. Every job that needs a writer enters the
// queue of each writer that can serve its medium type and speed, reports its rank to the client
// while it waits, takes the first of those writers it heads (claim) and becomes the owner of that
// writer's status entry. Then it waits for a suitable medium. A cancelled or failed wait leaves the
// caller to remove its key (the burn flow does, on every path).
//
// Keys come from connection numbers (writerKey, readerKey), so that each place in a queue belongs
// to one connection. Lock order: the WriterQueues mutex, then a writer's own Queue mutex. The
// process-wide object is replaced at every configuration reload; a job keeps the queues it entered.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "core/String.h"
#include "spool/Queue.h"

namespace vz {

class Config;
class JobConnection;
class Settings;

// The queue key of the k-th writer (0 <= k < 100) of a job of connection id: id * 100 + k. A blank,
// a copy and a read use k = 0; a burn on several writers counts them up.
int writerKey(int id, int k = 0);
// The queue key of a copy's source drive: negative, and unlike the source key of any other
// connection (connection 0 included).
int readerKey(int id);

class WriterQueues : public Queue {
 public:
  // Whether writer index serves type at speed; the configuration's canWrite by default.
  using CanWrite = std::function<bool(int index, const String& type, int speed)>;

  explicit WriterQueues(int writers, CanWrite canWrite = nullptr);

  // The queues of the running daemon; null until initQueues ran.
  static std::shared_ptr<WriterQueues> current();
  static void setCurrent(std::shared_ptr<WriterQueues> queues);
  // Replaces the process-wide queues with one queue per configured writer (logs "numOfQueues = "
  // and the number at level 5). Does nothing while the configuration is in error.
  static void initQueues(Config& config);

  // Adds key to the queue of every writer that writes type (empty: "CD-R") at speed (0: 1);
  // throws "No " + speed + "x " + type + " writer available!" when none does.
  void enqueue(int key, const String& type, int speed);
  // The smallest rank of key over all writer queues, kAbsent when it is in none.
  int getRank(int key) override;
  // The first writer whose queue the key heads keeps it, every other queue drops it; -1 when it
  // heads none.
  int claim(int key);
  // Removes key from every writer queue.
  void remove(int key) override;
  int queueCount() const { return static_cast<int>(queues_.size()); }

 private:
  std::mutex lock_;  // taken before any writer queue's own mutex
  std::vector<std::unique_ptr<Queue>> queues_;
  CanWrite canWrite_;
};

// Waits until the rank of key in queue is at most maxRank: the hint "rank n" whenever the rank
// improves, the writers' status lines and the cancel filter about once a second (only a sleep
// once the client is gone). Returns true when the client cancelled.
bool waitForService(JobConnection& connection, Queue& queue, int maxRank, int key);
// Waits for a writer (rank 0) and takes it for the calling thread; throws "waiting for writer
// cancelled" ("reader" for a negative key). Returns the writer's position.
int reserveDevice(JobConnection& connection, WriterQueues& queues, int key);
// Makes the writer's device usable by the daemon's user through the privileged helper, unless it
// already is or the daemon runs in simulation (both as the settings of the job say).
void prepareDevice(int writerIndex, const Settings& settings);
// The reservation: the notice, then the wait for an acceptable medium in the calling thread's
// writer until the reservation deadline. Throws "Error 101: Cannot open tray", "reservation
// cancelled" or "reservation timeout".
void waitForMedium(JobConnection& connection);
// The INFO lines that ask the user to insert a medium (the waitForCD file, with its markers
// filled in).
void sendReservationNotice(JobConnection& connection);

}  // namespace vz
