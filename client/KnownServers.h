// The fingerprints of servers the user has met, one line per server: "host:port SHA256:AB:...".
// The first contact remembers a server; later contacts must show the same fingerprint. Lines
// that do not have that form are kept as they are when the file is rewritten.
#pragma once

#include <optional>
#include <string>

namespace vz::client {

class KnownServers {
 public:
  explicit KnownServers(std::string path) : path_(std::move(path)) {}

  // The remembered fingerprint of host:port.
  std::optional<std::string> find(const std::string& hostPort) const;
  // Remembers fingerprint for host:port, replacing an older entry. Creates the file (mode 600)
  // and its directory (mode 700) when missing. Throws std::runtime_error when it cannot write.
  void remember(const std::string& hostPort, const std::string& fingerprint) const;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace vz::client
