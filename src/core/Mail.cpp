/*
 * Sends a message through a child process: subject and address travel as arguments, the body
 * through its standard input, and its output lines go to the log.
 */
#include "core/Mail.h"

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"

namespace vz {

bool isMailableAddress(const String& address) {
  // A leading "-" would make the address look like an option to the command.
  if (address.isEmpty() || address.startsWith("-")) return false;
  for (unsigned char c : address.str()) {
    if (c <= 32 || c == 127) return false;
  }
  return true;
}

bool sendMail(const String& address, const String& subject, const String& body) {
  if (!isMailableAddress(address)) return false;
  try {
    Process mail("mail");
    mail.addArg(String("-s"));
    mail.addArg(subject);
    mail.addArg(address);
    mail.start();
    writeAllToChild(mail, body);
    // Ends the body; a child reading to end of input would otherwise keep waiting while the loop
    // below waits for its output.
    mail.closeStdin();
    while (const char* line = mail.readLine(30)) log(3, String("mail: ") + line);
    return mail.getResult() == 0;
  } catch (const Exception& e) {
    log(1, "mail: " + e.getMessage());
    return false;
  }
}

}  // namespace vz
