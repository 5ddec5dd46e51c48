#include "core/Mail.h"

#include <cctype>
#include <cstring>

#include "core/Exception.h"
#include "core/Log.h"
#include "core/Process.h"

namespace vz {

bool isMailableAddress(const String& address) {
  const std::string& text = address.str();
  if (text.empty() || !std::isalnum(static_cast<unsigned char>(text[0]))) return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && std::strchr("._+=-@", c) == nullptr) return false;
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
