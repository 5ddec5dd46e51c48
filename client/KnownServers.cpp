/*
 * Keeps server fingerprints in a text file that is read afresh on each find or remember, so
 * nothing is cached between calls. remember rebuilds the whole text in memory with one entry
 * changed or added, then swaps it in through a temporary file beside the old one.
 */
#include "client/KnownServers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "client/SystemError.h"

namespace vz::client {

namespace {

// Splits a line into its server and fingerprint; false for comments and other lines.
bool parseLine(const std::string& line, std::string& server, std::string& fingerprint) {
  if (line.empty() || line[0] == '#') return false;
  std::istringstream words(line);
  std::string rest;
  // Exactly two words make an entry; a third one, even a trailing remark, makes it an ordinary
  // line that find ignores.
  if (!(words >> server >> fingerprint) || (words >> rest)) return false;
  return fingerprint.rfind("SHA256:", 0) == 0;
}

std::vector<std::string> readLines(const std::string& path) {
  std::vector<std::string> lines;
  std::ifstream in(path);
  // A missing file simply yields no lines, so a first run needs no special case.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

std::optional<std::string> KnownServers::find(const std::string& hostPort) const {
  for (const std::string& line : readLines(path_)) {
    std::string server, fingerprint;
    if (parseLine(line, server, fingerprint) && server == hostPort) return fingerprint;
  }
  return std::nullopt;
}

void KnownServers::remember(const std::string& hostPort, const std::string& fingerprint) const {
  namespace fs = std::filesystem;
  fs::path file(path_);
  if (file.has_parent_path() && !fs::exists(file.parent_path())) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    if (ec) throw std::runtime_error("cannot create " + file.parent_path().string());
    // Applies only to a directory just created; the mode of an existing one is left alone.
    fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
  }
  std::string text;
  bool replaced = false;
  for (const std::string& line : readLines(path_)) {
    std::string server, old;
    if (parseLine(line, server, old) && server == hostPort) {
      // The entry keeps its place in the file, and further entries for the same server are
      // dropped, leaving one.
      if (!replaced) text += hostPort + " " + fingerprint + "\n";
      replaced = true;
    } else {
      text += line + "\n";
    }
  }
  if (!replaced) text += hostPort + " " + fingerprint + "\n";

  // Written to a new file and renamed over the old one, so a crash leaves one or the other.
  std::string temporary = path_ + ".new";
  // O_TRUNC clears what an interrupted run left behind; O_NOFOLLOW makes the open fail if the name
  // is a symbolic link.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::runtime_error("cannot write " + temporary + ": " + systemError());
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // close stands first so that it runs even after a failed write; its own error counts too.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(temporary.c_str(), path_.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path_);
  }
}

}  // namespace vz::client
