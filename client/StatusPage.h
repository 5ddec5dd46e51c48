// The writers of a server as its status page shows them. The greeting names none, and the writer
// lines of the command protocol come only while a job waits for a writer, so "info" reads the
// status page, which the daemon serves on its command port to any browser: a plain GET that
// changes nothing on the server.
#pragma once

#include <string>
#include <vector>

namespace vz::client {

struct WriterRow {
  std::string number, ident, media, state, progress;
};

// The rows of the writers table of a status page: the table whose heading has five columns (number,
// writer, media, state, progress). Cells lose their markup; entities are decoded. No such table:
// an empty list.
std::vector<WriterRow> parseWritersTable(const std::string& page);

// Fetches "/status.html" from host:port in clear and returns the body; throws ConnectionError
// when the server cannot be reached or does not answer 200 within timeoutMs.
std::string fetchStatusPage(const std::string& host, int port, int timeoutMs = 10000);

}  // namespace vz::client
