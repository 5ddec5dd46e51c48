/*
 * Implements the counted StringBuffer and the String value type on top of it, then the formatting,
 * directory and escaping helpers that return or use them. Access by index and slicing go through
 * StringBuffer, which throws when out of range, while its erase, insert and indexOf adjust or
 * ignore such positions. The case, trim and replace conversions work on a copy and return a new
 * String, whereas += and replaceFirst change the object itself. The instance counters and the
 * report threshold are atomics shared by the whole process.
 */
#include "core/String.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "core/Exception.h"
#include "core/format.h"

namespace vz {

std::atomic<int64_t> StringBuffer::created_{0};
std::atomic<int64_t> StringBuffer::existing_{0};

namespace {

// Null until setReporter runs. Crossings before that still raise the threshold, so they are not
// reported later.
std::atomic<void (*)(const char*)> reporter{nullptr};
std::atomic<int64_t> reportThreshold{100};

// Starting from a String makes every + append text; adding an int to a plain char pointer would
// move the pointer instead.
String boundsMessage(const char* origin, int index, int len) {
  return String::seed + origin + " index = " + index + ", len = " + len;
}

}  // namespace

void StringBuffer::setReporter(void (*r)(const char*)) { reporter.store(r); }

void StringBuffer::counted() {
  created_.fetch_add(1, std::memory_order_relaxed);
  int64_t now = existing_.fetch_add(1, std::memory_order_relaxed) + 1;
  int64_t threshold = reportThreshold.load(std::memory_order_relaxed);
  // Of several threads passing the same threshold, the exchange lets one report. With 100 set, the
  // 101st live buffer reports and raises it to 200, so the next report comes at 201. Raising it
  // before the call also keeps buffers made inside the reporter from reporting the same step
  // again.
  if (now > threshold && reportThreshold.compare_exchange_strong(threshold, threshold + 100)) {
    if (auto r = reporter.load()) {
      // A plain array, because building the line as a String would create another StringBuffer and
      // re-enter counted().
      char line[128];
      snprintf(line, sizeof line, "StringBuffer: no = %lld existing = %lld",
               static_cast<long long>(created()), static_cast<long long>(now));
      r(line);
    }
  }
}

StringBuffer::StringBuffer() { counted(); }
StringBuffer::StringBuffer(std::string text) : text_(std::move(text)) { counted(); }
StringBuffer::StringBuffer(const StringBuffer& other) : text_(other.text_) { counted(); }
// A move counts as a new instance too: the emptied source still exists and is subtracted by its
// own destructor.
StringBuffer::StringBuffer(StringBuffer&& other) noexcept : text_(std::move(other.text_)) {
  counted();
}
StringBuffer::~StringBuffer() { existing_.fetch_sub(1, std::memory_order_relaxed); }

int StringBuffer::charAt(int index) const {
  if (index < 0 || index >= length()) {
    throw Exception(boundsMessage("StringBuffer::charAt:", index, length()));
  }
  // The cast fixes the sign on platforms where plain char is unsigned: byte 0xE4 gives -28
  // everywhere.
  return static_cast<signed char>(text_[index]);
}

void StringBuffer::setCharAt(int index, char c) {
  if (index < 0 || index >= length()) {
    throw Exception(boundsMessage("StringBuffer::setCharAt:", index, length()));
  }
  text_[index] = c;
}

StringBuffer StringBuffer::substring(int begin, int end) const {
  // begin equal to end is allowed, even at the length, and gives an empty buffer. The last two
  // tests together also keep begin within the length.
  if (begin < 0 || begin > end || end > length()) {
    throw Exception(String::seed + "StringBuffer::substring:" + " beginIndex = " + begin +
                    ", endIndex = " + end + ", len = " + length());
  }
  return StringBuffer(text_.substr(begin, end - begin));
}

void StringBuffer::erase(int start, int end) {
  // A start outside the text or an empty range leaves the buffer unchanged. On "abcdef", erase(2,
  // 4) leaves "abef" and erase(2, 99) leaves "ab".
  if (start < 0 || start >= length() || end <= start) return;
  if (end >= length()) {
    text_.resize(start);
  } else {
    text_.erase(start, end - start);
  }
}

void StringBuffer::insert(int position, std::string_view bytes) {
  // A negative position inserts at the front and one past the end appends.
  position = std::clamp(position, 0, length());
  text_.insert(static_cast<size_t>(position), bytes);
}

int StringBuffer::indexOf(std::string_view text, int start) const {
  if (start < 0) start = 0;
  // A start equal to the length is still searched, since an empty text is found there.
  if (start > length()) return -1;
  size_t at = text_.find(text, static_cast<size_t>(start));
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

int StringBuffer::lastIndexOf(std::string_view text) const {
  size_t at = text_.rfind(text);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// Never destroyed: messages are still built on it after main returns, while the static destructors
// run.
const String& String::seed = *new String;

String::String(const char* bytes) : buffer_(std::string(bytes ? bytes : "<null>")) {}
// The length decides, not a terminator, so zero bytes inside the range are kept. A null pointer
// gives "<null>" whatever the length.
String::String(const char* bytes, size_t length)
    : buffer_(bytes ? std::string(bytes, length) : std::string("<null>")) {}
String::String(std::string text) : buffer_(std::move(text)) {}
String::String(std::string_view text) : buffer_(std::string(text)) {}
String::String(const StringBuffer& buffer) : buffer_(buffer) {}

String& String::operator+=(const char* bytes) {
  buffer_.append(bytes ? bytes : "<null>");
  return *this;
}
String& String::operator+=(const String& other) {
  buffer_.append(other.view());
  return *this;
}
String& String::operator+=(std::string_view bytes) {
  buffer_.append(bytes);
  return *this;
}
// A char appends the character itself, while the integer overloads append decimal digits: 'A' adds
// "A", but 65 adds "65".
String& String::operator+=(char c) {
  buffer_.append(std::string_view(&c, 1));
  return *this;
}
String& String::operator+=(int value) { return *this += static_cast<long long>(value); }
String& String::operator+=(long value) { return *this += static_cast<long long>(value); }
String& String::operator+=(long long value) {
  buffer_.append(std::to_string(value));
  return *this;
}
String& String::operator+=(unsigned value) {
  return *this += static_cast<unsigned long long>(value);
}
String& String::operator+=(unsigned long value) {
  return *this += static_cast<unsigned long long>(value);
}
String& String::operator+=(unsigned long long value) {
  buffer_.append(std::to_string(value));
  return *this;
}

// The result is text minus this string, so it is positive when text sorts after it: "abc" compared
// to "abd" gives 1. The end of either side counts as 0, which makes a prefix sort first.
int String::compareTo(const char* text) const {
  const unsigned char* a = reinterpret_cast<const unsigned char*>(text ? text : "<null>");
  const std::string& b = str();
  size_t i = 0;
  for (;; ++i) {
    int ca = a[i] ? std::tolower(a[i]) : 0;
    int cb = i < b.size() ? std::tolower(static_cast<unsigned char>(b[i])) : 0;
    if (ca != cb || ca == 0) return ca - cb;
  }
}

bool String::equalsIgnoreCase(std::string_view text) const {
  // Equal sizes are what make indexing both texts with the same i valid below.
  if (text.size() != str().size()) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (std::toupper(static_cast<unsigned char>(text[i])) !=
        std::toupper(static_cast<unsigned char>(str()[i]))) {
      return false;
    }
  }
  return true;
}

String String::substring(int begin) const { return substring(begin, length()); }

String String::substring(int begin, int end) const { return String(buffer_.substring(begin, end)); }

String String::toUpperCase() const {
  std::string s = str();
  // The cast to unsigned char is required: toupper is undefined for the negative values that bytes
  // from 0x80 up can have as plain char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return String(std::move(s));
}

String String::toLowerCase() const {
  std::string s = str();
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return String(std::move(s));
}

String String::replace(char oldChar, char newChar) const {
  std::string s = str();
  std::replace(s.begin(), s.end(), oldChar, newChar);
  return String(std::move(s));
}

void String::replaceFirst(std::string_view text, const String& replacement) {
  size_t at = str().find(text);
  // The search is not repeated, so a replacement that contains text is not expanded again. An
  // empty text matches at 0 and puts the replacement in front.
  if (at != std::string::npos) buffer_.str().replace(at, text.size(), replacement.str());
}

String String::trim() const {
  const std::string& s = str();
  size_t b = s.find_first_not_of(" \t\r\n");
  // A text of nothing but whitespace has no first kept character and becomes empty. Otherwise "  a
  // b\r\n" gives b = 2 and e = 4, hence the three characters "a b".
  if (b == std::string::npos) return String();
  size_t e = s.find_last_not_of(" \t\r\n");
  return String(s.substr(b, e - b + 1));
}

bool String::parseBoolean(const char* text) {
  // Null is read as empty, which matches none of the words and so ends in the exception.
  std::string_view v(text ? text : "");
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  String word(v);
  if (word.equalsIgnoreCase("1") || word.equalsIgnoreCase("on") || word.equalsIgnoreCase("true")) {
    return true;
  }
  if (word.equalsIgnoreCase("0") || word.equalsIgnoreCase("off") ||
      word.equalsIgnoreCase("false")) {
    return false;
  }
  throw Exception("invalid boolean");
}

int String::parseInt(const char* text) {
  const char* p = text ? text : "";
  while (*p == ' ') ++p;
  bool negative = false;
  if (*p == '-') {
    negative = true;
    ++p;
  }
  long long value = 0;
  for (;; ++p) {
    // Reaching the end accepts what was read so far, so null, an empty text and a lone "-" give 0.
    if (*p == 0) break;
    if (*p >= '0' && *p <= '9') {
      // Saturate instead of overflowing; a value that does not fit an int is clamped.
      value = std::min<long long>(value * 10 + (*p - '0'), 1LL << 31);
      continue;
    }
    // Reading p[1] stays inside the text, because p[0] is not the terminator here.
    if ((p[0] == 'o' || p[0] == 'O') && (p[1] == 'n' || p[1] == 'N')) return 1;
    if ((p[0] == 'o' || p[0] == 'O') && (p[1] == 'f' || p[1] == 'F')) return 0;
    throw Exception(String::seed + "invalid integer <" + (text ? text : "") + ">");
  }
  if (negative) value = -value;
  // The cap is one above INT32_MAX, so both ends are reachable: "3000000000" stops at 2147483648
  // and returns 2147483647, and with a "-" it returns -2147483648.
  return static_cast<int>(std::clamp<long long>(value, INT32_MIN, INT32_MAX));
}

void makeParentDirs(const char* path) {
  if (!path) return;
  std::string p(path, strnlen(path, 1023));
  // Starting at 1 skips the root slash. "/a/b/c.log" makes "/a" and then "/a/b", parents first,
  // because mkdir cannot create a missing parent.
  for (size_t i = 1; i < p.size(); ++i) {
    if (p[i] == '/') mkdir(p.substr(0, i).c_str(), 0700);
  }
}

String format(const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  String s = vformat(fmt, args);
  va_end(args);
  return s;
}

String vformat(const char* fmt, va_list args) {
  char small[256];
  va_list copy;
  // The first vsnprintf uses up the list it is given, so it gets a copy and args stays usable for
  // the second pass.
  va_copy(copy, args);
  int n = vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return String();
  // n leaves out the terminator: 255 characters still fit the array, while 256 need the larger
  // buffer, sized n + 1 and cut back afterwards.
  if (static_cast<size_t>(n) < sizeof small) return String(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  vsnprintf(big.data(), big.size(), fmt, args);
  big.resize(static_cast<size_t>(n));
  return String(std::move(big));
}

String htmlEscape(std::string_view text, bool escapeAt) {
  std::string out;
  out.reserve(text.size());
  // One pass over the source, so the "&" of an inserted reference is not escaped a second time.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '@':
        if (escapeAt) {
          out += "&#64;";
          break;
        }
        [[fallthrough]];
      default:
        out += c;
    }
  }
  return String(std::move(out));
}

}  // namespace vz
