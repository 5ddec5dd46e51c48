// The burn flows: the three client commands that use a writer from start to end. "burnSession"
// writes the connection's session (several copies on several writers at once, one Worker thread
// per extra writer, all taking copies from one shared counter), "burnCopy" copies a disc from a
// reader to a writer, and "blank" erases a rewritable disc. Each queues for its writers, reserves
// them, waits for a medium, runs the tools, records every copy in the statistics, ejects, answers
// the client and releases its writers.
//
// Guarantees: every path out of a flow (success, error, cancel, vanished client) releases every
// writer it reserved and removes its keys from the writer queues. A burn whose copy failed on any
// writer ends with "ERR " + that copy's error text, after the 101 lines of the copies that worked;
// only a burn whose every copy worked ends with "OK cdrecord success".
#pragma once

#include "core/String.h"

namespace vz {

class JobConnection;

// The "burnSession" command. Throws "no open session" or "empty session" before queueing, the
// queue and reservation errors, or the error of the first copy that failed.
void burnSession(JobConnection& connection);
// The "burnCopy" command.
void burnCopy(JobConnection& connection);
// The "blank" command; the mode is the first of the words "all", "fast", "session" that the
// command text holds, else "help".
void blankMedium(JobConnection& connection, const String& commandText);
// The mode blankMedium takes from a command text.
String blankMode(const String& commandText);

}  // namespace vz
