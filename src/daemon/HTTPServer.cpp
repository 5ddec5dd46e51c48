/*
 * Takes a connection from its first request to its end. run() parses the request head through the
 * socket's reader and picks one path by method and URL; the POST paths then take the body from
 * that same reader, so bytes that arrived together with the head are not lost. A change to the
 * client protocol hands on the bytes already buffered before the interpreter starts. Each
 * connection has its own object with its own copy of the limits; the default limits, the CGI
 * directory and the editor lock are shared by the connection threads, the first two under a mutex
 * each.
 */
#include "daemon/HTTPServer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/SSLSocket.h"
#include "core/Socket.h"
#include "core/Tls.h"
#include "core/UniqueFd.h"
#include "daemon/Server.h"
#include "daemon/Vedizodez.h"
#include "web/CgiRunner.h"
#include "web/ConfigSite.h"
#include "web/HTTPRequest.h"
#include "web/HTTPResponse.h"
#include "web/PageServer.h"
#include "web/Site.h"

namespace vz {

std::mutex HTTPServer::editorMutex_;

namespace {

// Guards cgiDirectory: setCgiDir() may replace the string while a request thread is copying it.
std::mutex cgiDirMutex;
// Test trees put their programs elsewhere; the variable is not meant for installations.
// Never destroyed: a page thread may start a program after main returns, while the static
// destructors run.
String& cgiDirectory = *new String(std::getenv("VZ_TEST_CGI_DIR") ? std::getenv("VZ_TEST_CGI_DIR")
                                                                  : HTTPServer::kDefaultCgiDir);

using Clock = std::chrono::steady_clock;

std::mutex limitsMutex;
// Never destroyed: a page thread may read them after main returns, while the static destructors
// run.
HTTPServerLimits& daemonLimits = *new HTTPServerLimits;

// Adds a slash only when path has none in front; a double slash is left in place. "/srv" and
// "a.html" give "/srv/a.html".
String joinTrimmed(const String& dir, const String& path) {
  std::string s = dir.str();
  if (!path.startsWith("/")) s += "/";
  s += path.str();
  return withoutTrailingSlashes(s);
}

// Returns -1 for anything but a hex digit, so that the caller can tell a bad digit from the digit
// 0.
int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The daemon's own site, installed when the first web request arrives and nothing else was.
void ensureSite() {
  // Connections run in parallel: call_once lets one thread install the site while others arriving
  // at the same time wait until it is there. A site installed beforehand is kept.
  static std::once_flag once;
  std::call_once(once, [] {
    if (siteInstalled()) return;
    installSite(std::make_shared<ConfigSite>([] {
      if (Server::reloadNowOrWhenIdle()) Config::instance().reload();
    }));
  });
}

// What the front door's reader holds beyond the method word of a client's first line: the rest of
// that line is dropped (up to its line feed, when it came with it), the bytes after it are the
// client's.
std::string bytesAfterFirstLine(MarkableReader& reader) {
  // With " x\nnoop\n" in the buffer the result is "noop\n". Without a line feed the whole buffer
  // still belongs to the first line, and the result is empty.
  std::string rest = reader.takeBuffered();
  size_t end = rest.find('\n');
  if (end == std::string::npos) return std::string();
  return rest.substr(end + 1);
}

}  // namespace

void serveFirstInput(Socket& socket) {
  HTTPServer server(socket);
  server.run();
}

// The default argument is evaluated at each construction, so a later setDefaultLimits() affects
// new connections and leaves running ones with the limits they started with.
HTTPServer::HTTPServer(Socket& socket, Limits limits) : socket_(socket), limits_(limits) {}

HTTPServerLimits HTTPServer::defaultLimits() {
  std::lock_guard<std::mutex> lock(limitsMutex);
  return daemonLimits;
}

void HTTPServer::setDefaultLimits(const Limits& limits) {
  std::lock_guard<std::mutex> lock(limitsMutex);
  daemonLimits = limits;
}

void HTTPServer::setCgiDir(const String& dir) {
  std::lock_guard<std::mutex> lock(cgiDirMutex);
  cgiDirectory = dir;
}

String HTTPServer::cgiDir() {
  std::lock_guard<std::mutex> lock(cgiDirMutex);
  return cgiDirectory;
}

// One pass over the body: "a=1&b=%41+c" becomes "a=1\nb=A c". The form handler gets this text, in
// which a line feed separates the fields.
String HTTPServer::decodeForm(std::string_view body) {
  std::string text;
  // Each branch below appends one byte for one or more bytes read, so the text never outgrows this
  // reservation.
  text.reserve(body.size());
  size_t n = body.size();
  for (size_t i = 0; i < n; i++) {
    unsigned char c = body[i];
    if (c == '&') {
      text += '\n';
    } else if (c == '+') {
      text += ' ';
    } else if (c == '\r') {
      text += '\n';
      // CR LF counts as one line break; without this skip the pair would leave an empty line
      // between two fields.
      if (i + 1 < n && body[i + 1] == '\n') i++;
    } else if (c == '%' && i + 2 < n) {
      int high = hexDigit(body[i + 1]);
      int low = hexDigit(body[i + 2]);
      // A bad digit makes the whole value -1. "%4G" has high 4 and low -1 and ends as "_", as does
      // "%C3", which is 12 * 16 + 3 = 195 and so above 0x7F.
      int value = high < 0 || low < 0 ? -1 : high * 16 + low;
      if (value == '\n' || value == '\r') {
        // An escaped line break belongs to a value; as a line feed it would end the value and
        // start another line of the form. It stays in the value as a NUL, which the editor
        // refuses.
        text += '\0';
      } else {
        text += value < 0 || value >= 0x80 ? '_' : static_cast<char>(value);
      }
      // Both digits are skipped even when they were bad: "%zz1" gives "_1".
      i += 2;
    } else {
      text += static_cast<char>(c);
    }
  }
  return text;
}

void HTTPServer::answer(HTTPRequest& request, PrintWriter& writer, int code) {
  // Any code other than 404 and 503 is answered as 501.
  auto response = code == 404   ? HTTPResponse::notFound()
                  : code == 503 ? HTTPResponse::serviceUnavailable()
                                : HTTPResponse::notImplemented();
  response->write(writer);
  HTTPResponse::logAccess(socket_, request, *response);
}

void HTTPServer::run() {
  // Must come first: the page check and the TLS switch below ask site() for directories and
  // settings.
  ensureSite();
  log(6, String::seed + "HTTPServer::run() start " + socket_.getFd());
  PrintWriter writer(socket_.getFd());
  MarkableReader* reader = socket_.getReader();
  if (!reader) throw Exception("HTTPServer::run: connection has no reader");
  // The whole head has the time of the first input: a peer that drips it byte by byte cannot hold
  // the connection longer than one that sends nothing.
  HeadLimits head;
  head.timeoutMs = static_cast<int>(limits_.headTimeout.count());
  HTTPRequest request(*reader, head);
  const String& method = request.getMethod();

  bool isGet = method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD");
  bool isPost = method.equalsIgnoreCase("POST");
  if (isGet || isPost) {
    log(6, socket_.getPeerName() + " <" + method + "> <" + request.getPath() + "> <" +
               request.getProtocol() + ">");
    const String& path = request.getPath();
    // Applies to GET and POST alike, since both join the path to a directory later. ".." is
    // refused anywhere, even inside a name such as "/a..b.html".
    if (path.indexOf("..") >= 0 || !path.startsWith("/")) {
      answer(request, writer, 404);
    } else if (isGet) {
      serveGet(request, writer);
    } else if (path.startsWith("/config/")) {
      postConfig(request, writer);
    } else if (path.startsWith("/cgi-bin/")) {
      postCgi(request, writer);
    } else {
      answer(request, writer, 501);
    }
  } else if (method.equalsIgnoreCase("VynP")) {
    // Commands the client sent together with its first line are the first commands.
    socket_.getInputStream()->pushBack(bytesAfterFirstLine(*reader));
    runClientProtocol(socket_);
  } else if (method.equalsIgnoreCase("VynPS")) {
    runTls(bytesAfterFirstLine(*reader));
  } else {
    answer(request, writer, 501);
  }
  log(6, "HTTPServer::run() end");
  writer.close();
}

void HTTPServer::serveGet(HTTPRequest& request, PrintWriter& writer) {
  // May replace the path in the request, so it has to run before the page is served.
  if (request.getPath().endsWith(".html")) clientPageCheck(request);
  try {
    PageServer::serve(socket_, request, writer, false, false);
    log(6, "HTTPServer::run() OK");
  } catch (const Exception& e) {
    Log::instance().debug("HTTPServer::run", "serve: " + e.getMessage());
    answer(request, writer, 404);
  }
}

// Sends the browser to another page when files the requested client page needs are not installed.
// The request's path is rewritten in place; there is no redirect.
void HTTPServer::clientPageCheck(HTTPRequest& request) {
  String httpDir = site().httpDir();
  String path = request.getPath();
  bool check = false;
  if (path == "/Pelmora/4netscape.html") {
    if (!exists(joinTrimmed(httpDir, "/Pelmora/4netscape/swing.jar"))) {
      path = "/Pelmora/4netscape/swing.html";
    }
    // Set for both outcomes above, because "swing.html" matches none of the endings tested next.
    // The archive test still applies and can replace the path once more with info.html.
    check = true;
  }
  if (check || path.endsWith("/4MJR.html") || path.endsWith("/4pluginIE.html") ||
      path.endsWith("/4pluginRSA.html")) {
    bool archive = exists(joinTrimmed(httpDir, "/Pelmora/4pluginRSA/Pelmora.jar"));
    String marker = joinTrimmed(httpDir, String("/Pelmora/4pluginRSA/version-") + kClientVersion);
    bool version = exists(marker);
    // The marker may carry one letter after the version: "version-2.6.8" is tried first, then
    // "version-2.6.8a" to "version-2.6.8z", stopping at the first that exists.
    for (char letter = 'a'; !version && letter <= 'z'; letter++) {
      version = exists(marker + letter);
    }
    if (!archive || !version) path = "/Pelmora/4pluginRSA/info.html";
  }
  request.setPath(path);
}

// The caller checks length against its limit first. A length of 0 returns true at once with an
// empty body.
bool HTTPServer::readBody(int length, std::string& body) {
  MarkableReader& reader = *socket_.getReader();
  auto deadline = Clock::now() + limits_.bodyTimeout;
  body.clear();
  while (static_cast<int>(body.size()) < length) {
    // The time left is worked out anew for each byte against one fixed deadline, so a trickle of
    // bytes does not extend it. Less than a whole millisecond left counts as time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0 || !reader.waitForInput(static_cast<int>(left.count()))) return false;
    int c = reader.read();
    if (c < 0) return false;
    body += static_cast<char>(c);
  }
  return true;
}

void HTTPServer::postConfig(HTTPRequest& request, PrintWriter& writer) {
  const String path = request.getPath();
  log(2, "POST " + path);
  int length = request.getContentLength();
  // Tested before any of the body is read. With the default limit a form of 65536 bytes still
  // passes and one of 65537 gets 501.
  if (length > limits_.maxFormBytes) {
    log(1, String::seed + "POST " + path + ": form of " + length + " bytes refused");
    answer(request, writer, 501);
    return;
  }
  // The body is read before the editor lock is taken: a peer that sends it slowly must not hold
  // up every other editor page.
  std::string body;
  // A negative length is read as an empty form. An incomplete body is logged and gets no answer
  // page.
  if (!readBody(std::max(length, 0), body)) {
    log(1, "POST " + path + ": form body incomplete");
    return;
  }
  // Held until the function returns, so the answer page is served before another form can change
  // the configuration.
  std::lock_guard<std::mutex> lock(editorMutex_);
  FormAnswer form{path};
  // A failing handler does not end the request: the exception is logged and the page named in form
  // is served all the same.
  try {
    if (FormHandler handler = formHandler()) {
      handler(decodeForm(body), path, socket_.getPeerName(), form);
    }
  } catch (const Exception& e) {
    log(5, "HTTPServer::run(): " + e.getMessage());
    if (path.indexOf("/support.html") >= 0) {
      // The support form again, with the editor's note beside its password field.
      form.page = "/support.html";
      form.asConfigPage = true;
    }
  }
  request.setPath(form.page);
  try {
    PageServer::serve(socket_, request, writer, form.withLog, form.asConfigPage);
  } catch (const Exception& e) {
    Log::instance().debug("HTTPServer::run", "serve: " + e.getMessage());
    answer(request, writer, 404);
  }
}

void HTTPServer::postCgi(HTTPRequest& request, PrintWriter& writer) {
  const String& path = request.getPath();
  log(2, "POST2 " + path);
  // path begins with "/cgi-bin/", so the joined name holds a double slash, which the file system
  // takes as one.
  String program = joinTrimmed(cgiDir(), "/" + path);
  struct stat st;
  // Checked before the body is read, so a large upload to a program that does not exist is not
  // collected first. Directories are refused too.
  if (stat(program.bytes(), &st) != 0 || !S_ISREG(st.st_mode)) {
    answer(request, writer, 501);
    return;
  }
  int length = std::max(request.getContentLength(), 0);
  if (length > limits_.maxCgiBodyBytes) {
    log(1, String::seed + "POST2 " + path + ": body of " + length + " bytes refused");
    answer(request, writer, 501);
    return;
  }
  std::string body;
  if (!readBody(length, body)) {
    log(1, "POST2 " + path + ": request body incomplete");
    return;
  }

  // CONTENT_LENGTH is the length after clamping at 0. readBody() succeeded with it, so it equals
  // the number of bytes in body.
  std::vector<std::string> environment = {
      "GATEWAY_INTERFACE=CGI/1.1",
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "REQUEST_METHOD=POST",
      "CONTENT_LENGTH=" + std::to_string(length),
      "CONTENT_TYPE=" + request.getContentType().str(),
      "REMOTE_ADDR=" + socket_.getPeerName().str(),
      "SCRIPT_NAME=" + path.str(),
      "SERVER_PROTOCOL=HTTP/1.0",
      std::string("SERVER_SOFTWARE=") + kProgramName + "/" + kVersion,
  };
  CgiRun cgi(program, std::move(environment), path,
             {limits_.maxCgiOutputBytes, limits_.maxCgiTotalBytes, limits_.cgiTimeout});
  // No output has been sent to the client at this point, so a failed run can still be answered
  // with a clean 503.
  if (!cgi.run(body)) {
    answer(request, writer, 503);
    cgi.finish();
    return;
  }
  const std::string& answerText = cgi.answer();
  // Written as it stands, with no head added here. The access line below records 200 whatever the
  // program's text says.
  writer.write(answerText.data(), 0, static_cast<int>(answerText.size()));
  HTTPResponse::logAccess(socket_.getPeerName(), request, 200,
                          static_cast<int64_t>(answerText.size()));
  cgi.finish();
  log(2, "POST2 end");
}

void HTTPServer::runTls(std::string pending) {
  if (!site().sslEnabled()) {
    socket_.write("SSL: not available\n");
    // Without TLS the bytes after the switch line are ordinary commands; they go back into the
    // input before the interpreter starts reading, or they would be lost.
    socket_.getInputStream()->pushBack(pending);
    runClientProtocol(socket_);
    return;
  }
  log(3, "Switching to SSL...");
  String certificate = joinTrimmed(site().configDir(), String("/") + kCertificateFile);
  std::unique_ptr<SSLSocket> tls;
  if (exists(certificate)) {
    // This line goes out in clear and must precede the SSLSocket, whose construction performs the
    // handshake, starting with the pending bytes.
    socket_.write("SSL: JRE\n");
    tls = std::make_unique<SSLSocket>(socket_, certificate, SSLSocket::kDefaultHandshakeTimeout,
                                      std::move(pending));
    log(3, "JRE SSL_accept OK");
  } else {
    socket_.write("SSL: internal\n");
    // A certificate file name that is already set is kept.
    if (getInternalCertificateFile().isEmpty()) {
      setInternalCertificateFile(
          joinTrimmed(site().configDir(), String("/") + kInternalCertificateName));
    }
    tls = std::make_unique<SSLSocket>(socket_, String(), SSLSocket::kDefaultHandshakeTimeout,
                                      std::move(pending));
    log(3, "SSL_accept OK");
  }
  // tls works on top of socket_ and is destroyed when this returns, while socket_ still exists.
  runClientProtocol(*tls);
}

}  // namespace vz
