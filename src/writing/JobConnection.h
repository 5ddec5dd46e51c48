// What a writing job needs of the client connection it runs for. The job code (queues, medium
// checks, tool runs, the burn flow) talks to the client only through this interface, so the same
// code runs on the connection's own thread and on a Worker thread of a parallel burn, with the
// client present or gone offline, and tests drive it with a scripted connection and no socket.
//
// Threads: every operation may be called from the connection's thread and from the Worker
// threads of its burn. Lines sent from a Worker reach the client only at protocol levels above 5
// (where they carry their writer's "W" prefix); only the connection's thread reads from the
// client. The connection must outlive every job it starts.
//
// The virtual medium and tool operations at the end are the ones the full server refines (write
// protection, DVD media); their base behaviour lives in the writing code and the connection
// forwards to it.
#pragma once

#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <ctime>
#include <mutex>

#include "core/String.h"
#include "writing/JobOptions.h"

namespace vz {

class Session;
class Settings;

class JobConnection {
 public:
  virtual ~JobConnection() = default;

  // An intermediate line: kind ("HINT", "INFO", "CDRECORD", "MKISOFS", ...), a blank and the
  // text. Tool output kinds are dropped unless the client asked for that tool's output. Nothing is
  // sent once the client is gone.
  virtual void info(const char* kind, const String& text) = 0;
  void hint(const String& text) { info("HINT", text); }
  // A numbered reply line (101, 199, 701, 702, ...), logged at logLevel when that is 9 or less.
  virtual void reply(int code, const String& text, int logLevel) = 0;
  // The final "OK " line of the running command (at most one per command; see Server).
  virtual void ok(const String& text) = 0;
  // Raw bytes to the client (image sectors with their lines), the parts one after the other as
  // one stream; false when they could not all be written.
  virtual bool writeToClient(const iovec* parts, int count) = 0;

  // The answers during a wait: waits up to wait for input from the client (on the connection's
  // thread; a Worker only sleeps), then runs the cancel filter. True when the client cancelled: an
  // answer line was used up or another line is kept to run as the next command.
  virtual bool waitForCancel(std::chrono::milliseconds wait) = 0;
  // The cancel filter alone, with whether input is available (see Server::filterCancel).
  virtual bool filterCancel(bool inputAvailable) = 0;
  // True when the client sent "cancel" while a tool runs; any other line is kept for later.
  virtual bool isCommandCancelled() = 0;

  // True once nothing more goes to the client: it asked to burn offline or it disconnected.
  virtual bool hasLostClient() const = 0;
  // True when the client disconnected (end of its input, or a line that could not be sent). A wait
  // ends as cancelled then, so a writer is never held for a client that is gone; a tool already
  // running finishes without it.
  virtual bool clientGone() const = 0;
  // Switches the replies off for the rest of the connection (offline burning).
  virtual void loseClient() = 0;

  // The cancel of a whole job: set when the client cancelled or vanished during any wait of it,
  // so the other writers of the same burn stop waiting too. Cleared when a command or a job
  // starts.
  virtual bool jobCancelled() const = 0;
  virtual void cancelJob() = 0;
  virtual void clearJobCancel() = 0;

  // The option record of the connection (see JobOptions.h).
  virtual Options& options() = 0;
  // The options an answer during a wait changes. Any thread of a burn may take an answer (the
  // connection's thread reads it, or hands it to the thread that holds the writer it names) while
  // the other threads check their media with these options, so during a job they are changed
  // through changeAnsweredOptions and read through answeredOptions, a copy taken under one lock.
  struct AnsweredOptions {
    bool offline = false;
    bool rejectEmpty = false;
    bool mediumCheck = false;
    String acceptKey;
    String mediumType;
  };
  AnsweredOptions answeredOptions() {
    std::lock_guard<std::mutex> lock(answerLock_);
    const Options& o = options();
    return {o.offline, o.rejectEmpty, o.mediumCheck, o.acceptKey, o.mediumType};
  }
  template <typename Change>
  void changeAnsweredOptions(Change change) {
    std::lock_guard<std::mutex> lock(answerLock_);
    change(options());
  }
  // The settings of the running operation: taken once when its command started and kept for the
  // whole job, its workers included, even when a reload publishes others meanwhile.
  virtual const Settings& settings() const = 0;
  // The open session, or null.
  virtual Session* session() = 0;
  virtual int connectionId() const = 0;
  // The user name: the account after a login, else the client's identity ("unknown" until the
  // client gives one). It names the tool output logs and the statistics lines.
  virtual String userName() const = 0;
  // Whose sessions these are: the user name after a login, else ":" and the client's identity.
  // It goes into the publisher field of an image.
  virtual String userKey() const = 0;
  virtual String peerName() const = 0;
  virtual time_t connectionStart() const = 0;
  virtual time_t sessionOpenTime() const = 0;
  // The path of the file for the next outside program's output (per-connection counter).
  virtual String nextOutputLogName() = 0;
  // The number of writers one burn of this connection uses at once (for the "W" prefixes).
  virtual void setWritersInUse(int count) = 0;
  // The writer position of a copy's source drive, -1 when none is held.
  virtual int sourceWriter() const = 0;
  virtual void setSourceWriter(int index) = 0;
  // False once growisofs reloaded the tray: the medium must settle before it is read again. True
  // for a new connection.
  bool mediumSettled() const { return mediumSettled_.load(); }
  void setMediumSettled(bool settled) { mediumSettled_.store(settled); }

  // Operations the full server refines. All act on the writer the calling thread holds.
  // Reads the table of contents: sets blank and the burn-free flag of the writer.
  virtual void readTOC() = 0;
  // Whether the medium now in the writer may be written.
  virtual bool isMediumOK() = 0;
  // The waiting clients' view of every writer (numbered replies 199); the base sends nothing.
  virtual void showWriters() = 0;
  // Erases the medium in mode ("all", "fast", "session", ...).
  virtual void run_cdrecordBlank(const String& mode) = 0;
  // The preparer text of a new image; the full server puts its write-protection mark in front.
  virtual String preparerText(const String& text) = 0;
  // Writes the session or copies a disc to a DVD: mode 1 data tree, 2 image, 0 disc copy.
  virtual void writeDVD(int mode) = 0;
  // Compares the written medium with the session or the copy source.
  virtual void verify() = 0;

 private:
  std::atomic<bool> mediumSettled_{true};
  std::mutex answerLock_;
};

}  // namespace vz
