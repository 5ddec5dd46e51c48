// The command interpreter of one client connection: the greeting, the loop that reads one command
// line at a time and hands it to the dispatcher, and the reply operations every command uses.
//
// Framing guarantee: every command ends with exactly one final line, "OK " or "ERR ". The
// dispatcher raises the open-commands count when a command starts; ok() and err() send only while
// it is above 0 and lower it, so an error thrown after a command already answered adds no second
// final line. Intermediate lines (INFO, HINT, tool output, numbered replies) may be sent from other
// threads of the same connection; one send lock keeps the lines whole.
//
// Output: every line goes out as soon as it is sent (the connection does not wait for the
// client's acknowledgement of the line before), except inside a LineBatch, where the lines of a
// reply made without any wait in between are collected and written together; a final line always
// leaves at once, with what was collected before it.
//
// Only ServerPro objects are made (Server <- DVDplusRW <- ServerPro). The object lives on the
// connection's thread and uses the socket it is given, which must outlive it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "config/Settings.h"
#include "core/Files.h"
#include "core/String.h"
#include "daemon/Options.h"
#include "spool/Store.h"
#include "writing/JobConnection.h"

namespace vz {

class CommandLine;
class InputStream;
class Session;
class Socket;
class Thread;

class Server : public SessionOwner, public JobConnection {
 public:
  static constexpr int kLineSize = 1024;
  // What reading the next command line found. kPart: only the first part of a line so far (a read
  // that does not wait); the part is kept and the next read goes on with it.
  enum class LineRead { kLine, kEnd, kTooLong, kIdle, kPart };

  explicit Server(Socket& socket);
  virtual ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The greeting, then one command after the other until quit is set.
  void run();
  // Splits, decodes, logs and checks one command line and runs its command.
  void dispatch(const String& line);

  // Final lines. Nothing is sent while replies are off or when no command is open.
  void ok(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void ok(const String& text) override;
  void err(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void err(const String& text);
  // Intermediate lines: kind, a blank and the text. Not logged.
  void info(const char* kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void info(const char* kind, const String& text) override;
  // A numbered reply line; logged at logLevel when it is 9 or less.
  void reply(int code, const String& text, int logLevel) override;
  bool writeToClient(const iovec* parts, int count) override;

  // True when the client sent "cancel" while a long command runs. Any other line sent meanwhile is
  // kept and runs as the next command; while one is kept, nothing more is read. Only the bytes that
  // have come are read: part of a line is kept until its rest comes. End of input switches the
  // replies off (the client is gone) and is no cancel: a running tool finishes without it.
  bool isCommandCancelled() override;
  // The answers during a wait for a writer or a medium: a line of the client (or the answer handed
  // to this thread's writer) is an answer that changes the options and is used up, an answer for
  // another writer that is handed over, or any other line, which cancels the wait and is kept to
  // run as the next command. End of input cancels. Returns true when the wait is cancelled.
  bool filterCancel(bool inputAvailable) override;
  bool waitForCancel(std::chrono::milliseconds wait) override;
  bool hasLostClient() const override { return repliesOff_; }
  void loseClient() override { repliesOff_ = true; }
  bool clientGone() const override { return clientGone_; }
  bool jobCancelled() const override { return jobCancelled_; }
  void cancelJob() override { jobCancelled_ = true; }
  void clearJobCancel() override { jobCancelled_ = false; }

  // Clients connected right now (objects alive), for the limit and the status pages.
  static int connectedClients();
  // The configuration editor asks for a reload: returns true when no client is connected and the
  // caller may reload at once; otherwise the last connection to end runs it.
  static bool reloadNowOrWhenIdle();

  int getConnectionNo() const { return connectionNo_; }
  // The session queue's view of this connection.
  int getConnectionId() const override { return connectionNo_; }
  // Waits until key's rank in queue is at most maxRank, telling the client its rank; any line the
  // client sends meanwhile ends the wait ("cancel" is used up, another line runs next). Returns
  // true when the wait was cancelled.
  bool waitForService(Queue& queue, int maxRank, int key) override;
  const String& getPeerName() const { return peerName_; }
  const String& getUserName() const { return userName_; }
  Options& options() override { return options_; }
  Session* session() override { return session_.get(); }
  int connectionId() const override { return connectionNo_; }
  String userName() const override { return userName_; }
  String peerName() const override { return peerName_; }
  time_t connectionStart() const override { return startTime_; }
  time_t sessionOpenTime() const override { return sessionOpenTime_; }
  String nextOutputLogName() override;
  void setWritersInUse(int count) override { writersInUse_ = count; }
  int sourceWriter() const override { return sourceWriter_; }
  void setSourceWriter(int index) override { sourceWriter_ = index; }

  // The base medium and tool operations; the DVD and full servers refine some of them.
  void readTOC() override;
  bool isMediumOK() override;
  void showWriters() override {}
  void run_cdrecordBlank(const String& mode) override;
  String preparerText(const String& text) override { return text; }
  void writeDVD(int mode) override;
  void verify() override;
  bool isLoggedIn() const { return !(passwordHash_ == "unknown"); }
  // Whose sessions and projects this connection sees: the account's name after a login, else the
  // anonymous key, ":" and the client's identity. No account name holds a ":", so no account can
  // ever reach an anonymous client's sessions or the other way round.
  String userKey() const override { return isLoggedIn() ? userName_ : ":" + userName_; }

 protected:
  // Collects the lines sent while it lives and writes them in one piece when the last open batch
  // of the connection ends, so a reply of many lines costs one segment (one TLS record) instead
  // of one per line. Only for code that sends its lines without waiting in between: a line held
  // here does not reach the client until the batch ends or a final line is sent.
  class LineBatch {
   public:
    explicit LineBatch(Server& server);
    ~LineBatch();
    LineBatch(const LineBatch&) = delete;
    LineBatch& operator=(const LineBatch&) = delete;

   private:
    Server& server_;
  };

  // The greeting's feature and default lines; the full server appends its own.
  virtual void announceFeatures();
  // Position in the writer table of the writer whose job runs on the calling thread, -1 for none.
  int writerIndexOfCurrentThread() const;

  // Keeps the command line of the running command (in line_) below lineStr/, up to the
  // connection's share.
  void saveLine();

  // Commands of the dispatcher's table. Each gets the command line already decoded.
  void commandNoop(const CommandLine& command);
  void commandQuit(const CommandLine& command);
  // The answers that only make sense while a job waits: outside a wait they send nothing. So do
  // the answers addressed to a writer ("W" + number, then an answer), which name no command.
  void commandSilentAnswer(const CommandLine& command);

  // Accounts and the client's description (AccountCommands.cpp).
  void commandLogin(const CommandLine& command);
  void commandChangePassword(const CommandLine& command);
  void commandNewAccount(const CommandLine& command);
  void commandSystem(const CommandLine& command);
  void commandUser(const CommandLine& command);
  // Throws "Not logged in." unless a login succeeded.
  void requireLogin() const;
  // The "set..." commands and "resetOptions" (OptionCommands.cpp).
  void commandOption(const CommandLine& command);
  // Throws unless a DVD of type can be written here; the CD server writes none.
  virtual void checkMediumType(const String& type);
  // The export directory and saved projects (ExportCommands.cpp, ProjectCommands.cpp).
  void commandList(const CommandLine& command);
  void commandStat(const CommandLine& command);
  void commandListProjects(const CommandLine& command);
  void commandSaveProject(const CommandLine& command);
  void commandLoadProject(const CommandLine& command);
  // Sessions and uploads (SessionCommands.cpp).
  void commandNewSession(const CommandLine& command);
  void commandCloseSession(const CommandLine& command);
  void commandGetSessionInfo(const CommandLine& command);
  void commandListSessions(const CommandLine& command);
  void commandMkdir(const CommandLine& command);
  void commandRemove(const CommandLine& command);
  void commandLinkFile(const CommandLine& command);
  void commandLinkTrack(const CommandLine& command);
  void commandPutFile(const CommandLine& command);
  void commandPutFileStart(const CommandLine& command);
  void commandPutFileContinue(const CommandLine& command);
  void commandPutFileEnd(const CommandLine& command);
  void commandPutDummy(const CommandLine& command);
  void commandPutTrack(const CommandLine& command);
  // Streams the image of the open session to the client, then closes the session, also when the
  // image failed (ImageCommands.cpp).
  void commandCreateImage(const CommandLine& command);
  // Reads the disc of a drive into a new image track of the session (importImageSupport only).
  void commandReadImage(const CommandLine& command);
  // The writing jobs (ServerJobs.cpp): each sends its own final line; the session is closed after
  // a burn, also a failed one.
  void commandBurnSession(const CommandLine& command);
  void commandBurnCopy(const CommandLine& command);
  void commandBlank(const CommandLine& command);
  // Throws "no open session" when none is open.
  Session& requireSession();
  // Totals of the user's session of that name; all 0 when there is none.
  struct SessionSummary {
    int files = 0;
    int tracks = 0;
    int kilobytes = 0;
  };
  SessionSummary sessionSummary(const String& sessionName);
  // Closes the open session and removes a temporary one; called when the connection ends.
  void closeSessions();
  void removeTemporarySession();
  // The upload steps; the full server compares uploads with local files. putFileContinue sends
  // its own final line.
  virtual void putFileStart(const String& path, const String& localPath);
  virtual void putFileContinue(InputStream& in, int64_t length);
  virtual void putFileEnd(int mode, time_t modificationTime);

  Socket& socket_;
  InputStream& input_;
  Thread* ownerThread_;
  int connectionNo_;
  time_t startTime_;
  std::array<char, kLineSize> line_{};
  int lineLength_ = 0;
  // Bytes of the line in line_ were read and its line feed not yet (a wait read part of it).
  bool lineStarted_ = false;
  bool lineTooLong_ = false;
  int savedLines_ = 0;
  // A connection that fails this many logins is closed after the last answer.
  static constexpr int kMaxFailedLogins = 5;
  int failedLogins_ = 0;
  // How the line in line_ was read (kept with a pending line).
  LineRead lineStatus_ = LineRead::kLine;
  int openCommands_ = 0;
  // Set by the connection thread and by a Worker whose send failed; read by every thread.
  std::atomic<bool> repliesOff_ = false;
  // The line buffer holds a line read early, to run as the next command. Set and cleared by the
  // connection thread only: an answer handed to another writer's job is no longer its line.
  std::atomic<bool> linePending_ = false;
  bool quit_ = false;
  std::atomic<int> writersInUse_ = 0;
  int sourceWriter_ = -1;
  std::atomic<bool> jobCancelled_ = false;
  // Set with repliesOff_ when the client disconnected.
  std::atomic<bool> clientGone_ = false;
  int outputLogCounter_ = 0;  // guarded by the statistics mutex
  String peerName_ = "unknown";
  String systemName_ = "unknown";
  String systemVersion_ = "unknown";
  String clientUserId_ = "unknown";
  String clientUserName_ = "unknown";
  String userName_ = "unknown";
  String passwordHash_ = "unknown";
  bool showCdrecord_ = false;
  bool showMkisofs_ = false;
  Options options_;
  // The settings of the running operation: taken when the connection starts and again at the
  // start of every command, and kept for that command even when a reload publishes others.
  std::shared_ptr<const Settings> settings_;
  const Settings& settings() const override { return *settings_; }
  unsigned uploadedBytes_ = 0;
  UniqueFile projectFile_;
  struct SessionCloser {
    void operator()(Session* session) const;
  };
  std::unique_ptr<Session, SessionCloser> session_;
  // The store the temporary session lives in, held so that removing it at the end of the
  // connection does not depend on the process-wide store still being there.
  std::shared_ptr<Store> temporaryStore_;
  String temporarySessionId_;
  time_t sessionOpenTime_ = 0;

 private:
  struct CommandRow;
  static const CommandRow* findCommand(const String& word);

  void greeting();
  void greetingLines();
  void handleOneCommand();
  // Reads one line into line_ (lineLength_ bytes, NUL-padded, without its line feed). A line that
  // does not fit is read up to its end and discarded. idleMs > 0 gives up when no byte arrives
  // for that long before the line starts; a line a wait began to read has started.
  LineRead readCommandLine(int idleMs = 0);
  // The bytes of the line in line_, from where the last read left it: with wait, up to its line
  // feed (or the end of input, which ends a line that has begun); without, only the bytes that can
  // be read at once, and kPart when its line feed is not among them.
  LineRead readLineBytes(bool wait);
  // Reads on without waiting; true when only part of the line has come (logged for caller), else
  // lineStatus_ tells what was read.
  bool readLinePart(const char* caller);
  // Answers a line that was refused before dispatch; true when the connection must end.
  bool refuseLine(LineRead status);
  void sendFinal(const char* kind, const String& text);
  void sendIntermediate(const String& kind, String line);
  // final: write it at once, together with the lines a batch holds.
  void sendLine(String line, bool final = false);
  // REQUIRES: sendLock_ held.
  void writeHeld();

  std::mutex sendLock_;
  int batches_ = 0;        // open LineBatch scopes, of any thread of the connection
  std::string heldLines_;  // what they collected, in the order sent
};

}  // namespace vz
