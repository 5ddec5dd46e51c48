// One HTTP/1.0 answer: status line, the few header lines the daemon sends, a text body and
// optionally a file whose bytes follow it. Every answer closes the connection. A response is built,
// written once and destroyed; destroying it closes its file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>

#include "core/Files.h"
#include "core/String.h"
#include "core/Version.h"

namespace vz {

class HTTPRequest;
class PrintWriter;
class Socket;

class HTTPResponse {
 public:
  HTTPResponse();
  HTTPResponse(const HTTPResponse&) = delete;
  HTTPResponse& operator=(const HTTPResponse&) = delete;

  // 200, 301, 304, 404 and 501 get their reason phrase; other codes keep the current one.
  void setStatus(int code);
  void setLocation(const String& url);
  void setBody(const String& text, const String& type);
  // Answers 304 without a body when the file exists and is not newer than ifModifiedSince;
  // otherwise the file becomes the body. Throws "Cannot open " + path.
  void setFile(const String& path, int ifModifiedSince);

  // The head only (HEAD requests); then head and body, counting the body bytes, and a flush.
  void writeHeader(PrintWriter& writer);
  void write(PrintWriter& writer);

  int getCode() const { return code_; }
  const String& getReason() const { return reason_; }
  int64_t getBytesSent() const { return bytesSent_; }
  const String& getBody() const { return body_; }
  String headText() const;

  String errorPage() const;
  static std::unique_ptr<HTTPResponse> movedPermanently(const String& url);
  static std::unique_ptr<HTTPResponse> notFound();
  static std::unique_ptr<HTTPResponse> notImplemented();
  static std::unique_ptr<HTTPResponse> serviceUnavailable();

  // The access log line at level 1; the peer is the numeric address of the connection.
  static void logAccess(Socket& socket, const HTTPRequest& request, const HTTPResponse& response);
  static void logAccess(const String& peer, const HTTPRequest& request,
                        const HTTPResponse& response);
  // The same for an answer that was sent by other means (the CGI runner).
  static void logAccess(const String& peer, const HTTPRequest& request, int code, int64_t bytes);
  static String accessLine(const String& peer, const HTTPRequest& request, int code, int64_t bytes,
                           time_t now);

  // Size of one read from the body file; a large piece keeps big downloads near the speed of the
  // link.
  static constexpr int kFileChunk = 64 * 1024;

 private:
  int code_ = 200;
  String reason_ = "OK";
  String locationLine_;
  String contentLengthLine_;
  String contentTypeLine_ = "Content-Type: application/octet-stream\r\n";
  String body_;
  UniqueFile bodyFile_;
  int64_t bytesSent_ = 0;
  String lastModifiedLine_;
};

// The type by the end of the path, as setFile chooses it.
String contentTypeOf(const String& path);
// "Sun, 06 Nov 1994 08:49:37 GMT"
String httpDate(time_t t);

}  // namespace vz
