// The user and group look-ups of the daemon, read from "/etc/passwd" and "/etc/group" as plain
// text (no name service), so that the answers are the same before and after the switch to the
// configured user.
#pragma once

#include "core/String.h"

namespace vz {

class UserDatabase {
 public:
  // Throws "Unknown user: " + name or "Unknown group: " + name.
  int userId(const String& name) const;
  int groupId(const String& name) const;
  // The name of the id, or the id in decimal when the file does not know it.
  String userName(int uid) const;
  String groupName(int gid) const;
  // Tests point the look-ups at their own files.
  void setFiles(String passwdFile, String groupFile);

 private:
  String passwdFile_ = "/etc/passwd";
  String groupFile_ = "/etc/group";
};

}  // namespace vz
