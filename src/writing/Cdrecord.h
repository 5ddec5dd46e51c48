// cdrecord and cdrdao as child processes whose output is understood: the generic Process runs the
// tool, and every line it reads passes through the tool's output parser (CdrecordOutput.h) before
// the caller sees it. A line that ends the run throws out of readLine, after the child was stopped
// when the parser asked for that.
//
// The caller passes the configured program path and the writer's device address, and the
// MediumInfo of the writer (which may be null and must outlive the object).
#pragma once

#include "core/Process.h"
#include "writing/CdrecordOutput.h"

namespace vz {

class Cdrecord : public Process {
 public:
  // The first argument is "dev=" + device; an empty device adds no dev= argument (bus scan,
  // version, help).
  Cdrecord(const String& program, const String& device, MediumInfo* medium);

  const char* readLine(int timeoutSeconds) override;

  CdrecordOutput& output() { return output_; }
  const CdrecordOutput& output() const { return output_; }

 private:
  CdrecordOutput output_;
};

class Cdrdao : public Process {
 public:
  Cdrdao(const String& program, MediumInfo* medium) : Process(program), output_(medium) {}

  const char* readLine(int timeoutSeconds) override;

  CdrdaoOutput& output() { return output_; }
  const CdrdaoOutput& output() const { return output_; }

 private:
  CdrdaoOutput output_;
};

}  // namespace vz
