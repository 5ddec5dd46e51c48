// pelmora: the command-line client of the Vedizodez daemon.
#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "client/Client.h"

extern char** environ;

namespace {

// A signal handler may do very little, so it only raises a counter.
void onInterrupt(int) { vz::client::interrupts++; }

// Reads one line from the terminal, with echo off when secret is set.
bool askTerminal(const std::string& prompt, std::string& answer, bool secret) {
  // The terminal is opened by name, so the question reaches the user even when the standard
  // streams are redirected.
  int fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  termios saved{};
  bool restore = secret && ::tcgetattr(fd, &saved) == 0;
  if (restore) {
    termios quiet = saved;
    // Only the echo goes; the terminal still delivers whole lines, so backspace works. TCSAFLUSH
    // drops what was typed before the prompt.
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    ::tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  (void)!::write(fd, prompt.data(), prompt.size());
  answer.clear();
  char c;
  bool got = false;
  while (::read(fd, &c, 1) == 1) {
    // Enter alone counts as an empty answer and gives true; end of input before any character
    // gives false.
    got = true;
    if (c == '\n') break;
    answer += c;
  }
  if (restore) {
    ::tcsetattr(fd, TCSAFLUSH, &saved);
    (void)!::write(fd, "\n", 1);
  }
  ::close(fd);
  return got;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  struct sigaction sa {};
  sa.sa_handler = onInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no restart, so a wait for the server wakes up at once
  ::sigaction(SIGINT, &sa, nullptr);

  vz::client::Environment env;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    size_t eq = entry.find('=');
    // Split at the first "=", so a value may hold more of them: "A=b=c" gives "b=c" for A.
    if (eq != std::string::npos) env.variables[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  env.terminal = ::isatty(STDERR_FILENO) && ::isatty(STDIN_FILENO);
  env.askSecret = [](const std::string& prompt, std::string& answer) {
    return askTerminal(prompt, answer, true);
  };
  env.askYesNo = [](const std::string& question) {
    std::string answer;
    // Without a terminal the answer is no, as it is for anything but the three words below.
    if (!askTerminal(question + " [y/N] ", answer, false)) return false;
    return answer == "y" || answer == "Y" || answer == "yes";
  };
  std::vector<std::string> args(argv + 1, argv + argc);
  return vz::client::runClient(args, env);
}
