// Where the client connects and as whom: the global options of the command line over the
// environment (PELMORA_HOST, PELMORA_PORT, PELMORA_TLS, PELMORA_USER) over the configuration file
// (~/.config/pelmora/config, lines "key = value" with the keys host, port, tls, user) over the
// defaults (localhost, port 12411, clear, anonymous). Also the small option parser every command
// uses.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace vz::client {

// A fault in the command line or in the configuration file: exit status 2.
struct UsageError {
  explicit UsageError(std::string text, std::string option = "")
      : message(std::move(text)), unknownOption(std::move(option)) {}
  std::string message;
  std::string unknownOption;  // the option that was not known, when that was the fault
};

struct Settings {
  std::string host = "localhost";
  int port = 12411;
  bool tls = false;
  std::string user;  // empty: no login
  bool json = false;
  bool quiet = false;
  bool acceptChangedCertificate = false;
  std::string configDir;  // the client's own directory (config, known_servers)

  std::string knownServersFile() const { return configDir + "/known_servers"; }
};

// The client's directory: $XDG_CONFIG_HOME/pelmora, else $HOME/.config/pelmora.
std::string defaultConfigDir(const std::map<std::string, std::string>& env);

// Reads the configuration file text into settings. Throws UsageError naming the line for an
// unknown key or a bad value.
void applyConfigText(Settings& settings, const std::string& text, const std::string& fileName);
void applyEnvironment(Settings& settings, const std::map<std::string, std::string>& env);

// Options of one command: flags without a value and options with one ("--speed 8" or
// "--speed=8"). Whatever is not an option is an operand; "--" ends the options.
class Options {
 public:
  Options(std::set<std::string> flags, std::set<std::string> valued)
      : flags_(std::move(flags)), valued_(std::move(valued)) {}

  // Parses args from index start; stops at the first operand when stopAtOperand is set (for the
  // global options before the command word). Returns the index after the last parsed word.
  // Throws UsageError for an unknown option or a missing value.
  size_t parse(const std::vector<std::string>& args, size_t start, bool stopAtOperand = false);

  bool has(const std::string& name) const { return given_.count(name) > 0; }
  std::string value(const std::string& name, const std::string& fallback = "") const;
  // The value as a whole number from min to max; UsageError otherwise.
  int number(const std::string& name, int fallback, int min, int max) const;
  const std::vector<std::string>& operands() const { return operands_; }

 private:
  std::set<std::string> flags_;
  std::set<std::string> valued_;
  std::map<std::string, std::string> given_;
  std::vector<std::string> operands_;
};

// Whole number from min to max, or UsageError with what.
int parseNumber(const std::string& text, int min, int max, const std::string& what);

}  // namespace vz::client
