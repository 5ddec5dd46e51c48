/*
 * Collects one HTTP/1.0 answer as finished header lines, each with its CRLF, plus a text body or
 * an open file, and sends it through a PrintWriter. Because the setters store whole lines,
 * headText() only has to join them, and a line that was not set leaves no trace. write() counts
 * the body bytes as it sends them, and the access log reads that count, so logging has to come
 * after writing. The fixed error and redirect answers are built from the same setters.
 */
#include "web/HTTPResponse.h"

#include <sys/stat.h>

#include <vector>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/PrintWriter.h"
#include "core/Socket.h"
#include "core/format.h"
#include "web/HTTPRequest.h"
#include "web/Site.h"

namespace vz {

namespace {

// Indexed directly by tm_wday (0 is Sunday) and tm_mon (0 is January). HTTP dates use English
// names, so they are kept here and do not follow the process locale.
const char* const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

}  // namespace

// gmtime_r fills the local struct, so threads formatting dates at the same time share no buffer.
// For t = 0 the result is "Thu, 01 Jan 1970 00:00:00 GMT".
String httpDate(time_t t) {
  struct tm tm;
  gmtime_r(&t, &tm);
  return format("%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// The first match wins, so these built-in types take precedence over the site's own table, which
// is asked only for other names with a dot.
String contentTypeOf(const String& path) {
  if (path.endsWith(".html")) return "text/html";
  if (path.endsWith(".css")) return "text/css";
  if (path.endsWith(".jar")) return "application/x-jar";
  if (path.endsWith(".jnlp")) return "application/x-java-jnlp-file";
  if (path.endsWith(".properties")) return "text/plain";
  if (path.indexOf('.') >= 0) return site().mimeType(path);
  return "text/plain";
}

HTTPResponse::HTTPResponse() = default;

void HTTPResponse::setStatus(int code) {
  code_ = code;
  switch (code) {
    case 200:
      reason_ = "OK";
      break;
    case 301:
      reason_ = "Moved Permanently";
      break;
    case 304:
      reason_ = "Not Modified";
      break;
    case 404:
      reason_ = "Not Found";
      break;
    case 501:
      reason_ = "Not Implemented";
      break;
    case 503:
      reason_ = "Service Unavailable";
      break;
    default:
      break;
  }
}

void HTTPResponse::setLocation(const String& url) { locationLine_ = "Location: " + url + "\r\n"; }

void HTTPResponse::setBody(const String& text, const String& type) {
  // Starting with String::seed makes each + a String operation; a literal plus an int would be
  // pointer arithmetic.
  contentLengthLine_ = String::seed + "Content-Length: " + text.length() + "\r\n";
  contentTypeLine_ = "Content-Type: " + type + "\r\n";
  body_ = text;
}

// With a request date of 1000, a file dated 1000 gives 304 and one dated 1001 is sent in full. If
// stat fails, the code falls through to fopen, which then reports the problem by throwing.
void HTTPResponse::setFile(const String& path, int ifModifiedSince) {
  struct stat st;
  // 0 means the request had no date: a file dated 1970 (or earlier) still goes out.
  if (ifModifiedSince != 0 && stat(path.bytes(), &st) == 0 && ifModifiedSince >= st.st_mtime) {
    setStatus(304);
    contentLengthLine_ = String();
    // This line has a non-empty default, so it must be cleared explicitly to keep a type out of
    // the bodiless 304.
    contentTypeLine_ = String();
    body_ = String();
    return;
  }
  FILE* f = fopen(path.bytes(), "rb");
  if (!f) throw Exception("Cannot open " + path);
  // From here bodyFile_ owns the handle, so an exception further down still closes it.
  bodyFile_.reset(f);
  long long size = 0;
  // Measures the open handle rather than the path, so the length belongs to the file being sent
  // even if the path is replaced meanwhile.
  if (fstat(fileno(f), &st) == 0) size = st.st_size;
  contentLengthLine_ = String::seed + "Content-Length: " + size + "\r\n";
  contentTypeLine_ = "Content-Type: " + contentTypeOf(path) + "\r\n";
  lastModifiedLine_ = "Last-Modified: " + httpDate(st.st_mtime) + "\r\n";
}

String HTTPResponse::headText() const {
  String head = String::seed + "HTTP/1.0 " + code_ + " " + reason_ + "\r\n";
  head += locationLine_;
  head += String::seed + "Server: " + kProgramName + "/" + kVersion + "\r\n";
  head += "Connection: close\r\n";
  head += contentLengthLine_;
  head += contentTypeLine_;
  head += lastModifiedLine_;
  // The empty line ends the head; without it the client would read the body as more header lines.
  head += "\r\n";
  return head;
}

void HTTPResponse::writeHeader(PrintWriter& writer) { writer.print(headText()); }

void HTTPResponse::write(PrintWriter& writer) {
  writeHeader(writer);
  writer.print(body_);
  // The count starts with the text and grows with each file piece; header bytes are not part of
  // it.
  bytesSent_ = body_.length();
  if (bodyFile_) {
    // The buffer lives on the heap, which keeps 64 KB off the thread's stack. One read gives at
    // most 65536 bytes, so the cast to int loses nothing.
    std::vector<char> chunk(kFileChunk);
    size_t n;
    while ((n = fread(chunk.data(), 1, chunk.size(), bodyFile_.get())) > 0) {
      writer.write(chunk.data(), 0, static_cast<int>(n));
      bytesSent_ += static_cast<int64_t>(n);
    }
  }
  // The writer sends each call at once; there is nothing buffered to flush.
}

String HTTPResponse::errorPage() const {
  return String::seed + "<html>\n" + "<head><title>" + reason_ + "</title></head>\n" +
         "<body><h1>Error " + code_ + ": " + reason_ + "</h1></body>\n" + "</html>\n";
}

namespace {

// The status must be set first, since errorPage() builds its text from the current code and
// reason.
std::unique_ptr<HTTPResponse> errorResponse(int code) {
  auto response = std::make_unique<HTTPResponse>();
  response->setStatus(code);
  response->setBody(response->errorPage(), "text/html");
  return response;
}

}  // namespace

// Shares the error page as its body, for clients that do not follow the Location line.
std::unique_ptr<HTTPResponse> HTTPResponse::movedPermanently(const String& url) {
  auto response = errorResponse(301);
  response->setLocation(url);
  return response;
}

std::unique_ptr<HTTPResponse> HTTPResponse::notFound() { return errorResponse(404); }
std::unique_ptr<HTTPResponse> HTTPResponse::notImplemented() { return errorResponse(501); }
std::unique_ptr<HTTPResponse> HTTPResponse::serviceUnavailable() { return errorResponse(503); }

// The time is a parameter, so the same input gives the same line. Unlike httpDate() it is shown in
// local time, as in "[2026-12-20 23:59:01]".
String HTTPResponse::accessLine(const String& peer, const HTTPRequest& request, int code,
                                int64_t bytes, time_t now) {
  struct tm tm;
  localtime_r(&now, &tm);
  return peer +
         format(" - - [%04d-%02d-%02d %02d:%02d:%02d] \"", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec) +
         request.getMethod() + " " + request.getPath() + " " + request.getProtocol() + "\" " +
         code + " " + static_cast<long long>(bytes);
}

void HTTPResponse::logAccess(const String& peer, const HTTPRequest& request, int code,
                             int64_t bytes) {
  log(1, accessLine(peer, request, code, bytes, time(nullptr)));
}

// getBytesSent() is 0 until write() has run, so an answer of which only the head was sent is
// logged with 0 bytes.
void HTTPResponse::logAccess(const String& peer, const HTTPRequest& request,
                             const HTTPResponse& response) {
  logAccess(peer, request, response.getCode(), response.getBytesSent());
}

void HTTPResponse::logAccess(Socket& socket, const HTTPRequest& request,
                             const HTTPResponse& response) {
  logAccess(socket.getPeerName(), request, response);
}

}  // namespace vz
