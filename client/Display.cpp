#include "client/Display.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

#include "core/format.h"

namespace vz::client {

namespace {

bool isDigits(const std::string& s, size_t from, size_t to) {
  // An empty range is no number, so a line that starts with a blank does not pass for a numbered
  // reply.
  if (from >= to) return false;
  for (size_t i = from; i < to; i++) {
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

// The figure of a "percentDone" hint, kept within 0 to 100: the server also passes on as percent
// any tool line that begins with a number, such as mkisofs's closing "191 extents written".
double percentDone(const std::string& hint) {
  return std::clamp(std::atof(hint.c_str() + std::strlen("percentDone ")), 0.0, 100.0);
}

std::string bar(double percent, int width) {
  // Rounds to the nearest cell: 37% of 24 is 8.88, which fills 9. The limits below matter because
  // the percentage comes from the server; more than width would write past the string.
  int filled = static_cast<int>(percent * width / 100 + 0.5);
  if (filled < 0) filled = 0;
  if (filled > width) filled = width;
  std::string out(static_cast<size_t>(width) + 2, '-');
  out.front() = '[';
  out.back() = ']';
  std::fill_n(out.begin() + 1, filled, '#');
  return out;
}

// Length in bytes of the UTF-8 sequence at s[i], or 0 when it is not well-formed.
size_t utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // Bytes 0x80 to 0xC1 and above 0xF4 cannot begin a sequence and give 0. ASCII gives 0 too, so
  // jsonString deals with it before calling.
  size_t n = c >= 0xF0 && c <= 0xF4   ? 4
             : c >= 0xE0 && c <= 0xEF ? 3
             : c >= 0xC2 && c <= 0xDF ? 2
                                      : 0;
  // A sequence cut off by the end of the string counts as malformed; this also keeps the loop
  // below within the string.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// Text from the server as the terminal gets it: control bytes (an escape sequence, a carriage
// return that would overwrite the line, a bell) and the UTF-8 forms of the C1 controls become "?",
// so that a server or anyone between it and us cannot move the cursor, retitle the window or
// hide text. A tab stays, and so does every other well-formed UTF-8 character; a line feed (which
// no server line holds) stays for the texts we put together from several of them.
std::string terminalText(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out += (c < 0x20 && c != '\t' && c != '\n') || c == 0x7F ? '?' : static_cast<char>(c);
      i++;
    } else if (size_t n = utf8Length(text, i);
               n > 0 && !(c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += '?';
      i += n > 0 ? n : 1;
    }
  }
  return out;
}

}  // namespace

ServerLine parseServerLine(const std::string& raw) {
  ServerLine line;
  std::string s = raw;
  // "W2 HINT rank 3" gives writer 2, kind "HINT" and text "rank 3". If no digits follow the W, the
  // line is left whole and writer stays 0.
  if (s.size() > 2 && s[0] == 'W') {
    size_t blank = s.find(' ');
    if (blank != std::string::npos && isDigits(s, 1, blank)) {
      line.writer = std::atoi(s.c_str() + 1);
      s = s.substr(blank + 1);
    }
  }
  size_t blank = s.find(' ');
  std::string word = s.substr(0, blank);
  line.text = blank == std::string::npos ? "" : s.substr(blank + 1);
  if (word == "OK" || word == "ERR" || word == "INFO" || word == "HINT" || word == "CDRECORD" ||
      word == "MKISOFS" || word == "Ziruruzuv") {
    line.kind = word;
  } else if (isDigits(word, 0, word.size())) {
    line.kind = "code";
    line.code = std::atoi(word.c_str());
  } else {
    line.kind = "other";
    // An unknown first word belongs to the text, so the line is put back whole, less any writer
    // prefix.
    line.text = s;
  }
  return line;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      i++;
    } else if (c < 0x20 || c == 0x7F) {
      // Line feeds are escaped here as well, which keeps each JSON event on one output line.
      out += format("\\u%04X", c).str();
      i++;
    } else if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
    } else if (size_t n = utf8Length(text, i)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += format("\\u%04X", c).str();
      i++;
    }
  }
  return out + "\"";
}

Display::Display(Mode mode, FILE* out, FILE* err) : mode_(mode), out_(out), err_(err) {}

Display::~Display() { finish(); }

void Display::hint(Writer& w, const std::string& text) {
  int a = 0, b = 0;
  if (startsWith(text, "percentDone ")) {
    w.percent = percentDone(text);
  } else if (std::sscanf(text.c_str(), "Track %*d: %d of %d", &a, &b) == 2) {
    auto now = std::chrono::steady_clock::now();
    if (w.firstMb < 0) {
      w.firstMb = a;
      w.firstTime = now;
    } else {
      double seconds = std::chrono::duration<double>(now - w.firstTime).count();
      if (seconds > 0.5) w.speed = (a - w.firstMb) / seconds;
    }
    w.mbDone = a;
    w.mbTotal = b;
    if (b > 0) w.percent = a * 100.0 / b;
  } else if (startsWith(text, "rank ")) {
    w.state = "waiting for a writer, " + text.substr(5) + " ahead";
  } else if (text == "cdrecord started" || text == "growisofs started") {
    w.state = workName_;
    w.percent = 0;
  } else if (startsWith(text, "capacity ") || startsWith(text, "files ") ||
             startsWith(text, "tracks ") || startsWith(text, "KByte ")) {
    // Figures for the record, not for the live line.
  } else {
    // Everything else names the state the job is in: "writer reserved", "CD detected",
    // "making image", "fixating", "verifying", "blanking TOC", ...
    if (text != w.state) {
      w.percent = -1;
      w.mbDone = w.mbTotal = -1;
      w.firstMb = -1;
      w.speed = 0;
    }
    w.state = text;
  }
}

void Display::serverLine(const ServerLine& line) {
  if (mode_ == Mode::kJson) {
    std::string fields = "\"writer\":" + std::to_string(line.writer);
    if (line.kind == "code") fields += ",\"code\":" + std::to_string(line.code);
    if (line.kind == "HINT" && startsWith(line.text, "percentDone ")) {
      fields += format(",\"percent\":%.1f", percentDone(line.text)).str();
    }
    fields += ",\"text\":" + jsonString(line.text);
    std::string name = line.kind == "OK"     ? "done"
                       : line.kind == "ERR"  ? "error"
                       : line.kind == "code" ? "reply"
                       : line.kind == "INFO" ? "info"
                       : line.kind == "HINT" ? "hint"
                                             : "output";
    if (name == "output") fields += ",\"tool\":" + jsonString(line.kind);
    event(name, fields);
    return;
  }
  if (line.kind == "HINT") {
    Writer& w = writers_[line.writer];
    hint(w, line.text);
    if (mode_ == Mode::kPlain) {
      plainState(line.writer, w);
    } else {
      table_.clear();
      redraw();
    }
  } else if (line.kind == "code" && line.code == 199) {
    // "<number> <ident> <state>": the writers' table while this job waits.
    int number = std::atoi(line.text.c_str());
    if (mode_ == Mode::kTerminal) {
      table_[number] = "  writer " + line.text;
      redraw();
    } else if (lastPlain_[-number] != line.text) {
      lastPlain_[-number] = line.text;
      std::fprintf(out_, "writer %s\n", terminalText(line.text).c_str());
      std::fflush(out_);
    }
  } else if (line.kind == "INFO" || (line.kind == "code" && line.code == 101)) {
    printAbove(out_, (line.writer ? format("W%d ", line.writer).str() : std::string()) + line.text);
  } else if (line.kind == "code" && line.code >= 901 && line.code <= 905) {
    printAbove(err_, "medium: " + line.text);
  }
}

std::string Display::render(int index, const Writer& w) const {
  std::string head = index ? format("W%d ", index).str() : std::string();
  std::string text = head + w.state;
  // Megabytes and speed appear only along with a percentage, as in "W1 writing
  // [############------------]  50.0% 300 of 600 MB 5.3 MB/s".
  if (w.percent >= 0) {
    text += ' ';
    text += bar(w.percent, 24);
    text += format(" %5.1f%%", w.percent).str();
    if (w.mbTotal > 0) text += format(" %d of %d MB", w.mbDone, w.mbTotal).str();
    if (w.speed > 0) text += format(" %.1f MB/s", w.speed).str();
  }
  return text;
}

void Display::plainState(int index, const Writer& w) {
  // One line per change of state, and per tenth of the way while the percentage grows.
  std::string key =
      w.state +
      (w.percent >= 0 ? format(" %d", static_cast<int>(w.percent) / 10).str() : std::string());
  if (lastPlain_[index] == key) return;
  lastPlain_[index] = key;
  std::fprintf(out_, "%s\n", terminalText(render(index, w)).c_str());
  std::fflush(out_);
}

void Display::redraw() {
  if (mode_ != Mode::kTerminal || finished_) return;
  std::vector<std::string> lines;
  if (!uploadLine_.empty()) lines.push_back(uploadLine_);
  for (const auto& [index, w] : writers_) lines.push_back(render(index, w));
  for (const auto& [number, text] : table_) lines.push_back(text);
  // Up to the start of the block, then every line anew.
  if (drawn_ > 0) std::fprintf(err_, "\r\033[%dA", drawn_);
  for (const std::string& l : lines) {
    std::fprintf(err_, "\r\033[K%s\n", terminalText(l).c_str());
  }
  if (static_cast<int>(lines.size()) < drawn_) std::fputs("\r\033[J", err_);
  drawn_ = static_cast<int>(lines.size());
  std::fflush(err_);
  lastDraw_ = std::chrono::steady_clock::now();
}

void Display::printAbove(FILE* stream, const std::string& text) {
  if (mode_ == Mode::kTerminal && drawn_ > 0) {
    std::fprintf(err_, "\r\033[%dA\033[J", drawn_);
    drawn_ = 0;
    std::fflush(err_);
  }
  std::fprintf(stream, "%s\n", terminalText(text).c_str());
  std::fflush(stream);
  redraw();
}

void Display::notice(const std::string& text) {
  if (mode_ == Mode::kJson) {
    event("notice", "\"text\":" + jsonString(text));
    return;
  }
  printAbove(err_, "pelmora: " + text);
}

void Display::error(const std::string& text) {
  if (mode_ == Mode::kJson) event("failure", "\"text\":" + jsonString(text));
  // The live lines stay as they were last drawn, with the error below them.
  finish();
  printAbove(err_, "pelmora: " + text);
}

void Display::upload(long filesDone, long filesTotal, long long bytesDone, long long bytesTotal,
                     const std::string& current) {
  double mb = bytesDone / 1048576.0, totalMb = bytesTotal / 1048576.0;
  // An upload of no bytes counts as complete, which avoids dividing by zero.
  double percent = bytesTotal > 0 ? bytesDone * 100.0 / bytesTotal : 100.0;
  if (mode_ == Mode::kJson) {
    event("upload", format("\"files\":%ld,\"filesTotal\":%ld,\"bytes\":%lld,\"bytesTotal\":%lld,",
                           filesDone, filesTotal, bytesDone, bytesTotal)
                            .str() +
                        "\"file\":" + jsonString(current));
    return;
  }
  std::string line = format("uploading %s %5.1f%% %.1f of %.1f MB, %ld of %ld files",
                            bar(percent, 24).c_str(), percent, mb, totalMb, filesDone, filesTotal)
                         .str();
  if (mode_ == Mode::kPlain) {
    int tenth = static_cast<int>(percent / 10);
    std::string key = format("upload %d", tenth).str();
    // One line per tenth of the way; a call with all files done prints even if its tenth was
    // already shown.
    if (lastPlain_[-1000] == key && filesDone != filesTotal) return;
    lastPlain_[-1000] = key;
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
    return;
  }
  uploadLine_ = line;
  auto now = std::chrono::steady_clock::now();
  // Limits progress to about ten redraws a second. A skipped line stays in uploadLine_ for the
  // next redraw, and the finished state is drawn without waiting.
  if (filesDone == filesTotal || now - lastDraw_ > std::chrono::milliseconds(100)) redraw();
}

void Display::event(const std::string& name, const std::string& fields) {
  if (mode_ != Mode::kJson) return;
  // fields goes in unescaped, so text in it must have been through jsonString.
  std::fprintf(out_, "{\"event\":%s%s%s}\n", jsonString(name).c_str(), fields.empty() ? "" : ",",
               fields.c_str());
  std::fflush(out_);
}

void Display::result(const std::string& text) { printAbove(out_, text); }

void Display::finish() {
  if (mode_ == Mode::kTerminal) {
    // Forgetting the drawn lines leaves them on the screen for good. finished_ is never reset, so
    // no live block follows; calling this again, as the destructor does after error, changes
    // nothing.
    drawn_ = 0;
    finished_ = true;
    std::fflush(err_);
  }
}

}  // namespace vz::client
