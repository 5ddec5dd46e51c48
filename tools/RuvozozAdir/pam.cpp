// The PAM job of the privileged helper. The daemon writes the user and the password as two lines
// and may keep the pipe open, so input is read only until the second line feed; anything beyond
// two short lines is refused rather than guessed at. The password never leaves this process and
// is wiped once PAM is done with it.
#include <poll.h>
#include <security/pam_appl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "RuvozozAdir.h"

namespace vz::rootgate {
namespace {

// The PAM service; its rules are the file of that name in /etc/pam.d.
constexpr char kService[] = "vedizodez";
constexpr size_t kMaxLine = 255;

struct Credentials {
  std::string user, password;
  ~Credentials() { explicit_bzero(password.data(), password.size()); }
};

int refuse(const std::string& message) {
  std::fprintf(stderr, "RuvozozAdir: %s\n", message.c_str());
  return kRefused;
}

// Reads "user\npassword\n" from standard input; returns false with the reason otherwise.
bool readCredentials(Credentials& creds, unsigned inputSeconds, std::string& why) {
  char buf[2 * (kMaxLine + 1)];
  size_t len = 0;
  int lineFeeds = 0;
  // The caller's signal settings survive exec; the alarm must end the helper whatever they were.
  signal(SIGALRM, SIG_DFL);
  sigset_t alarmOnly;
  sigemptyset(&alarmOnly);
  sigaddset(&alarmOnly, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarmOnly, nullptr);
  alarm(inputSeconds);
  while (lineFeeds < 2 && len < sizeof buf) {
    ssize_t n = read(STDIN_FILENO, buf + len, sizeof buf - len);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n && lineFeeds < 2; ++i) {
      if (buf[len + i] == '\n') ++lineFeeds;
    }
    len += n;
  }
  alarm(0);
  std::string input(buf, len);
  explicit_bzero(buf, sizeof buf);
  size_t first = input.find('\n');
  size_t second = first == std::string::npos ? first : input.find('\n', first + 1);
  bool more = second != std::string::npos && second + 1 < input.size();
  if (!more && second != std::string::npos) {
    // More input already waiting after the two lines counts as well.
    pollfd p{STDIN_FILENO, POLLIN, 0};
    char extra;
    more = poll(&p, 1, 0) == 1 && (p.revents & POLLIN) && read(STDIN_FILENO, &extra, 1) == 1;
  }
  if (more) {
    why = "more than two lines of input";
  } else if (second == std::string::npos) {
    why = len == sizeof buf ? "input line too long" : "expected a user and a password line";
  } else if (first > kMaxLine || second - first - 1 > kMaxLine) {
    why = "input line too long";
  } else {
    creds.user = input.substr(0, first);
    creds.password = input.substr(first + 1, second - first - 1);
    if (creds.user.empty()) why = "empty user name";
  }
  explicit_bzero(input.data(), input.size());
  return why.empty();
}

// Answers PAM's prompts: the user for visible prompts, the password for hidden ones.
int converse(int count, const pam_message** messages, pam_response** responses, void* data) {
  auto* creds = static_cast<const Credentials*>(data);
  auto* replies = static_cast<pam_response*>(calloc(count, sizeof(pam_response)));
  if (!replies) return PAM_BUF_ERR;
  for (int i = 0; i < count; ++i) {
    const char* answer = nullptr;
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_OFF) answer = creds->password.c_str();
    if (messages[i]->msg_style == PAM_PROMPT_ECHO_ON) answer = creds->user.c_str();
    if (answer) {
      replies[i].resp = strdup(answer);
      if (!replies[i].resp) {
        for (int j = 0; j < i; ++j) free(replies[j].resp);
        free(replies);
        return PAM_BUF_ERR;
      }
    }
  }
  *responses = replies;
  return PAM_SUCCESS;
}

}  // namespace

int checkPam(unsigned inputSeconds) {
  Credentials creds;
  std::string why;
  if (!readCredentials(creds, inputSeconds, why)) return refuse(why);

  pam_conv conversation{converse, &creds};
  pam_handle_t* handle = nullptr;
  int rc = pam_start(kService, creds.user.c_str(), &conversation, &handle);
  if (rc == PAM_SUCCESS) rc = pam_authenticate(handle, PAM_DISALLOW_NULL_AUTHTOK);
  if (rc == PAM_SUCCESS) rc = pam_acct_mgmt(handle, PAM_DISALLOW_NULL_AUTHTOK);
  std::string reason = handle ? pam_strerror(handle, rc) : "cannot start PAM";
  if (handle) pam_end(handle, rc);
  if (rc != PAM_SUCCESS) {
    std::printf("refused by PAM: %s\n", reason.c_str());
    return kRefused;
  }
  std::printf("authenticated\n");
  return kDone;
}

}  // namespace vz::rootgate
