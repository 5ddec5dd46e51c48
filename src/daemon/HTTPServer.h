// The front door of a connection that sent something within its first wait: it parses the first
// request and decides by the method word what the connection is. GET and HEAD go to the page
// server, POST to the configuration editor or a CGI program, "VynP" to the client command
// interpreter in clear and "VynPS" to it after a switch to TLS. Every HTTP answer closes the
// connection. Request parse errors are thrown to the connection thread, which logs them.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "core/String.h"

namespace vz {

class HTTPRequest;
class PrintWriter;
class Socket;

struct HTTPServerLimits {
  // Most bytes of a configuration form body.
  int maxFormBytes = 64 * 1024;
  // Most bytes of a CGI request body and of a CGI program's output kept for the answer.
  int maxCgiBodyBytes = 16 * 1024 * 1024;
  int64_t maxCgiOutputBytes = 16 * 1024 * 1024;
  // Most bytes of CGI output all requests together keep at once; a request whose output would go
  // beyond it is answered 503 instead.
  int64_t maxCgiTotalBytes = 64 * 1024 * 1024;
  // How long the whole request head may take to arrive.
  std::chrono::milliseconds headTimeout = std::chrono::seconds(10);
  // How long reading a request body may take, and how long a CGI program may run.
  std::chrono::milliseconds bodyTimeout = std::chrono::seconds(60);
  std::chrono::milliseconds cgiTimeout = std::chrono::minutes(10);
};

class HTTPServer {
 public:
  using Limits = HTTPServerLimits;

  static constexpr const char* kClientVersion = "2.6.8";
  static constexpr const char* kDefaultCgiDir = "/var/Vedizodez/http";
  static constexpr const char* kCertificateFile = "ssl.pem";

  explicit HTTPServer(Socket& socket, Limits limits = defaultLimits());
  // The limits of the daemon's front doors; the test hooks change them at start.
  static Limits defaultLimits();
  static void setDefaultLimits(const Limits& limits);
  HTTPServer(const HTTPServer&) = delete;
  HTTPServer& operator=(const HTTPServer&) = delete;

  void run();

  // Decodes a form body: "&" and CR (CR LF) become line feeds, "+" a blank, "%XX" the byte
  // (values of 0x80 and above, and bad digits, give "_"; an escaped CR or LF gives a NUL, so it
  // cannot split a value into two lines); a "%" among the last two bytes stays.
  static String decodeForm(std::string_view body);

  // The directory CGI paths are looked up in; tests point it elsewhere.
  static void setCgiDir(const String& dir);
  static String cgiDir();

 private:
  void serveGet(HTTPRequest& request, PrintWriter& writer);
  void clientPageCheck(HTTPRequest& request);
  void postConfig(HTTPRequest& request, PrintWriter& writer);
  void postCgi(HTTPRequest& request, PrintWriter& writer);
  // pending: bytes that came with the switch line, the start of the handshake.
  void runTls(std::string pending);
  // 404, 501 or 503 with its error page, and the access line.
  void answer(HTTPRequest& request, PrintWriter& writer, int code);
  // Reads the request body of length bytes within the body time-out; false on time-out or end.
  bool readBody(int length, std::string& body);

  Socket& socket_;
  Limits limits_;

  // Serialises every change of the configuration through the web pages.
  static std::mutex editorMutex_;
};

}  // namespace vz
