/*
 * Decides whether the disc in the calling thread's writer may be used for the job. isMediumOKFull
 * checks the type first, then blankness, then the ID in the preparer field, and the first refusal
 * replies, ejects and returns false. The later checks read the writer's MediumInfo, so the table
 * of contents and the ISO header have to be read before them. preparerText and readPreparerMark
 * must agree on the "Key: " layout.
 */
#include "writing/WriteProtection.h"

#include "config/Settings.h"
#include "core/Exception.h"
#include "core/Log.h"
#include "writing/JobConnection.h"
#include "writing/MediumInspection.h"
#include "writing/MediumOutput.h"
#include "writing/Writer.h"

namespace vz {

namespace {

// The longest key a client can set; a longer ID on a disc cannot be anyone's.
constexpr int kMaxUserId = 32;

// Not logged: the numbered replies that only carry a value.
constexpr int kNotLogged = 10;

// A failed eject is only logged, so the caller still returns its refusal.
void ejectIgnoringFailure(JobConnection& connection) {
  try {
    eject(connection);
  } catch (const Exception& e) {
    log(5, "eject: " + e.getMessage());
  }
}

}  // namespace

String shownUserId(const String& userId) {
  std::string out;
  for (char ch : userId.view()) {
    // Tested before appending: an ID of 32 bytes is shown whole, and a 33rd byte turns into "...".
    if (static_cast<int>(out.size()) == kMaxUserId) {
      out += "...";
      break;
    }
    unsigned char c = static_cast<unsigned char>(ch);
    out += c < 32 || c > 126 ? '?' : ch;
  }
  return String(out.c_str());
}

String preparerText(const String& key, const String& text) {
  if (key.isEmpty()) return String(text);
  return "Key: " + key + ", " + text;
}

PreparerMark readPreparerMark(const String& preparerId) {
  PreparerMark mark;
  int head = preparerId.length() < 5 ? preparerId.length() : 5;
  mark.marked = preparerId.substring(0, head).equalsIgnoreCase("Key: ") && head == 5;
  if (!mark.marked) return mark;
  int p = preparerId.indexOf(": ");
  int q = preparerId.indexOf(", ");
  // For "Key: anna, text" p is 3 and q is 9, giving "anna". With no ", " or nothing before it,
  // userId stays empty while marked remains true.
  if (q > p + 2) mark.userId = preparerId.substring(p + 2, q);
  return mark;
}

void readFullTOC(JobConnection& connection) {
  Writer w = Writer::current();
  log(5, "ServerPro::readTOC() start");
  TocOutput toc = readTocOutput(connection);
  MediumInfo& m = w.medium();
  m.sessionStart = toc.lastTrackStart();
  if (!m.type.startsWith("DVD")) m.blank = toc.blank() ? Blank::kYes : Blank::kNo;
  log(5, String::seed + "ServerPro::readTOC() isBlank = " + (m.blank == Blank::kYes ? 1 : 0));
}

bool isMediumOKFull(JobConnection& connection) {
  Writer w = Writer::current();
  JobConnection::AnsweredOptions o = connection.answeredOptions();
  MediumInfo& m = w.medium();
  String requested = o.mediumType;
  // A CD-R is accepted where a CD-RW was asked for, but not the other way round.
  if (m.type == "CD-R" && requested == "CD-RW") requested = "CD-R";
  if (!requested.isEmpty() && !(requested == m.type)) {
    connection.reply(901, m.type, kNotLogged);
    connection.reply(901, requested + " expected, " + m.type + " found -> eject", 5);
    ejectIgnoringFailure(connection);
    return false;
  }
  // With the setting off, isMediumOK decides after the type check, and the ID is not compared
  // here.
  if (!connection.settings().getActiveBoolean("writeProtection")) return isMediumOK(connection);
  log(5, "ServerPro::isMediumOK()");
  connection.hint("Medium detected. Reading TOC...");
  try {
    connection.readTOC();
  } catch (const Exception& e) {
    // A failed read does not refuse the disc; the checks go on with the blank state m holds.
    log(5, "ServerPro::isMediumOK: " + e.getMessage());
  }
  if (m.blank == Blank::kYes) {
    log(5, "medium is blank");
    if (!o.rejectEmpty) return true;
    connection.reply(902, "medium is blank -> eject", 5);
    ejectIgnoringFailure(connection);
    return false;
  }
  log(5, "Medium not empty. Reading user ID...");
  connection.hint("Medium not empty. Reading user ID...");
  readISOHeader(connection);
  PreparerMark mark = readPreparerMark(m.preparerID);
  if (!mark.marked) {
    log(5, "medium has no user ID");
    if (!o.mediumCheck) return true;
    connection.reply(904, "no user ID -> eject", 5);
    ejectIgnoringFailure(connection);
    return false;
  }
  String shown = shownUserId(mark.userId);
  if (!mark.userId.isEmpty()) connection.reply(903, shown, kNotLogged);
  log(5, "medium has user ID \"" + shown + "\"");
  // Letter case is ignored, so "Anna" on the disc matches the accept key "anna".
  if (mark.userId.equalsIgnoreCase(o.acceptKey.view())) return true;
  log(5, "user ID \"" + shown + "\" != \"" + o.acceptKey + "\"");
  connection.reply(905, "invalid user ID \"" + shown + "\" -> eject", 5);
  ejectIgnoringFailure(connection);
  return false;
}

}  // namespace vz
