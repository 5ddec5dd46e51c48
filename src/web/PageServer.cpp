/*
 * Turns one request into one answer: finds the file under the document root, sends other files
 * unchanged, and expands pages in memory before sending them. serve() drives everything, from
 * capturing launch arguments and resolving directories to loading the best translation and running
 * the replacement passes over one string. The order of the passes matters, because parts inserted
 * early bring variables and <i18n> texts that later passes fill in. Page threads share the status
 * page counter, which is atomic, and the pending launch arguments, which a mutex guards.
 */
#include "web/PageServer.h"

#include <dirent.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "config/ConfigError.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/Texts.h"
#include "core/format.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/Site.h"

namespace vz {

namespace {

// Atomic because several page threads may serve the status page at once and no increment may be
// lost.
std::atomic<int> statusCounter{0};

// stat follows symbolic links, so a link to a directory counts as one; a path that cannot be
// examined does not.
bool isDirectory(const String& path) {
  struct stat st;
  return stat(path.bytes(), &st) == 0 && S_ISDIR(st.st_mode);
}

time_t modificationTime(const String& path) {
  struct stat st;
  return stat(path.bytes(), &st) == 0 ? st.st_mtime : 0;
}

// "20261220 23:59:01" in local time; 0 stands for now.
String timeTextOrNow(time_t t) { return timeText(t == 0 ? time(nullptr) : t); }

// root + "/" + path with the trailing "/" removed; path starts with "/".
String joinPath(const String& root, const String& path) {
  String joined = withoutTrailingSlashes(root);
  if (!path.startsWith("/")) joined += "/";
  joined += path;
  return withoutTrailingSlashes(joined);
}

// Reads pieces until fread returns 0, so the size need not be known beforehand. Each append passes
// the length, so zero bytes do not cut the collected text short.
String readWhole(const String& path) {
  FILE* f = fopen(path.bytes(), "rb");
  if (!f) throw Exception("Cannot open " + path);
  std::string text;
  char piece[4096];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) text.append(piece, n);
  fclose(f);
  return text;
}

bool contains(const std::string& page, std::string_view text) {
  return page.find(text) != std::string::npos;
}

// A part file of the document root, or empty when there is none.
String loadPart(HTTPRequest& request, const String& path) {
  try {
    // This also overwrites the request's translation time, so serve() has to compare that time
    // before it loads any part.
    return PageServer::loadTranslated(request, path);
  } catch (const Exception&) {
    return String();
  }
}

// found tells "no builder registered" from "builder returned empty text"; in the second case the
// marker is still replaced, by nothing.
String builtMarker(const char* key, const String& path, bool& found) {
  auto builder = MarkerBuilders::instance().get(key);
  found = static_cast<bool>(builder);
  return found ? builder(path) : String();
}

void replaceByBuilder(std::string& page, std::string_view marker, const char* key,
                      const String& path) {
  // Checked first so that the builder runs only for pages that show its text.
  if (!contains(page, marker)) return;
  bool found;
  String text = builtMarker(key, path, found);
  if (found) PageServer::replaceAll(page, marker, text.view());
}

// Text that peers had a hand in (log lines, the request's host, launch arguments) as page content:
// it can neither add markup nor, with escapeAt, be taken for an "@name@" item variable later.
std::string htmlText(std::string_view text, bool escapeAt) {
  return htmlEscape(text, escapeAt).str();
}

// Item variables of configuration pages: "@name@" with the two "@" at most 23 apart.
void replaceItemVariables(std::string& page) {
  size_t from = 0;
  for (;;) {
    size_t first = page.find('@', from);
    if (first == std::string::npos) return;
    size_t second = page.find('@', first + 1);
    if (second == std::string::npos) return;
    // For "@port@" at position 10 the second "@" is at 15, a distance of 5 and a name of 4
    // characters. A pair further apart is ordinary text, and the search resumes behind its second
    // "@".
    if (second - first > 23) {
      from = second + 1;
      continue;
    }
    String name(page.substr(first + 1, second - first - 1));
    // Values are shown inside attributes and text of the form; markup in them stays text.
    String value = htmlText(site().editorValueText(name).view(), true);
    page.replace(first, second - first + 1, value.str());
    // Continues behind the inserted value, so the value itself is not searched for variables.
    from = first + value.length();
  }
}

// Form widgets of configuration pages: "<!-- name -->" with at most 39 characters between the
// starts of "<!--" and " -->".
void replaceFormMarkers(std::string& page) {
  auto widgets = MarkerBuilders::instance().widgetBuilder();
  if (!widgets) return;
  try {
    size_t from = 0;
    for (;;) {
      size_t open = page.find("<!--", from);
      if (open == std::string::npos) return;
      size_t close = page.find(" -->", open + 4);
      if (close == std::string::npos) return;
      // In "<!-- menu -->" open is 0 and close is 9, which gives the 4 characters from position 5.
      // The second test rejects "<!-- -->", where close is 4: the length close - open - 5 would
      // wrap around and take in the rest of the page.
      if (close - open > 39 || close < open + 5) {
        from = open + 4;
        continue;
      }
      std::string marker = page.substr(open, close + 4 - open);
      String widget = widgets(String(page.substr(open + 5, close - open - 5)));
      // One call of the builder serves all copies of the same marker. The search then goes on
      // behind the first widget, so that widget's own text is not scanned.
      PageServer::replaceAll(page, marker, widget.view());
      from = open + widget.length();
    }
  } catch (const Exception& e) {
    // A failing builder ends this pass only. The page keeps the widgets placed so far and is still
    // served.
    Log::instance().debug("HTTPServer::serve", "replace error: " + e.getMessage());
  }
}

void replaceConfigMarkers(HTTPRequest& request, const String& root, const String& path,
                          bool withLog, std::string& page) {
  Site& s = site();
  if (contains(page, "<!-- firstErrorHelp -->")) {
    String message = s.errorMessage();
    if (!message.isEmpty()) {
      std::string boxed = message.str();
      // A bracketed piece of the message, as in "Bad port [see help]", becomes a grey table of its
      // own: "[" opens it and "]" closes it.
      PageServer::replaceAll(boxed, "[",
                             "\n<table bgcolor=#E0E0E0 cellpadding=10 width=\"100%\"><tr><td>\n");
      PageServer::replaceAll(boxed, "]", "\n</tr></td></table>\n");
      PageServer::replaceAll(page, "<!-- firstErrorHelp -->", boxed);
    }
  }
  // Loaded this early so that item variables and form markers inside the menu are filled in by the
  // steps below.
  if (contains(page, "<!-- menu -->")) {
    String menu = loadPart(request, joinPath(root, "/config/menu"));
    if (!menu.isEmpty()) PageServer::replaceAll(page, "<!-- menu -->", menu.view());
  }
  if (withLog && contains(page, "<!-- log -->")) {
    // Log lines carry request paths, names and form values as the peers sent them.
    PageServer::replaceAll(page, "<!-- log -->",
                           htmlText(Log::instance().takeMemoryLog().view(), true));
  }
  if (contains(page, "<!-- writeBox -->")) {
    String box = loadPart(request, joinPath(root, "/config/writeBox"));
    if (!box.isEmpty()) PageServer::replaceAll(page, "<!-- writeBox -->", box.view());
  }
  replaceByBuilder(page, "<!-- writers -->", "config.writers", path);
  // These two must come before replaceItemVariables(), which would otherwise take GROUP and USER
  // for item names.
  PageServer::replaceAll(page, "@GROUP@", s.groupName().view());
  PageServer::replaceAll(page, "@USER@", s.userName().view());
  replaceItemVariables(page);
  // Markers the steps above left in place, such as "<!-- menu -->" when there is no menu part,
  // also reach the widget builder by their name.
  replaceFormMarkers(page);
}

// Gives an empty string when the site has no message, so callers can append the result
// unconditionally. The severity picks both the colour and the word "Error" or "Warning".
String errorBox(const String& path) {
  Site& s = site();
  String message = s.errorMessage();
  if (message.isEmpty()) return String();
  bool error = s.errorSeverity() >= kConfigErrorSeverity;
  String link;
  // Pages below /config/error get the message without the "Solve" link that would lead there.
  if (!path.startsWith("/config/error")) {
    String help = s.errorHelp();
    if (!help.startsWith("/") && !help.startsWith("http://")) help = "/config/error/help.html";
    link = "&nbsp;&nbsp;<a href=\"" + help + "\"><i18n>Solve</i18n>...</a>";
  }
  return String::seed + "<table bgcolor=" + (error ? "#FF8080" : "#FFFF80") +
         " cellspacing=5 width=\"100%\">\n" + "<tr><td><b>Server Configuration " +
         (error ? "Error" : "Warning") + "</b></td></tr>\n" + "<tr><td>" + message + link +
         "</td></tr>\n" + "</table>\n<br>\n";
}

// "/docs/a.html" links to "/docs/a_en.html". That file need not exist: loadTranslated() then
// answers with the untranslated "a.html".
String outdatedBox(const String& path) {
  String original = path;
  int dot = path.lastIndexOf(".");
  if (dot >= 0) original = path.substring(0, dot) + "_en" + path.substring(dot);
  return String::seed + "<table bgcolor=\"#FFC0C0\"" + " cellspacing=5 width=\"100%\">\n" +
         "<tr><td><b>" + "<i18n>Translation outdated</i18n>" +
         ". <i18n>Compare with the</i18n> <a href=\"" + original +
         "\"><i18n>original</i18n></a></td></tr>\n" + "</table>\n<br>\n";
}

void replaceParts(HTTPRequest& request, const String& root, const String& path, int interval,
                  bool outdated, std::string& page) {
  Site& s = site();
  if (contains(page, "<head>")) {
    String head = loadPart(request, joinPath(root, "/head"));
    // The part takes the place of the tag itself, so it has to contain "<head>" again for the page
    // to keep one and for the refresh below to find its spot.
    if (!head.isEmpty()) PageServer::replaceAll(page, "<head>", head.view());
    if (interval > 0) {
      // The inserted text starts with "<head>" again, which does not loop because replaceAll()
      // resumes behind it. @SERVER@ and @PORT@ in the address are filled in later by
      // replaceVariables().
      String refresh = String::seed + "<head>\n" + "<meta http-equiv=\"Refresh\"" + " content=\"" +
                       interval + "; url=http://@SERVER@:@PORT@" +
                       "/status.html?interval=" + interval + "\">";
      PageServer::replaceAll(page, "<head>", refresh.view());
    }
  }
  // Done after the head part is in, so a style sheet link in that part is changed as well.
  PageServer::replaceAll(page, "href=\"/default.css\"", ("href=\"" + s.cssFile() + "\"").view());
  if (contains(page, "<body>")) {
    String header = loadPart(request, joinPath(root, "/header"));
    // Both boxes are appended to the header part, so they appear only when that part exists and is
    // not empty.
    if (!header.isEmpty()) {
      header += errorBox(path);
      if (outdated) header += outdatedBox(path);
      PageServer::replaceAll(page, "<body>", header.view());
    }
  }
  if (contains(page, "</body>")) {
    String footer = loadPart(request, joinPath(root, "/footer"));
    if (!footer.isEmpty()) PageServer::replaceAll(page, "</body>", footer.view());
  }
}

void replaceDirVariable(std::string& page, const char* name, const String& dir) {
  // With a directory of "/srv/www/", "@HTTPDIR@/a" becomes "/srv/www/a" without a double slash.
  // The second call handles the variable where no slash follows.
  if (dir.endsWith("/")) PageServer::replaceAll(page, std::string(name) + "/", dir.view());
  PageServer::replaceAll(page, name, dir.view());
}

void replaceVariables(HTTPRequest& request, std::string& page) {
  Site& s = site();
  PageServer::replaceAll(page, "@AUTHORHOME@", s.authorHome().view());
  PageServer::replaceAll(page, "@AUTHOR@", s.author().view());
  replaceDirVariable(page, "@CONFIGDIR@", s.configDir());
  replaceDirVariable(page, "@HTTPDIR@", s.httpDir());
  if (contains(page, "<!-- logo -->")) {
    String logo = s.logoURL();
    if (!logo.isEmpty()) {
      PageServer::replaceAll(page, "<!-- logo -->",
                             ("<img align=\"right\" src=\"" + logo + "\" alt=\"Logo\">").view());
    }
  }
  if (contains(page, "@LANGUAGE@") || contains(page, "@COUNTRY@")) {
    // Choosing a locale looks for files on disk, so it is done only for pages that use one of the
    // two variables.
    PageServer::chooseLocale(request);
    PageServer::replaceAll(page, "@LANGUAGE@", request.getLanguage().view());
    PageServer::replaceAll(page, "@COUNTRY@", request.getCountry().view());
  }
  // Lists the browser's languages in order of preference, for example "de, en_US".
  if (contains(page, "@LOCALES@")) {
    String locales;
    const AcceptLanguage& languages = request.getLanguages();
    for (int i = 0; i < languages.count(); i++) {
      if (i > 0) locales += ", ";
      locales += languages[i].lang;
      if (languages[i].hasCountry()) locales += "_" + languages[i].country;
    }
    PageServer::replaceAll(page, "@LOCALES@", locales.view());
  }
  if (!request.getHost().isEmpty()) {
    PageServer::replaceAll(page, "@SERVER@", htmlText(request.getHost().view(), false));
  }
  if (contains(page, "@PORT@")) {
    PageServer::replaceAll(page, "@PORT@", (String::seed + s.portNo()).view());
  }
  PageServer::replaceAll(page, "@PRODUCT@", kProgramName);
  PageServer::replaceAll(page, "@PROJECTHOME@", s.projectHome().view());
  PageServer::replaceAll(page, "@StringBufferExisting@",
                         (String::seed + static_cast<long long>(StringBuffer::existing())).view());
  PageServer::replaceAll(page, "@StringBufferNo@",
                         (String::seed + static_cast<long long>(StringBuffer::created())).view());
  PageServer::replaceAll(page, "@VERSION@", kVersion);
}

// The clock is read once, so date and time on one page belong together even around midnight.
void replaceDates(std::string& page) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  // "<dd/>" stands for the whole date: the year and month tags are replaced only on pages that
  // contain it too.
  if (contains(page, "<dd/>")) {
    PageServer::replaceAll(page, "<yyyy/>", format("%04d", tm.tm_year + 1900).view());
    PageServer::replaceAll(page, "<mm/>", format("%02d", tm.tm_mon + 1).view());
    PageServer::replaceAll(page, "<dd/>", format("%02d", tm.tm_mday).view());
  }
  PageServer::replaceAll(page, "<time/>",
                         format("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec).view());
}

// The single byte 0xF6 is an o umlaut in Latin-1 and becomes C3 B6, its UTF-8 form. Valid UTF-8
// contains no 0xF6 byte, so text already in that encoding passes unchanged. Pages that do not
// mention "utf-8" are left as they are.
void recodeLatin1Umlaut(std::string& page) {
  if (!contains(page, "utf-8")) return;
  std::string out;
  out.reserve(page.size());
  for (char c : page) {
    if (static_cast<unsigned char>(c) == 0xF6) {
      out += "\xC3\xB6";
    } else {
      out += c;
    }
  }
  page.swap(out);
}

// A HEAD request gets the same header lines, including the length of the body it does not receive.
void send(const String& peer, HTTPRequest& request, PrintWriter& writer, HTTPResponse& response) {
  if (request.getMethod().equalsIgnoreCase("HEAD")) {
    response.writeHeader(writer);
  } else {
    response.write(writer);
  }
  HTTPResponse::logAccess(peer, request, response);
}

// Sends and logs a complete answer, so the caller has to return right after it.
void sendRedirect(const String& peer, HTTPRequest& request, PrintWriter& writer,
                  const String& url) {
  auto response = HTTPResponse::movedPermanently(url);
  response->write(writer);
  HTTPResponse::logAccess(peer, request, *response);
}

}  // namespace

LaunchArguments& LaunchArguments::instance() {
  static LaunchArguments& arguments = *new LaunchArguments;  // outlives every page thread
  return arguments;
}

void LaunchArguments::setTiming(Timing timing) {
  std::lock_guard<std::mutex> lock(mutex_);
  timing_ = std::move(timing);
}

int LaunchArguments::waiting() {
  std::lock_guard<std::mutex> lock(mutex_);
  return waiters_;
}

// Empty arguments mark the slot as free, so a request waiting in capture() proceeds at its next
// check.
void LaunchArguments::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  pendingArguments_ = String();
  pendingPeer_ = String();
  pendingTime_ = 0;
}

// There is one slot for pending arguments. A second launch waits until the slot is empty or older
// than waitSeconds and then takes it over. Paths without ".jnlp?" return at once, unchanged and
// without locking.
void LaunchArguments::capture(const String& peer, String& path,
                              const std::function<bool()>& peerGone) {
  int at = path.indexOf(".jnlp?");
  if (at < 0) return;
  // For "/a/app.jnlp?x&y" at is 6: the arguments are "x&y" from position 12, and the path keeps
  // its first 11 characters, "/a/app.jnlp".
  String arguments = path.substring(at + 6);
  path = path.substring(0, at + 5);

  std::unique_lock<std::mutex> lock(mutex_);
  if (!pendingArguments_.isEmpty() && timing_.clock() - pendingTime_ <= timing_.waitSeconds) {
    // Each waiting request holds its thread, so their number is bounded and a further one fails
    // immediately.
    if (waiters_ >= kMaxWaiters) throw Exception("too many launch requests waiting");
    waiters_++;
    // Lowers the count on normal exit and on a throw alike. It is declared after the lock and
    // therefore destroyed before it, while the mutex is still held.
    struct Leave {
      int& waiters;
      ~Leave() { waiters--; }
    } leave{waiters_};
    // Tested again under the lock after each pause: the first waiter to get through stores a new
    // time, which makes the others wait for that one.
    while (!pendingArguments_.isEmpty() && timing_.clock() - pendingTime_ <= timing_.waitSeconds) {
      // Copied while the lock is held, because setTiming() may replace the function during the
      // pause.
      auto pause = timing_.sleep;
      lock.unlock();
      if (pause) {
        pause();
      } else {
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
      // Asked without the lock, so a slow check does not hold up other launches. The lock is taken
      // again before the throw because the waiter count changes on the way out.
      bool gone = peerGone && peerGone();
      lock.lock();
      if (gone) throw Exception("launch request: the peer has gone");
    }
  }
  pendingArguments_ = String();
  // The arguments become elements of an XML file the client runs; markup in them is escaped so a
  // link cannot change what the client is told to load.
  std::string_view rest = arguments.view();
  // "x&y" gives two elements. An empty argument text still gives one empty element, so the slot
  // counts as taken even then.
  for (;;) {
    size_t amp = rest.find('&');
    pendingArguments_ += "<argument>" + htmlText(rest.substr(0, amp), false) + "</argument>\n\t\t";
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  pendingPeer_ = peer;
  pendingTime_ = timing_.clock();
}

// The arguments stay in the slot after use, so the same peer gets them again on a repeated fetch
// until they expire or another launch replaces them.
void LaunchArguments::insertInto(const String& peer, std::string& page) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (pendingArguments_.isEmpty() || pendingPeer_ != peer) return;
  if (timing_.clock() - pendingTime_ > timing_.expireSeconds) return;
  // The new elements go before the first one already in the page; a page without an <argument>
  // gets none.
  size_t at = page.find("<argument>");
  if (at == std::string::npos) return;
  page.insert(at, pendingArguments_.str());
  log(1, "Insert args: " + pendingArguments_);
}

int PageServer::statusPagesServed() { return statusCounter.load(); }

// The host becomes a directory name below the document root, so "/" and ".." must not get through.
// The cast is needed because isalnum is undefined for negative char values.
bool PageServer::isPlainHostName(const String& host) {
  if (host.isEmpty() || host.indexOf("..") >= 0) return false;
  for (char c : host.view()) {
    if (!isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return true;
}

// A host with a directory of its own under the common root is served from there; other hosts share
// the common root.
String PageServer::documentRoot(const HTTPRequest& request) {
  String root = site().httpDir();
  const String& host = request.getHost();
  if (isPlainHostName(host)) {
    String perHost = withoutTrailingSlashes(root) + "/" + host;
    if (isDirectory(perHost)) return perHost;
  }
  return root;
}

void PageServer::replaceAll(std::string& page, std::string_view marker, std::string_view text) {
  // An empty marker would be found at every position, so it is refused.
  if (marker.empty()) return;
  size_t at = page.find(marker);
  while (at != std::string::npos) {
    page.replace(at, marker.size(), text);
    // Resumes behind the inserted text, so a replacement that contains its own marker is not
    // expanded again.
    at = page.find(marker, at + text.size());
  }
}

String PageServer::loadTranslated(HTTPRequest& request, const String& path) {
  // The extension is looked for in the last path component only.
  int slash = path.lastIndexOf("/");
  int dot = path.lastIndexOf(".");
  String base = path, ext;
  if (dot > slash) {
    base = path.substring(0, dot);
    ext = path.substring(dot);
  }
  auto load = [&](const String& file) {
    String text = readWhole(file);
    // Records the time of the file actually read, which may be a translation; serve() compares it
    // with the time of the plain file.
    request.setTranslationTime(modificationTime(file));
    return text;
  };

  int n = base.length();
  // A path that already names a language, such as "page_de.html" or "page_en_US.html", is loaded
  // as asked, whatever the browser prefers.
  if (n >= 3 && base.charAt(n - 3) == '_' && n - 3 > slash) {
    // "page_en.html" without such a file stands for "page.html", the untranslated page.
    if (!exists(path) && path.indexOf("_en.") >= 0) {
      String untranslated = path;
      untranslated.replaceFirst("_en.", ".");
      return load(untranslated);
    }
    return load(path);
  }
  const AcceptLanguage& languages = request.getLanguages();
  for (int i = 0; i < languages.count(); i++) {
    const AcceptLanguage::Entry& entry = languages[i];
    // For "page.html" and the entry de with country AT this tries "page_de_AT.html". Plain
    // "page_de.html" is tried only if the browser lists "de" as well.
    String candidate = base + "_" + entry.lang;
    if (entry.hasCountry()) candidate += "_" + entry.country;
    candidate += ext;
    if (exists(candidate)) return load(candidate);
    // The plain file counts as the English version, so an "en" entry ends the search before less
    // preferred languages get a turn.
    if (entry.lang == "en" && !entry.hasCountry() && exists(path)) return load(path);
  }
  // No language matched: the plain file is used, and if it does not exist either, the exception
  // goes to the caller.
  return load(path);
}

bool PageServer::lookup(const std::string& dictionary, const std::string& key, std::string& value) {
  size_t line = 0;
  while (line < dictionary.size()) {
    size_t end = dictionary.find('\n', line);
    if (end == std::string::npos) end = dictionary.size();
    // The key must start the line and fit within it. The "=" test below then keeps "Size" from
    // matching a line such as "Size limit = 5".
    if (dictionary.compare(line, key.size(), key) == 0 && line + key.size() <= end) {
      size_t i = line + key.size();
      while (i < end && dictionary[i] == ' ') i++;
      if (i < end && dictionary[i] == '=') {
        i++;
        while (i < end && dictionary[i] == ' ') i++;
        value.assign(dictionary, i, end - i);
        // A backslash at the end of a line continues the value on the next one; an empty line
        // after it ends the value.
        while (!value.empty() && value.back() == '\\' && end < dictionary.size()) {
          value.pop_back();
          size_t next = end + 1;
          size_t nextEnd = dictionary.find('\n', next);
          if (nextEnd == std::string::npos) nextEnd = dictionary.size();
          if (nextEnd == next) break;
          // Lines are joined with nothing between them: "one\" followed by "two" gives "onetwo".
          value.append(dictionary, next, nextEnd - next);
          end = nextEnd;
        }
        // Also true for an empty value, which makes the text disappear from the page. The first
        // matching line wins.
        return true;
      }
    }
    line = end + 1;
  }
  return false;
}

void PageServer::translate(HTTPRequest& request, const String& root, std::string& page) {
  // Filled in the browser's order with the common file last, so the first dictionary that knows a
  // key decides.
  std::vector<std::string> dictionaries;
  const AcceptLanguage& languages = request.getLanguages();
  for (int i = 0; i < languages.count(); i++) {
    String name = "messages_" + languages[i].lang;
    if (languages[i].hasCountry()) name += "_" + languages[i].country;
    String file = joinPath(root, "/" + name);
    if (exists(file)) {
      dictionaries.push_back(readWhole(file).str());
    } else if (name == "messages_en") {
      // Untranslated page texts serve as English, so languages listed after plain "en" are not
      // consulted. The common file is still added below.
      break;
    }
  }
  String common = joinPath(root, "/messages");
  if (exists(common)) dictionaries.push_back(readWhole(common).str());

  size_t from = 0;
  std::string value;
  // The bound also ends a chain of values that contain <i18n> tags themselves; texts beyond it
  // keep their tags.
  for (int round = 0; round < kMaxTranslations; round++) {
    size_t open = page.find("<i18n>", from);
    if (open == std::string::npos) return;
    // With "<i18n>Size</i18n>" at 100, removing the 6 characters of the opening tag puts the key
    // at 100 and the closing tag at 104. A key no dictionary knows stays in the page as plain
    // text.
    page.erase(open, 6);
    size_t close = page.find("</i18n>", open);
    if (close == std::string::npos) return;
    page.erase(close, 7);
    std::string key = page.substr(open, close - open);
    for (const std::string& dictionary : dictionaries) {
      if (lookup(dictionary, key, value)) {
        page.replace(open, key.size(), value);
        break;
      }
    }
    // The next search starts at the inserted value, not behind it, so tags inside a value are
    // translated too.
    from = open;
  }
}

String PageServer::chooseLocale(HTTPRequest& request) {
  // The choice is made once per request; "nothing found" is remembered as well, as two empty
  // strings.
  if (request.localeChosen()) return request.getLanguage();
  String httpDir = withoutTrailingSlashes(site().httpDir());
  const AcceptLanguage& languages = request.getLanguages();
  for (int i = 0; i < languages.count(); i++) {
    const AcceptLanguage::Entry& entry = languages[i];
    // A language qualifies only if its message file is installed, for example
    // "Messages_en_US.properties".
    String name = httpDir + "/Pelmora/i18n/Messages_" + entry.lang;
    if (entry.hasCountry()) name += "_" + entry.country;
    name += ".properties";
    if (exists(name)) {
      request.setLocale(entry.lang, entry.hasCountry() ? entry.country : String());
      return request.getLanguage();
    }
  }
  request.setLocale(String(), String());
  return String();
}

String PageServer::directoryListing(const String& dir, const String& path) {
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.bytes())) {
    while (struct dirent* e = readdir(d)) {
      std::string name = e->d_name;
      // ".." is kept and serves as the link to the parent directory.
      if (name == "." || name == "toc.html") continue;
      names.push_back(name);
      // The limit applies before sorting, so in a larger directory the entries shown are the ones
      // readdir delivered first.
      if (static_cast<int>(names.size()) >= kMaxListing) break;
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  // The path already ends in a page name here, so "/docs/toc.html" is cut back to "/docs/" for the
  // heading.
  String text = "<h1>Directory " + path.substring(0, path.lastIndexOf("/") + 1) + "</h1>\n" +
                "<table>\n" + "<tr><th><i18n>Name</i18n></th>" + "<th><i18n>Size</i18n></th>" +
                "<th><i18n>Date</i18n></th></tr>\n";
  for (const std::string& name : names) {
    struct stat st;
    // stat can fail, for instance on a link that leads nowhere. Such an entry is still listed,
    // with its size and date left blank.
    bool known = stat((withoutTrailingSlashes(dir) + "/" + name).bytes(), &st) == 0;
    // The added "/" takes the browser straight to the directory, without the redirect serve()
    // would send first.
    String shown = String(name) + (known && S_ISDIR(st.st_mode) ? "/" : "");
    text += "<tr><td><a href=\"" + shown + "\">" + shown + "</a></td><td align=\"right\">";
    if (known) text += static_cast<long long>(st.st_size);
    text += "</td><td align=\"right\">";
    if (known) text += timeTextOrNow(st.st_mtime);
    text += "</td></tr>\n";
  }
  text += "</table>\n";
  return text;
}

void PageServer::serve(Socket& socket, HTTPRequest& request, PrintWriter& writer, bool withLog,
                       bool asConfigPage) {
  int fd = socket.getFd();
  serve(socket.getPeerName(), request, writer, withLog, asConfigPage, [fd] {
    // A timeout of 0 makes this a mere look at the socket that does not wait; POLLRDHUP reports
    // that the peer has closed its sending side.
    pollfd p{fd, POLLRDHUP, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  });
}

void PageServer::serve(const String& peer, HTTPRequest& request, PrintWriter& writer, bool withLog,
                       bool asConfigPage, const std::function<bool()>& peerGone) {
  // Bound to a named variable so that it is released only when serve() returns, on every path.
  const std::shared_ptr<void> heldSettings = site().holdSettings();
  String path = request.getPath();
  int interval = 0;
  static constexpr std::string_view kStatusQuery = "/status.html?interval=";
  if (path.startsWith(kStatusQuery)) {
    for (char c : path.view().substr(kStatusQuery.size())) {
      // Reading stops at the first non-digit. The limit is tested before multiplying, so the
      // largest result is 100000 * 10 + 9 = 1000009, which fits an int.
      if (c < '0' || c > '9' || interval > 100000) break;
      interval = interval * 10 + (c - '0');
    }
    path = "/status.html";
  }
  // Comes before any file lookup because it cuts the "?" and the arguments off the path. It may
  // wait, or throw when too many wait or the peer has gone.
  LaunchArguments::instance().capture(peer, path, peerGone);

  String root = documentRoot(request);
  String file = joinPath(root, path);
  String listedDir;
  if (isDirectory(file)) {
    if (!path.endsWith("/")) {
      // Relative links in a directory's page resolve correctly only when the address ends in "/".
      sendRedirect(peer, request, writer, path + "/");
      return;
    }
    listedDir = file;
    if (exists(file + "/index.html")) {
      path += "index.html";
    } else if (exists(file + "/toc.html")) {
      path += "toc.html";
    } else {
      // Neither page exists; the name is kept so that the check below can turn "/index.html" into
      // the status page.
      path += "index.html";
    }
    file = joinPath(root, path);
  }
  // Other absent files pass through: loading them throws unless a translated variant of the page
  // exists.
  if (!exists(file)) {
    if (path == "/index.html") {
      path = "/status.html";
      file = joinPath(root, path);
    } else if (path.startsWith("/Pelmora/doc/")) {
      sendRedirect(peer, request, writer, site().documentationSite() + path);
      return;
    }
  }

  HTTPResponse response;
  bool isPage = path.endsWith(".html") || path.endsWith(".htm") || path.endsWith(".jnlp");
  if (!isPage) {
    if (request.getIfModifiedSince() != 0) {
      Log::instance().debug("HTTPRequest2",
                            "ifModifiedSince = " + timeTextOrNow(request.getIfModifiedSince()));
    }
    response.setFile(file, request.getIfModifiedSince());
    send(peer, request, writer, response);
    return;
  }

  time_t pageTime = modificationTime(file);
  std::string page = loadTranslated(request, file).str();
  // Must be computed before replaceParts() and the configuration markers, since each loaded part
  // overwrites the translation time.
  bool outdated = request.getTranslationTime() < pageTime;

  if (path == "/about.html") {
    bool found;
    String about = builtMarker("about", path, found);
    // The builder's text replaces the whole loaded page, but still goes through the passes below
    // and so receives the common parts.
    if (found) page = about.str();
  }
  if (path == "/status.html") {
    // Viewing the status page while a configuration error stands asks the site to reload.
    if (site().errorSeverity() >= kConfigErrorSeverity) site().requestReload();
    replaceAll(page, "@STATUSNO@", (String::seed + (++statusCounter)).view());
    replaceByBuilder(page, "<!-- connects -->", "status.connects", path);
    replaceByBuilder(page, "<!-- sessions -->", "status.sessions", path);
    replaceByBuilder(page, "<!-- statistics -->", "status.statistics", path);
    replaceByBuilder(page, "<!-- store -->", "status.store", path);
    replaceByBuilder(page, "<!-- writers -->", "status.writers", path);
  }
  if (path == "/config.html") replaceByBuilder(page, "<!-- config -->", "config", path);
  if (path.startsWith("/config/") || asConfigPage) {
    replaceConfigMarkers(request, root, path, withLog, page);
  }
  // listedDir is set only when the request named a directory, so asking for the page by its own
  // name gives no listing.
  if (!listedDir.isEmpty() && contains(page, "<!-- directory -->")) {
    replaceAll(page, "<!-- directory -->", directoryListing(listedDir, path).view());
  }

  // Parts go first because they bring variables and <i18n> texts of their own. Dates and recoding
  // come after translation, so they also cover text taken from the dictionaries.
  replaceParts(request, root, path, interval, outdated, page);
  replaceVariables(request, page);
  if (contains(page, "<i18n>")) translate(request, root, page);
  replaceDates(page);
  recodeLatin1Umlaut(page);
  bool isJnlp = path.endsWith(".jnlp");
  // Last of all, so the arguments the client sent are not searched for markers by the passes
  // above.
  if (isJnlp) LaunchArguments::instance().insertInto(peer, page);

  response.setBody(String(std::move(page)), isJnlp ? "application/x-java-jnlp-file" : "text/html");
  send(peer, request, writer, response);
}

}  // namespace vz
