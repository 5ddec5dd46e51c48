// The front door of a connection whose first input arrived: the method word of the first request
// line decides what the connection is. The client protocol in clear ("VynP") is served here; the
// web side (GET, HEAD, POST) and the switch to TLS ("VynPS") belong to the HTTP server, which takes
// this function over.

#include <string>

#include "core/Log.h"
#include "core/MarkableReader.h"
#include "daemon/Vedizodez.h"

namespace vz {

namespace {

// The first line's method word: up to the first blank, carriage return or line feed.
String readMethodWord(MarkableReader& reader) {
  std::string word;
  bool inWord = true;
  for (int c = reader.read(); c >= 0 && c != '\n'; c = reader.read()) {
    if (c == ' ' || c == '\r') inWord = false;
    if (inWord && word.size() < 64) word += static_cast<char>(c);
  }
  return String(word);
}

}  // namespace

void serveFirstInput(Socket& socket) {
  String method = readMethodWord(*socket.getReader());
  if (method.equalsIgnoreCase("VynP")) {
    runClientProtocol(socket);
    return;
  }
  log(6, "HTTPServer::run() end <" + method + ">");
}

}  // namespace vz
