/*
 * Fills a Settings from configuration text and environment variables, and takes command lines
 * apart into options and operands. Both sources end in setKey, so a value obeys the same rules
 * wherever it comes from, and an error names its place. Each applied key overwrites the earlier
 * value, so precedence is the order of the caller's calls: the file's text first, the environment
 * after it. Options keeps what it parsed to itself and does not touch a Settings.
 */
#include "client/Settings.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sstream>

namespace vz::client {

namespace {

// A carriage return counts as blank, so a file with CRLF line ends reads the same.
std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r");
  return s.substr(a, b - a + 1);
}

// Words are compared exactly, so "Yes" is refused; out keeps its old value when the result is
// false.
bool parseBool(const std::string& text, bool& out) {
  for (const char* yes : {"1", "yes", "on", "true"}) {
    if (text == yes) return out = true, true;
  }
  for (const char* no : {"0", "no", "off", "false"}) {
    if (text == no) return out = false, true;
  }
  return false;
}

void setKey(Settings& s, const std::string& key, const std::string& value,
            const std::string& where) {
  if (key == "host") {
    if (value.empty()) throw UsageError{where + ": empty host"};
    s.host = value;
  } else if (key == "port") {
    s.port = parseNumber(value, 1, 65535, where + ": port");
  } else if (key == "tls") {
    if (!parseBool(value, s.tls)) throw UsageError{where + ": tls takes yes or no"};
  } else if (key == "user") {
    s.user = value;
  } else {
    throw UsageError{where + ": unknown setting " + key};
  }
}

}  // namespace

// errno is cleared first because strtol does not reset it on success. The end pointer catches
// trailing text: "80x" stops at "x" and is refused, while " +80" passes as 80.
int parseNumber(const std::string& text, int min, int max, const std::string& what) {
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < min || v > max) {
    throw UsageError{what + " must be a number from " + std::to_string(min) + " to " +
                     std::to_string(max) + ", not \"" + text + "\""};
  }
  return static_cast<int>(v);
}

std::string defaultConfigDir(const std::map<std::string, std::string>& env) {
  auto xdg = env.find("XDG_CONFIG_HOME");
  // An XDG_CONFIG_HOME that is set but empty counts as unset.
  if (xdg != env.end() && !xdg->second.empty()) return xdg->second + "/pelmora";
  auto home = env.find("HOME");
  return (home != env.end() ? home->second : std::string(".")) + "/.config/pelmora";
}

void applyConfigText(Settings& settings, const std::string& text, const std::string& fileName) {
  std::istringstream in(text);
  int number = 0;
  for (std::string line; std::getline(in, line);) {
    number++;
    std::string t = trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The key ends at the first "=", space or tab. "port = 80" splits into "port" and " = 80";
    // trimming and dropping one "=" leave "80". A key alone gets an empty value.
    size_t split = t.find_first_of("= \t");
    std::string key = trim(t.substr(0, split));
    std::string value;
    if (split != std::string::npos) {
      value = trim(t.substr(split));
      if (!value.empty() && value[0] == '=') value = trim(value.substr(1));
    }
    setKey(settings, key, value, fileName + ":" + std::to_string(number));
  }
}

void applyEnvironment(Settings& settings, const std::map<std::string, std::string>& env) {
  const std::pair<const char*, const char*> names[] = {{"PELMORA_HOST", "host"},
                                                       {"PELMORA_PORT", "port"},
                                                       {"PELMORA_TLS", "tls"},
                                                       {"PELMORA_USER", "user"}};
  for (const auto& [variable, key] : names) {
    auto it = env.find(variable);
    // A variable set to nothing is still applied: an empty PELMORA_USER clears the file's user, an
    // empty PELMORA_HOST is an error.
    if (it != env.end()) setKey(settings, key, it->second, variable);
  }
}

size_t Options::parse(const std::vector<std::string>& args, size_t start, bool stopAtOperand) {
  size_t i = start;
  for (; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--") {
      for (i++; i < args.size(); i++) operands_.push_back(args[i]);
      break;
    }
    if (a.size() < 2 || a[0] != '-' || a == "-") {
      if (stopAtOperand) break;
      operands_.push_back(a);
      continue;
    }
    std::string name = a, value;
    bool inlineValue = false;
    size_t eq = a.find('=');
    // Only names with two dashes are split at "="; a short option takes its value from the next
    // word.
    if (a.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inlineValue = true;
    }
    if (flags_.count(name)) {
      if (inlineValue) throw UsageError{name + " takes no value"};
      given_[name] = "";
    } else if (valued_.count(name)) {
      if (!inlineValue) {
        if (i + 1 >= args.size()) throw UsageError{name + " needs a value"};
        // The next word is the value whatever it looks like, even when it starts with "-".
        value = args[++i];
      }
      // A repeated option keeps its last value.
      given_[name] = value;
    } else {
      throw UsageError{"unknown option " + name + "; pelmora --help lists the options", name};
    }
  }
  return i;
}

std::string Options::value(const std::string& name, const std::string& fallback) const {
  auto it = given_.find(name);
  return it == given_.end() ? fallback : it->second;
}

int Options::number(const std::string& name, int fallback, int min, int max) const {
  auto it = given_.find(name);
  // The fallback is returned without the range check.
  if (it == given_.end()) return fallback;
  return parseNumber(it->second, min, max, name);
}

}  // namespace vz::client
