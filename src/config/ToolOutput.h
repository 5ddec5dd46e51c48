// The lines of cdrecord and the decoders that the configuration learns from: the version line of
// "cdrecord -version", the identity fields of "-inq", the drive addresses of "-scanbus", and the
// version lines of mpg123 and sox. Each takes one line as the tool printed it and answers what it
// says, so the same rules serve the checks and the tests that replay recorded output.
//
// Both forms are accepted where the tools differ: the original cdrecord ("Identifikation",
// "Cdrecord-Clone 2.01 (...) Copyright ..."), cdrtools 3 ("Cdrecord-ProDVD-ProBD-Clone 3.00"),
// and Debian's wodim ("Identification", "Wodim 1.1.11" above its "Copyright" line, followed by a
// "Based on works from ..., Copyright ..." credit that names no version).
#pragma once

#include "core/String.h"

namespace vz {

// Fed the lines of "cdrecord -version" in order; found() once the version line was seen.
class CdrecordVersionScan {
 public:
  void examine(const String& line);
  bool found() const { return !name_.isEmpty(); }
  // The program name and its version word, e.g. "Wodim" and "1.1.11".
  const String& name() const { return name_; }
  const String& word() const { return word_; }
  String version() const { return name_ + " " + word_; }
  // True for the builds that carry someone else's DVD patch (a name or version with "DVD" or
  // "dvd"); cdrtools 3, whose own name says "ProDVD-ProBD", is the original.
  bool patchedBuild() const;

 private:
  void take(const String& line);
  String name_;
  String word_;
  String previous_;  // the last non-empty line, for wodim's "Copyright" line of its own
};

// The quoted field of an inquiry line ("Vendor_info", "Identifikation" or "Identification",
// "Revision"), trailing blanks removed; false for other lines.
bool inquiryField(const String& line, String& field);

// The drive address ("1,0,0") of a bus scan line that names a CD-ROM or WORM device; false for
// other lines.
bool scanbusAddress(const String& line, String& address);
// True for the line after which a bus scan is not read on: the scan of an ATA transport.
bool scanbusEndsAt(const String& line);

// The version word of one line of "mpg123 --longhelp" ("Version 0.59r" of old releases,
// "\tversion 1.31.2; written ..." of newer ones), of "sox -h" ("sox: Version 12.17.9",
// "sox:      SoX v14.4.2"), or of "ogg123 --version" (the text after the first word up to a
// ":"); empty when the line does not say it.
String mpg123VersionOf(const char* line);
String soxVersionOf(const char* line);
String ogg123VersionOf(const char* line);

}  // namespace vz
