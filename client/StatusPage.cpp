/*
 * Fetches a server's status page with a plain HTTP request and cuts the writers table out of its
 * HTML. Fetching returns the body as text, and parsing works on any such text; the two share no
 * state. The parser only searches for tags: it takes tables, then rows, then cells out of ever
 * smaller pieces of text, and turns each cell into plain text at the end.
 */
#include "client/StatusPage.h"

#include <poll.h>

#include <chrono>

#include "client/Connection.h"
#include "client/SystemError.h"
#include "core/Exception.h"
#include "core/Socket.h"

namespace vz::client {

namespace {

// A status page is a few kilobytes; anything far larger is not one.
constexpr size_t kMaxPage = 4 << 20;

std::string lower(std::string s) {
  // The cast keeps bytes above 127 from reaching tolower as negative numbers, for which its
  // behaviour is undefined. The length stays the same, and elements depends on that: it finds
  // positions in the lowered copy and cuts the original with them.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string decodeEntities(const std::string& text) {
  static const struct {
    const char* entity;
    const char* text;
  } kEntities[] = {{"&nbsp;", " "}, {"&amp;", "&"},   {"&lt;", "<"},
                   {"&gt;", ">"},   {"&quot;", "\""}, {"&#39;", "'"}};
  std::string out;
  // The output is not scanned again, so "&amp;lt;" becomes "&lt;" and not "<". An entity missing
  // from the table is copied unchanged.
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    if (text[i] == '&') {
      for (const auto& e : kEntities) {
        std::string_view name(e.entity);
        if (text.compare(i, name.size(), name) == 0) {
          out += e.text;
          i += name.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

// The text of a cell: markup dropped, entities decoded, blanks at both ends and runs of blanks
// squeezed.
std::string cellText(const std::string& html) {
  std::string plain;
  bool inTag = false;
  for (char c : html) {
    if (c == '<') {
      inTag = true;
    } else if (c == '>') {
      inTag = false;
    } else if (!inTag) {
      plain += c;
    }
  }
  // Tags are dropped before entities are decoded; the other way round, a "&lt;" in a cell would
  // turn into "<" and swallow the text behind it.
  std::string decoded = decodeEntities(plain), out;
  for (char c : decoded) {
    bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r';
    if (blank) {
      // A blank is added only after something that is not a blank, which drops leading blanks and
      // shortens runs to one. A "&nbsp;" is a plain blank by now and is treated alike.
      if (!out.empty() && out.back() != ' ') out += ' ';
    } else if (static_cast<unsigned char>(c) >= 32) {
      out += c;
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The contents of the elements <tag ...>...</tag> directly inside text, in order (lower-cased
// search; elements of that name are not nested in a status page).
std::vector<std::string> elements(const std::string& text, const std::string& tag) {
  std::vector<std::string> out;
  std::string low = lower(text);
  std::string open = "<" + tag, close = "</" + tag + ">";
  for (size_t at = 0;;) {
    size_t start = low.find(open, at);
    if (start == std::string::npos) break;
    char after = start + open.size() < low.size() ? low[start + open.size()] : '\0';
    // The tag name must end here, or a search for "th" would also find "<thead>".
    if (after != '>' && after != ' ' && after != '\t' && after != '\n') {
      at = start + open.size();
      continue;
    }
    size_t bodyStart = low.find('>', start);
    if (bodyStart == std::string::npos) break;
    size_t end = low.find(close, bodyStart);
    // An element that is never closed runs to the end of the text.
    if (end == std::string::npos) end = low.size();
    out.push_back(text.substr(bodyStart + 1, end - bodyStart - 1));
    at = end;
  }
  return out;
}

}  // namespace

std::vector<WriterRow> parseWritersTable(const std::string& page) {
  for (const std::string& table : elements(page, "table")) {
    std::vector<std::string> rows = elements(table, "tr");
    // The first table whose first row has five heading cells is taken, and its rows are returned
    // even when there are none. Later tables are then not looked at.
    if (rows.empty() || elements(rows[0], "th").size() != 5) continue;
    std::vector<WriterRow> out;
    for (size_t i = 1; i < rows.size(); i++) {
      std::vector<std::string> cells = elements(rows[i], "td");
      // A row with another number of cells, such as one cell spanning the table, is passed over
      // without ending the list.
      if (cells.size() != 5) continue;
      out.push_back({cellText(cells[0]), cellText(cells[1]), cellText(cells[2]), cellText(cells[3]),
                     cellText(cells[4])});
    }
    return out;
  }
  return {};
}

std::string fetchStatusPage(const std::string& host, int port, int timeoutMs) {
  std::string where = host + ":" + std::to_string(port);
  std::unique_ptr<Socket> socket;
  try {
    Socket::Closing closing;
    closing.chunkTimeout = std::chrono::milliseconds(0);
    closing.totalLimit = std::chrono::milliseconds(0);
    socket = std::make_unique<Socket>(String(host), port, closing);
  } catch (const Exception&) {
    throw ConnectionError{"cannot connect to " + where + ": " + systemError()};
  }
  // With HTTP/1.0 the server closes the connection after its answer, and the loop below takes that
  // as the end of the page; no length header is read.
  std::string request = "GET /status.html HTTP/1.0\r\nHost: " + where + "\r\n\r\n";
  if (socket->write(request) != static_cast<int>(request.size())) {
    throw ConnectionError{"cannot ask " + where + " for its status page"};
  }
  InputStream* in = socket->getInputStream();
  std::string answer;
  // One deadline covers the whole answer. The time left is worked out anew before each read, so a
  // server that sends a few bytes now and then cannot stretch the wait. Connecting and sending the
  // request are not counted.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  unsigned char buffer[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0 || (in->available() == 0 && !in->waitForInput(static_cast<int>(left)))) {
      throw ConnectionError{"the status page of " + where + " did not come"};
    }
    int n = in->read(buffer, sizeof buffer);
    if (n <= 0) break;
    answer.append(reinterpret_cast<char*>(buffer), static_cast<size_t>(n));
    if (answer.size() > kMaxPage)
      throw ConnectionError{"the status page of " + where + " is too large"};
  }
  size_t lineEnd = answer.find('\n');
  std::string status = answer.substr(0, lineEnd);
  if (status.find(" 200") == std::string::npos) {
    while (!status.empty() && (status.back() == '\r')) status.pop_back();
    throw ConnectionError{"the status page of " + where + " was not served: " + status};
  }
  size_t body = answer.find("\r\n\r\n");
  // The length of the separator found: 4 for CR LF CR LF, 2 for two bare line feeds. An answer
  // with neither gives an empty body, in which no writers are found.
  size_t skip = 4;
  if (body == std::string::npos) {
    body = answer.find("\n\n");
    skip = 2;
  }
  return body == std::string::npos ? std::string() : answer.substr(body + skip);
}

}  // namespace vz::client
