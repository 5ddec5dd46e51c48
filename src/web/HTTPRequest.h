// The first request of a web connection: request line, the few headers the daemon looks at, the
// browser's language preferences and the If-Modified-Since date. Parsing reads the head token by
// token from a byte source and leaves any request body unread in it. A malformed head throws
// Exception with the parser's message; the head is bounded in size and in time, so a flood or a
// stalled peer ends that one request.
#pragma once

#include <array>
#include <cstdint>
#include <ctime>

#include "core/String.h"

namespace vz {

class MarkableReader;

// The bytes of one request head. read() gives 0..255 or -1 at the end; peek() the same without
// consuming the byte.
class HeadSource {
 public:
  virtual ~HeadSource() = default;
  virtual int read() = 0;
  virtual int peek() = 0;
};

// A head held in memory (tests, the fuzz target).
class TextHeadSource : public HeadSource {
 public:
  explicit TextHeadSource(std::string_view text) : text_(text) {}
  int read() override {
    return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_++]) : -1;
  }
  int peek() override { return pos_ < text_.size() ? static_cast<unsigned char>(text_[pos_]) : -1; }
  size_t consumed() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Limits of one request head: at most maxBytes bytes, all of them within timeoutMs.
struct HeadLimits {
  int maxBytes = 64 * 1024;
  int timeoutMs = 60 * 1000;
};

// The connection's reader as a head source; throws "request head too long" beyond the byte bound
// and "request head timeout" when the head is not complete in time.
class ReaderHeadSource : public HeadSource {
 public:
  ReaderHeadSource(MarkableReader& reader, HeadLimits limits = HeadLimits());
  int read() override;
  int peek() override;

 private:
  void awaitByte();

  MarkableReader& reader_;
  HeadLimits limits_;
  int64_t deadlineMs_;
  int count_ = 0;
};

// The browser's languages, best first (at most 20).
class AcceptLanguage {
 public:
  struct Entry {
    String lang;     // two lower-case letters
    String country;  // two upper-case letters, or two blanks
    int quality = 100;
    bool hasCountry() const { return country != "  "; }
  };
  static constexpr int kMaxEntries = 20;

  // Parses one list word such as "de", "en-US" or "fr;q=0.5" and inserts it by quality.
  void offer(const String& word);
  int count() const { return count_; }
  const Entry& operator[](int i) const { return entries_[i]; }

 private:
  std::array<Entry, kMaxEntries> entries_;
  int count_ = 0;
};

class HTTPRequest {
 public:
  explicit HTTPRequest(HeadSource& source);
  explicit HTTPRequest(MarkableReader& reader, HeadLimits limits = HeadLimits());

  const String& getMethod() const { return method_; }
  const String& getPath() const { return path_; }
  void setPath(const String& path) { path_ = path; }
  const String& getProtocol() const { return protocol_; }
  const String& getHost() const { return host_; }
  const AcceptLanguage& getLanguages() const { return languages_; }
  int getContentLength() const { return contentLength_; }
  // The Content-Type value as sent (CGI programs get it); empty if absent.
  const String& getContentType() const { return contentType_; }
  int getIfModifiedSince() const { return ifModifiedSince_; }

  // The locale the page server chose; localeChosen() is false until it did.
  bool localeChosen() const { return localeChosen_; }
  const String& getLanguage() const { return language_; }
  const String& getCountry() const { return country_; }
  void setLocale(const String& language, const String& country) {
    language_ = language;
    country_ = country;
    localeChosen_ = true;
  }

  // Modification time of the last page file loaded for this request (the translation time).
  time_t getTranslationTime() const { return translationTime_; }
  void setTranslationTime(time_t t) { translationTime_ = t; }

 private:
  void parse(HeadSource& source);

  String method_;
  String path_;
  String protocol_;
  String host_;
  AcceptLanguage languages_;
  String language_;
  String country_;
  bool localeChosen_ = false;
  String contentType_;
  int contentLength_ = 0;
  int ifModifiedSince_ = 0;
  time_t translationTime_ = 0;
};

}  // namespace vz
