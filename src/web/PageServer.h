// The page server: answers GET and HEAD requests (and the answer page of an editor POST) from the
// web directory. Plain files go out as they are; HTML pages and JNLP files pass through a fixed
// pipeline of substitutions: page parts (head, header, footer, menu), markers that other
// subsystems fill through MarkerBuilders, @VARIABLES@, a directory listing, and the translation of
// every <i18n> text into the browser's language. Paths are joined below the document root only;
// the caller has already refused paths with ".." or without a leading "/".
#pragma once

#include <ctime>
#include <functional>
#include <mutex>

#include "core/String.h"

namespace vz {

class HTTPRequest;
class PrintWriter;
class Socket;

// The launch arguments a browser passes in a JNLP request, kept for the JNLP file the client
// fetches next from the same address. Times are parameters so tests need not wait.
class LaunchArguments {
 public:
  struct Timing {
    int waitSeconds = 10;    // a capture waits while younger arguments are pending
    int expireSeconds = 19;  // pending arguments older than this are ignored
    std::function<time_t()> clock = [] { return time(nullptr); };
    std::function<void()> sleep;  // one pause of the wait; one second when empty
  };

  static LaunchArguments& instance();
  void setTiming(Timing timing);

  // Requests that may wait for their turn at once; a further one is refused.
  static constexpr int kMaxWaiters = 16;

  // Cuts the query off a path containing ".jnlp?" and keeps its "&"-separated parts, after
  // waiting while younger arguments of another request are pending. Throws "too many launch
  // requests waiting" beyond kMaxWaiters, and "launch request: the peer has gone" when peerGone
  // answers true during the wait.
  void capture(const String& peer, String& path, const std::function<bool()>& peerGone = {});
  // Requests waiting in capture right now.
  int waiting();
  // Inserts pending arguments for peer before the first "<argument>" of page.
  void insertInto(const String& peer, std::string& page);
  void clear();

 private:
  std::mutex mutex_;
  String pendingArguments_;
  String pendingPeer_;
  time_t pendingTime_ = 0;
  int waiters_ = 0;
  Timing timing_;
};

class PageServer {
 public:
  // Answers request completely: the response, and the access log line for peer.
  // withLog fills "<!-- log -->"; asConfigPage applies the configuration-page substitutions to a
  // path outside "/config/". File errors propagate as Exception ("Cannot open " + path).
  // peerGone, when given, tells whether the peer closed its side, so that a request waiting for
  // its turn does not wait for nobody; the socket form checks the connection itself.
  static void serve(const String& peer, HTTPRequest& request, PrintWriter& writer, bool withLog,
                    bool asConfigPage, const std::function<bool()>& peerGone = {});
  static void serve(Socket& socket, HTTPRequest& request, PrintWriter& writer, bool withLog,
                    bool asConfigPage);

  // The document root of a request: httpDir, or httpDir + "/" + host when the host is a plain
  // host name and that directory exists.
  static String documentRoot(const HTTPRequest& request);
  static bool isPlainHostName(const String& host);

  // The file in the best available language; records its modification time in the request.
  static String loadTranslated(HTTPRequest& request, const String& path);
  static void translate(HTTPRequest& request, const String& root, std::string& page);
  // The value of key in a dictionary text, or false when no line has it.
  static bool lookup(const std::string& dictionary, const std::string& key, std::string& value);
  static String chooseLocale(HTTPRequest& request);
  // Replaces every marker left to right; inserted text is never searched again.
  static void replaceAll(std::string& page, std::string_view marker, std::string_view text);
  // The listing that replaces "<!-- directory -->".
  static String directoryListing(const String& dir, const String& path);

  static int statusPagesServed();

  // Most entries a listing shows.
  static constexpr int kMaxListing = 400;
  // Most <i18n> elements translated in one page.
  static constexpr int kMaxTranslations = 1000;
};

}  // namespace vz
