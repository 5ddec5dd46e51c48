// Mail through the system's command-line mail program, for the few messages the daemon sends (a
// new account's password, a report of a failed burn). The subject and the address are separate
// arguments and the body goes to the program's standard input, so no text is read by a shell; an
// address that could be taken for an option, a command, a file or several addresses is never
// handed over.
#pragma once

#include "core/String.h"

namespace vz {

// A plain address, "name@domain" or a local "name": it starts with a letter or digit and holds
// only letters, digits and "._+=-@". Mail programs read other forms as more than an address: a
// leading "-" as an option, a leading "|" as a command to pipe the message to, a "/" as a file
// to append it to, "+" as a folder, and blanks split an address in two.
bool isMailableAddress(const String& address);
// Runs "mail -s subject address" with body on its standard input and waits for it to end. True
// when it ended with status 0; false for an address that is not mailable or a program that
// failed or is missing.
bool sendMail(const String& address, const String& subject, const String& body);

}  // namespace vz
