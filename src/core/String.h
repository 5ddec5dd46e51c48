// The project's text type. `String` is a value type over std::string that keeps the observable
// behaviour the rest of the daemon relies on: exact bounds messages of charAt/substring, the
// case-insensitive compareTo used for command words and configuration names, "<null>" for a null
// byte string, and the boolean and integer parsers of configuration values with their error texts.
// Bytes 0x80 to 0xFF are ordinary characters; charAt returns them sign-extended.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vz {

// A growable character buffer. Instances are counted process-wide because the status pages and the
// log report the counts; every String owns exactly one buffer.
class StringBuffer {
 public:
  StringBuffer();
  explicit StringBuffer(std::string text);
  StringBuffer(const StringBuffer& other);
  StringBuffer(StringBuffer&& other) noexcept;
  StringBuffer& operator=(const StringBuffer& other) = default;
  StringBuffer& operator=(StringBuffer&& other) noexcept = default;
  ~StringBuffer();

  int length() const { return static_cast<int>(text_.size()); }
  // Throws Exception "StringBuffer::charAt: index = i, len = n" unless 0 <= i < length.
  int charAt(int index) const;
  void setCharAt(int index, char c);
  // Throws unless 0 <= begin <= end <= length.
  StringBuffer substring(int begin, int end) const;
  // Removes characters start to end-1; an end beyond the length cuts the buffer at start.
  void erase(int start, int end);
  void insert(int position, std::string_view bytes);
  void append(std::string_view bytes) { text_.append(bytes); }
  int indexOf(std::string_view text, int start = 0) const;
  int lastIndexOf(std::string_view text) const;

  const std::string& str() const { return text_; }
  std::string& str() { return text_; }

  static int64_t created() { return created_.load(std::memory_order_relaxed); }
  static int64_t existing() { return existing_.load(std::memory_order_relaxed); }
  // Called with the report line once the existing count passes the next threshold (first 100,
  // then every further 100). Registered by main once the log is open; nothing is reported before.
  static void setReporter(void (*reporter)(const char* line));

 private:
  static void counted();

  std::string text_;
  static std::atomic<int64_t> created_;
  static std::atomic<int64_t> existing_;
};

class String {
 public:
  String() = default;
  String(const char* bytes);  // NOLINT: implicit on purpose, texts flow in as literals
  String(const char* bytes, size_t length);
  String(std::string text);       // NOLINT
  String(std::string_view text);  // NOLINT
  explicit String(const StringBuffer& buffer);

  // The process-wide empty string messages are built on. Adding to it gives a new value.
  static const String& seed;

  int length() const { return buffer_.length(); }
  bool isEmpty() const { return buffer_.length() == 0; }
  int charAt(int index) const { return buffer_.charAt(index); }
  const char* bytes() const { return buffer_.str().c_str(); }
  const std::string& str() const { return buffer_.str(); }
  std::string_view view() const { return buffer_.str(); }

  String& operator+=(const char* bytes);
  String& operator+=(const String& other);
  String& operator+=(std::string_view bytes);
  String& operator+=(const std::string& bytes) { return *this += std::string_view(bytes); }
  String& operator+=(char c);
  String& operator+=(int value);
  String& operator+=(long value);
  String& operator+=(long long value);
  String& operator+=(unsigned value);
  String& operator+=(unsigned long value);
  String& operator+=(unsigned long long value);

  // Case-insensitive comparison with a byte string, letter by letter after lower-casing both.
  int compareTo(const char* text) const;
  bool equals(std::string_view text) const { return view() == text; }
  bool equalsIgnoreCase(std::string_view text) const;
  bool startsWith(std::string_view text) const { return view().starts_with(text); }
  bool endsWith(std::string_view text) const { return view().ends_with(text); }
  int indexOf(std::string_view text, int start = 0) const { return buffer_.indexOf(text, start); }
  int indexOf(char c, int start = 0) const {
    return buffer_.indexOf(std::string_view(&c, 1), start);
  }
  int lastIndexOf(std::string_view text) const { return buffer_.lastIndexOf(text); }

  // Bounds are checked as StringBuffer::substring does.
  String substring(int begin) const;
  String substring(int begin, int end) const;
  String toUpperCase() const;
  String toLowerCase() const;
  String replace(char oldChar, char newChar) const;
  // In place: the first occurrence of text is replaced; nothing changes when it does not occur.
  void replaceFirst(std::string_view text, const String& replacement);
  String trim() const;

  bool operator==(const String& other) const { return str() == other.str(); }
  bool operator==(const char* other) const { return other && str() == other; }
  auto operator<=>(const String& other) const { return str() <=> other.str(); }

  // Configuration value parsers. parseBoolean accepts "1", "on", "true" / "0", "off", "false"
  // (any case, blanks and tabs around); otherwise throws "invalid boolean".
  static bool parseBoolean(const char* text);
  // Leading blanks, an optional "-", decimal digits; "" gives 0; "on" gives 1 and "of..." gives 0
  // where they start; anything else throws "invalid integer <text>".
  static int parseInt(const char* text);

 private:
  StringBuffer buffer_;
};

template <typename T>
inline String operator+(String lhs, const T& rhs) {
  lhs += rhs;
  return lhs;
}
inline String operator+(const char* lhs, const String& rhs) {
  String s(lhs);
  s += rhs;
  return s;
}

// Creates, with mode 700, every directory named by a prefix of path that ends just before a "/";
// the last component is not created; errors are ignored.
void makeParentDirs(const char* path);

// text as page content: "&", "<", ">", '"' and "'" become character references, and with
// escapeAt "@" too, so that a name or value a peer or a tool supplied can neither add markup nor be
// taken for an "@name@" variable of the page server.
String htmlEscape(std::string_view text, bool escapeAt = false);

}  // namespace vz

template <>
struct std::hash<vz::String> {
  size_t operator()(const vz::String& s) const noexcept {
    return std::hash<std::string>()(s.str());
  }
};
