// What cdrecord's "-toc" and "-msinfo" say of the medium, line by line, without the tool. The
// medium checks run cdrecord and hand its lines here; tests replay recorded output.
#pragma once

namespace vz {

class TocOutput {
 public:
  void examine(const char* line);

  // No "track:" line came: the medium holds no track.
  bool blank() const { return blank_; }
  // What the "Driver flags" line said of buffer-underrun protection; false before it came.
  bool burnFreeSeen() const { return burnFreeSeen_; }
  bool burnFree() const { return burnFree_; }
  // The address of the last numbered track ("track: N lba: A"; the lead-out does not count), -1
  // when none came.
  int lastTrackStart() const { return lastTrackStart_; }

 private:
  bool blank_ = true;
  bool burnFreeSeen_ = false;
  bool burnFree_ = false;
  int lastTrackStart_ = -1;
};

// The session offsets of one line of "cdrecord -msinfo" ("0,11702"): true when the line holds
// them. The caller takes the first such line: as a normal user, wodim prints its warnings about
// memory locks and scheduling before it.
bool msinfoOffsets(const char* line, int& start, int& next);

}  // namespace vz
