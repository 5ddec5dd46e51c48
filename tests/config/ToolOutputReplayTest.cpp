// The configuration's readings of cdrecord and the decoders over the recorded output of the real
// tools: the version a reload derives, a drive's identity from its inquiry, the drive addresses of
// a bus scan, and the decoder versions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "config/ToolOutput.h"
#include "support/RealOutput.h"

namespace vz {
namespace {

TEST(ToolOutputReplay, CdrecordVersionAndPatchedBuilds) {
  struct Row {
    const char* fixture;
    const char* version;  // empty: no version line in that transcript
    bool patched;
  } rows[] = {
      // Debian's wodim: a fake cdrecord line first, its own name above "Copyright", and a
      // credit line with "Copyright" that must not become the version.
      {"40", "Wodim 1.1.11", false},
      {"05", "Cdrecord-Clone 2.01", false},
      {"06", "Cdrecord-Clone 2.01", false},
      // cdrtools 3.00 names its own builds "ProDVD-ProBD".
      {"07", "Cdrecord-ProDVD-ProBD-Clone 3.00", false},
      {"09", "Cdrecord-ProDVD-ProBD-Clone 3.00", false},
      {"25", "Cdrecord 1.8", false},
      {"27", "Cdrecord-Clone 2.01", false},
      // Debian's old cdrecord, with its NOTE about an inofficial release below the line.
      {"28", "Cdrecord-Clone 2.01.01a01", false},
      {"35", "Cdrecord-Clone 2.01.01a01", false},
      // A wodim write run prints "Wodim version: 1.1.9" but no version line of that form.
      {"01", "", false},
  };
  for (const Row& row : rows) {
    CdrecordVersionScan scan;
    for (const std::string& line : test::realOutputLines(row.fixture)) scan.examine(line);
    EXPECT_EQ(scan.found() ? scan.version().str() : std::string(), row.version) << row.fixture;
    EXPECT_EQ(scan.patchedBuild(), row.patched) << row.fixture;
  }
}

TEST(ToolOutputReplay, InquiryIdentity) {
  struct Row {
    const char* fixture;
    const char* ident;
  } rows[] = {
      // wodim spells the field "Identification"; cdrecord 2.01 and 3.00 "Identifikation".
      {"01", "TEAC DVD+-RW DVW28SLC A.06"},
      {"02", ""},  // the front end's paste indents every line, so no field starts a line
      {"03", "TSSTcorp CDDVDW SH-S223Q SB00"},
      {"05", "TEAC CD-W552E 1.05"},
      {"07", "ATAPI DVD A  DH20A4P 9P57"},
      {"10", "LG CD-RW CED-8083B 1.05"},
      {"24", "ASUS DRW-24F1ST   a 1.00"},
      {"25", "Lite-On LTN483S 48x Max PD02"},
      {"26", "MATSHITA UJ-832D 1.70"},
      {"28", "PHILIPS DVD+-RW DVD8801 2D06"},
  };
  for (const Row& row : rows) {
    String ident;
    for (const std::string& line : test::realOutputLines(row.fixture)) {
      String field;
      if (inquiryField(line, field) && !field.isEmpty()) {
        if (!ident.isEmpty()) ident += " ";
        ident += field;
      }
    }
    EXPECT_EQ(ident.str(), row.ident) << row.fixture;
  }
}

TEST(ToolOutputReplay, BusScanAddresses) {
  struct Row {
    const char* fixture;
    const char* from;  // the line where the scan's output starts in that transcript
    std::vector<std::string> addresses;
  } rows[] = {
      // cdrecord 2.01 with tabs: the disk on bus 1 is no drive.
      {"06", "Cdrecord-Clone", {"2,0,0"}},
      // wodim's scan body.
      {"26", "scsibus0:", {"0,0,0"}},
      // The mailer wrapped "CD-ROM" onto a line of its own: no address line names a drive.
      {"25", "scsibus0:", {}},
      // Debian's cdrecord 2.01.01a01: the plain scan finds only a disk, and the scan through
      // the ATA transport is not read past its "devname: 'ATA'" line.
      {"28", "scsibus0:", {}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> found;
    for (const std::string& line : test::realOutputLinesFrom(row.fixture, row.from)) {
      if (scanbusEndsAt(line)) break;
      String address;
      if (scanbusAddress(line, address)) found.push_back(address.str());
    }
    EXPECT_EQ(found, row.addresses) << row.fixture;
  }
}

TEST(ToolOutputReplay, DecoderVersionsOfTheDebianTools) {
  struct Row {
    const char* fixture;
    String (*scan)(const char*);
    const char* version;
  } rows[] = {
      {"46", soxVersionOf, "14.4.2"},
      {"47", mpg123VersionOf, "1.31.2"},
      // The text after the first word, as the reload has always kept it.
      {"48", ogg123VersionOf, "from vorbis-tools 1.4.2"},
  };
  for (const Row& row : rows) {
    String version;
    for (const std::string& line : test::realOutputLines(row.fixture)) {
      String v = row.scan(line.c_str());
      if (!v.isEmpty()) version = v;
    }
    EXPECT_EQ(version.str(), row.version) << row.fixture;
  }
}

}  // namespace
}  // namespace vz
