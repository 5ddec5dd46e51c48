// A line a client sends while one of its jobs waits for a writer or a medium, split the way the
// cancel filter reads it: command and two arguments, and the writer the line is addressed to by a
// leading "W" + number. Pure text work, so the addressing rules are tested without a connection.
#pragma once

#include "core/String.h"

namespace vz {

struct AnswerLine {
  enum class Kind {
    kOther,                // no answer: it cancels the wait and runs as the next command
    kBurnOffline,          // setBurnOffline
    kAcceptEmpty,          // setAcceptEmptyCD
    kAcceptKey,            // setAcceptKey, setAcceptKey2
    kAcceptMedium,         // setAcceptMedium
    kAcceptWithoutUserID,  // setAcceptWithoutUserID
  };

  String command;
  String first;
  String second;
  // Whether the command is "W" followed by an integer, and the writer position it names (counted
  // from 1 above protocol level 5, from 0 otherwise; may lie outside the table).
  bool addressed = false;
  int addressedWriter = -1;

  // Splits line at blanks, tabs and line feeds; missing words are empty.
  static AnswerLine parse(const String& line, int protocolLevel);
  // Drops the "W" prefix: command := first argument, first := second.
  void dropAddress();
  Kind kind() const;
};

}  // namespace vz
