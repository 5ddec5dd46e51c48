/*
 * Builds command exchanges on a Connection's lines: readReply collects them up to the final one,
 * and request, finalLine and expectOk rely on it. Each reply must be read to its end before the
 * next command is sent, or its leftover lines would be taken for the next answer.
 */
#include "client/Protocol.h"

#include "client/Connection.h"

namespace vz::client {

std::vector<std::string> readReply(Connection& connection, std::string* okText) {
  std::vector<std::string> lines;
  for (;;) {
    std::string line = connection.readLine();
    if (!Connection::isFinal(line)) {
      lines.push_back(line);
      continue;
    }
    // "ERR no disc" gives "no disc"; a bare "ERR" gives an empty text, and the size test keeps
    // substr from starting past the end.
    if (line.rfind("ERR", 0) == 0) throw ServerError{line.size() > 4 ? line.substr(4) : ""};
    if (okText) *okText = line.size() > 3 ? line.substr(3) : "";
    return lines;
  }
}

std::string finalLine(Connection& connection) {
  std::string text;
  readReply(connection, &text);
  return text;
}

std::vector<std::string> request(Connection& connection, const std::string& line) {
  connection.sendLine(line);
  return readReply(connection);
}

std::string expectOk(Connection& connection, const std::string& line) {
  connection.sendLine(line);
  return finalLine(connection);
}

std::vector<std::string> hintTexts(const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& l : lines) {
    if (l.rfind("HINT ", 0) == 0) out.push_back(l.substr(5));
  }
  return out;
}

}  // namespace vz::client
