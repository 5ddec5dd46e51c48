/*
 * Ties a writer's index to its configuration copy, its shared status entry and its shared medium
 * record, and prepares its image file. Handles for the same index point at the same entry and
 * record, so a change made through one shows in the others, while the configuration is copied anew
 * for each handle. current() finds the index by thread ownership, so the status entry must be
 * reserved first.
 */
#include "writing/Writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Thread.h"

namespace vz {

namespace {

// Allocated once and never freed, so the pointers held by handles stay valid even while the
// process shuts down.
std::array<MediumInfo, WriterStatusTable::kEntries>& mediumTable() {
  static auto* const table = new std::array<MediumInfo, WriterStatusTable::kEntries>;
  return *table;
}

}  // namespace

Writer::Writer(int index)
    : index_(index),
      status_(&WriterStatusTable::instance().entry(index)),
      medium_(&mediumTable().at(index)) {
  Config& config = Config::instance();
  if (index < config.writerCount()) {
    try {
      config_ = config.writer(index);
    } catch (const Exception&) {
      // The table shrank since the count was read; the record stays empty.
    }
  }
}

Writer Writer::current() {
  int index = currentIndex();
  if (index < 0) throw Exception("Internal error: Has no writer");
  return Writer(index);
}

int Writer::currentIndex() {
  return WriterStatusTable::instance().indexOwnedBy(Thread::currentThread());
}

int Writer::number(const Settings& settings) const {
  // A missing prefix, an unreadable item and a number below 1 all fall back to index + 1.
  if (config_.itemPrefix.isEmpty()) return index_ + 1;
  try {
    int no = settings.getActiveInt((config_.itemPrefix + ".no").view());
    return no > 0 ? no : index_ + 1;
  } catch (const Exception&) {
    return index_ + 1;
  }
}

String Writer::prepareImageFile(const String& suffix) const {
  if (config_.imageFile.isEmpty()) throw Exception("can't create imageFile");
  String path = config_.imageFile + suffix;
  struct stat st;
  if (lstat(path.bytes(), &st) == 0 && !S_ISREG(st.st_mode)) unlink(path.bytes());
  // O_NOFOLLOW makes the open fail if a link appears at the name after the check above.
  int fd = open(path.bytes(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw Exception("can't create imageFile");
  close(fd);
  return path;
}

void Writer::truncateImageFile() const {
  if (config_.imageFile.isEmpty()) return;
  // Without O_CREAT a missing image file stays missing.
  int fd = open(config_.imageFile.bytes(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) close(fd);
}

}  // namespace vz
