// Short exchanges with the daemon: a command line out, its reply lines back up to the one final
// line. An "ERR" final line becomes ServerError with the server's text.
#pragma once

#include <string>
#include <vector>

namespace vz::client {

class Connection;

// The server answered a command with "ERR": exit status 1, the text on standard error.
struct ServerError {
  std::string message;
};

// Reads lines up to the final one. Returns the lines before it; throws ServerError for "ERR".
// The final line's text (after "OK ") goes to okText when given.
std::vector<std::string> readReply(Connection& connection, std::string* okText = nullptr);
// Reads the reply of a command already sent and returns the text of its "OK" line.
std::string finalLine(Connection& connection);
// Sends line and returns the lines of its reply before the final one.
std::vector<std::string> request(Connection& connection, const std::string& line);
// Sends line and returns the text of its "OK" line.
std::string expectOk(Connection& connection, const std::string& line);

// The text of "HINT <text>" lines.
std::vector<std::string> hintTexts(const std::vector<std::string>& lines);

}  // namespace vz::client
