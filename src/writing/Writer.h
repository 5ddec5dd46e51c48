// The writer a job holds: its position in the writer table, a copy of its configuration record,
// its status entry (core/WriterStatus.h) and what is known of the medium in it. A Writer is a
// small handle; the entry and the medium record it points at live as long as the process.
//
// Operations on "the connection's writer" never take the writer as an argument: they ask for
// Writer::current(), the writer whose status entry the calling thread owns, which throws
// "Internal error: Has no writer" when there is none.
#pragma once

#include "config/WriterConfig.h"
#include "core/String.h"
#include "core/WriterStatus.h"
#include "writing/MediumInfo.h"

namespace vz {

class Settings;

class Writer {
 public:
  // REQUIRES: 0 <= index < WriterStatusTable::kEntries. Copies the configuration record when the
  // writer table has one at index (else the record stays empty).
  explicit Writer(int index);

  // The writer owned by the calling thread; throws "Internal error: Has no writer".
  static Writer current();
  // Its position, or -1 when the calling thread owns none.
  static int currentIndex();

  int index() const { return index_; }
  // The writer's number as the administrator sees it (the device item "writerNo"; index + 1 when
  // that is not set), from the settings of the job that asks.
  int number(const Settings& settings) const;
  const WriterConfig& config() const { return config_; }
  WriterStatus& status() const { return *status_; }
  MediumInfo& medium() const { return *medium_; }

  void setState(WriterState state) const { status_->setState(state); }
  void setPercent(int percent) const { status_->setPercent(percent); }
  void setFifo(int fifo) const { status_->setFifo(fifo); }

  // The writer's image file (in the spool directory, which the daemon owns), emptied and ready
  // for a tool to write: an existing link or other non-regular file at the name is removed, and
  // the file is created anew with mode 600 without following links. Throws "can't create
  // imageFile" when that fails. Returns the path. With a suffix, the same for a scratch file whose
  // name is the image file's with the suffix appended.
  String prepareImageFile(const String& suffix = String()) const;
  // Truncates the image file to zero length without following a link; failures are ignored.
  void truncateImageFile() const;

 private:
  int index_;
  WriterConfig config_;
  WriterStatus* status_;
  MediumInfo* medium_;
};

}  // namespace vz
