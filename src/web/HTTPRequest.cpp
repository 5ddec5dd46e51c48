/*
 * Turns the head of a request into fields in a single forward pass. A head source hands out
 * characters under a size limit and a deadline, the tokenizer groups them into words and line
 * ends, and parse consumes these in strict order: request line, then headers up to the empty line.
 * Since colons and commas are tokens of their own, values that contain them are put together again
 * from pieces. A malformed, overlong or late head ends in an exception.
 */
#include "web/HTTPRequest.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <climits>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/MarkableReader.h"

namespace vz {

namespace {

int64_t nowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The head's tokens: END (source exhausted, also inside a word), EOL (LF, CR or CR LF) and WORD (a
// lone ":" or ",", or up to 1024 characters above the blank that contain neither).
class Tokenizer {
 public:
  enum Kind { END, EOL, WORD };
  static constexpr int kMaxWord = 1024;

  explicit Tokenizer(HeadSource& source) : source_(source) {}

  Kind next() {
    word_.clear();
    for (;;) {
      int c = source_.peek();
      if (c < 0) {
        source_.read();
        return END;
      }
      if (c == '\n') {
        source_.read();
        return EOL;
      }
      if (c == '\r') {
        source_.read();
        // CR LF must count as one line end; taken as two, it would look like the empty line that
        // closes the head.
        if (source_.peek() == '\n') source_.read();
        return EOL;
      }
      if (c > 32) break;
      source_.read();
    }
    int c = source_.read();
    word_ += static_cast<char>(c);
    if (c == ':' || c == ',') return WORD;
    // At the limit the word is returned as it is, and the remaining characters become the next
    // word.
    while (word_.size() < kMaxWord) {
      c = source_.peek();
      // A head cut off inside a word is incomplete: the word does not count.
      if (c < 0) return END;
      if (c <= 32 || c == ':' || c == ',') break;
      word_ += static_cast<char>(source_.read());
    }
    return WORD;
  }

  const std::string& word() const { return word_; }

 private:
  HeadSource& source_;
  std::string word_;
};

bool isRoutedMethod(const String& method) {
  return method.equalsIgnoreCase("GET") || method.equalsIgnoreCase("HEAD") ||
         method.equalsIgnoreCase("POST");
}

bool isLeapYear(int64_t year) { return year % 4 == 0; }

// Seconds since 1970 of a date, with a leap day in every year divisible by 4, clamped to int.
int posixTime(int64_t year, int month, int64_t day, int64_t hour, int64_t minute, int64_t second) {
  static const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int64_t years = year - 1970;
  // Leap years from 1972 up to year - 1.
  int64_t leaps = (year - 1 - 1968) / 4;
  // For 1 March 1972 this gives 2 * 365 + 0 = 730; the loop adds 31 and 29 for January and the
  // leap February, so the result is 790 days. month counts from 0, day from 1.
  int64_t days = years * 365 + leaps;
  for (int m = 0; m < month; m++) days += kMonthDays[m] + (m == 1 && isLeapYear(year) ? 1 : 0);
  days += day - 1;
  int64_t t = days * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<int>(std::clamp<int64_t>(t, INT_MIN, INT_MAX));
}

}  // namespace

ReaderHeadSource::ReaderHeadSource(MarkableReader& reader, HeadLimits limits)
    : reader_(reader), limits_(limits), deadlineMs_(nowMs() + limits.timeoutMs) {}

// Runs before every character, peeked or read. The deadline is fixed when the source is built, so
// a client that sends one byte at a time gains no extra time, and the left < 0 test ends the head
// even when input is already waiting.
void ReaderHeadSource::awaitByte() {
  if (count_ >= limits_.maxBytes) throw Exception("request head too long");
  int64_t left = deadlineMs_ - nowMs();
  if (!reader_.waitForInput(static_cast<int>(std::max<int64_t>(left, 0))) || left < 0) {
    throw Exception(ErrorKind::Timeout, "request head timeout");
  }
}

int ReaderHeadSource::read() {
  awaitByte();
  int c = reader_.read();
  // Only consumed characters count towards maxBytes; a peeked one is counted when it is read, and
  // the end of input not at all.
  if (c >= 0) count_++;
  return c;
}

int ReaderHeadSource::peek() {
  awaitByte();
  reader_.mark(1);
  int c = reader_.read();
  reader_.reset();
  return c;
}

// Adds one language range, such as "en-US;q=0.8", to a list kept in descending quality. Words that
// do not start with two letters, or have a non-letter in the country, are dropped, as is
// everything once the list is full.
void AcceptLanguage::offer(const String& word) {
  if (count_ >= kMaxEntries || word.length() < 2) return;
  const std::string& w = word.str();
  // Yields 0 past the end, so the tests below can look ahead without checking the length.
  auto at = [&](size_t i) -> int { return i < w.size() ? static_cast<unsigned char>(w[i]) : 0; };

  Entry entry;
  char lang[2];
  for (int i = 0; i < 2; i++) {
    int c = at(i);
    if (c <= 96) c += 32;
    if (c < 'a' || c > 'z') return;
    lang[i] = static_cast<char>(c);
  }
  entry.lang = String(lang, 2);

  size_t end = 2;
  // Two blanks stand for "no country"; a word such as "en;q=0.5" keeps them and its quality is
  // looked for at index 2 instead of 5.
  entry.country = "  ";
  if (w.size() > 4 && (w[2] == '-' || w[2] == '_')) {
    char country[2];
    for (int i = 0; i < 2; i++) {
      int c = at(3 + i);
      if (c > 90) c -= 32;
      if (c < 'A' || c > 'Z') return;
      country[i] = static_cast<char>(c);
    }
    entry.country = String(country, 2);
    end = 5;
  }

  // Quality is held in hundredths: "q=0.8" gives 80 and "q=0.85" gives 85; further digits are
  // ignored.
  if (at(end) == ';' && at(end + 1) == 'q' && at(end + 2) == '=') {
    size_t i = end + 3;
    while (at(i) == '0') i++;
    if (at(i) == '.' && isdigit(at(i + 1))) {
      entry.quality = (at(i + 1) - '0') * 10;
      if (isdigit(at(i + 2))) entry.quality += at(i + 2) - '0';
    }
  }

  // Passing over equal qualities keeps the client's order among them: a new 80 offered to 80, 50
  // lands at index 1.
  int pos = 0;
  while (pos < count_ && entries_[pos].quality >= entry.quality) pos++;
  for (int i = count_; i > pos; i--) entries_[i] = std::move(entries_[i - 1]);
  // Logged before the move below, which leaves the strings of entry unspecified.
  Log::instance().debug("AcceptLanguage", "%s%s %d", entry.lang.bytes(), entry.country.bytes(),
                        entry.quality);
  entries_[pos] = std::move(entry);
  count_++;
}

HTTPRequest::HTTPRequest(HeadSource& source) { parse(source); }

HTTPRequest::HTTPRequest(MarkableReader& reader, HeadLimits limits) {
  ReaderHeadSource source(reader, limits);
  parse(source);
}

void HTTPRequest::parse(HeadSource& source) {
  Tokenizer tokens(source);
  using K = Tokenizer::Kind;

  if (tokens.next() != K::WORD) throw Exception("method expected");
  method_ = tokens.word();
  // For any other method the rest of the head stays unread, and path, protocol and headers keep
  // their initial values.
  if (!isRoutedMethod(method_)) return;

  if (tokens.next() != K::WORD) throw Exception("URI expected");
  path_ = tokens.word();
  // A path with colons arrives in pieces: "/a:b" comes as "/a", ":" and "b" and is joined here
  // until a word other than ":" follows, which is the protocol.
  for (;;) {
    if (tokens.next() != K::WORD) throw Exception("protocol expected");
    if (tokens.word() != ":") {
      protocol_ = tokens.word();
      break;
    }
    path_ += ":";
    if (tokens.next() != K::WORD) throw Exception("protocol expected");
    path_ += tokens.word();
  }
  if (tokens.next() != K::EOL) throw Exception("EOL expected");

  for (;;) {
    K kind = tokens.next();
    if (kind == K::EOL) return;
    String name = tokens.word();
    if (tokens.next() != K::WORD || tokens.word() != ":") throw Exception(": expected");

    String value;
    kind = tokens.next();
    bool lineOver = kind != K::WORD;
    if (!lineOver) {
      value = tokens.word();
      if (name.equalsIgnoreCase("Host")) {
        // Only the first token is stored, so "box:8080" gives the host "box" without the port.
        host_ = value;
      } else if (name.equalsIgnoreCase("Accept-Language")) {
        languages_.offer(value);
      } else if (name.equalsIgnoreCase("If-Modified-Since")) {
        // Each read token joins the value; a line end before the seconds leaves the date unset.
        auto nextWord = [&]() -> String {
          K k = tokens.next();
          if (k != K::WORD) {
            // The line end is consumed by now; without this flag the loop over the rest of the
            // line would swallow the next header.
            lineOver = true;
            return String();
          }
          value += " ";
          value += tokens.word();
          return tokens.word();
        };
        String dayText = value;
        // A three-character first token is taken as the weekday: in "Sun, 06 Nov 1994 08:49:37
        // GMT" the comma is skipped and "06" becomes the day. Otherwise the first token is itself
        // the day.
        if (value.length() == 3) {
          nextWord();
          if (!lineOver) dayText = nextWord();
        }
        String fields[5];  // month, year, hour, ":", minutes, ":", seconds (colons skipped)
        static const int kWanted[7] = {0, 1, 2, -1, 3, -1, 4};
        for (int i = 0; i < 7 && !lineOver; i++) {
          String w = nextWord();
          if (kWanted[i] >= 0) fields[kWanted[i]] = w;
        }
        if (!lineOver) {
          static const char* kMonths[11] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov"};
          int day = String::parseInt(dayText.bytes());
          // The table stops at November, so index 11, December, is what remains when no name
          // matches.
          int month = 11;
          for (int m = 0; m < 11; m++) {
            if (fields[0] == kMonths[m]) {
              month = m;
              break;
            }
          }
          int year = String::parseInt(fields[1].bytes());
          int hour = String::parseInt(fields[2].bytes());
          int minute = String::parseInt(fields[3].bytes());
          int second = String::parseInt(fields[4].bytes());
          // Earlier years leave the date unset. The example date above gives 9075 days and 31777
          // seconds, that is 784111777.
          if (year > 1969) ifModifiedSince_ = posixTime(year, month, day, hour, minute, second);
        }
      }
      // The rest of the line; only the first 1000 further tokens are kept.
      bool isLanguages = name.equalsIgnoreCase("Accept-Language");
      int kept = 0;
      while (!lineOver) {
        kind = tokens.next();
        if (kind != K::WORD) break;
        // Tokens beyond the limit are still read, so that the next header starts on its own line,
        // but they no longer grow the value.
        if (kept++ < 1000) {
          value += " ";
          value += tokens.word();
          if (isLanguages && tokens.word() != ",") languages_.offer(tokens.word());
        }
      }
      // These two need the whole joined value, hence their place after the loop; when a header is
      // repeated, the later one replaces the earlier.
      if (name.equalsIgnoreCase("Content-Length")) {
        contentLength_ = String::parseInt(value.bytes());
      } else if (name.equalsIgnoreCase("Content-Type")) {
        contentType_ = value;
      }
    }
    // A source that ends inside the head fails at the next name: END is followed by END, not ":".
    Log::instance().debug("HTTPRequest", "- <%s> <%s>", name.bytes(), value.bytes());
  }
}

}  // namespace vz
