// The reload: read the files again, run the environment checks, commit. The checks themselves
// (user and group, directories, tools, writer detection) are registered with addReloadCheck by the
// code that owns them; this file runs them at their places and turns the first failure into the
// configuration error.

#include "config/Config.h"
#include "core/Log.h"

namespace vz {

void Config::addReloadCheck(ReloadStage stage, ReloadCheck check) {
  checks_.emplace_back(stage, std::move(check));
}

void Config::failReload(const Exception& e) {
  log(kLogAlways, "reload(): " + e.getMessage());
  setError(kConfigErrorSeverity, e.getMessage(), e.getHelp());
}

bool Config::runChecks(ReloadStage stage) {
  for (auto& [checkStage, check] : checks_) {
    if (checkStage != stage) continue;
    try {
      check(*this);
    } catch (const Exception& e) {
      failReload(e);
      return false;
    }
  }
  return true;
}

void Config::logItems() const {
  try {
    forEachItem([](const ConfigItem& item) {
      log(kLogDetails,
          "\"" + item.name() + "\" \"" + ConfigItem::toString(item.activeValue()) + "\"");
    });
  } catch (const Exception& e) {
    log(kLogSettings, e.getMessage());
  }
}

void Config::reload() {
  reloadsAskedFor_++;
  struct Answered {
    std::atomic<int>& asked;
    ~Answered() { asked--; }
  } answered{reloadsAskedFor_};
  uint64_t startedBefore = reloadsStarted_.load();
  std::lock_guard<std::mutex> lock(reloadLock_);
  // A reload that started after this call was made read the files as they are now.
  if (reloadsStarted_.load() != startedBefore) return;
  reloadsStarted_++;
  reloadSteps();
  // What follows the configuration is rebuilt whether the steps succeeded or not; each of these
  // checks itself whether the configuration is in error. Their failures are theirs, not the
  // configuration's.
  for (auto& [checkStage, check] : checks_) {
    if (checkStage != ReloadStage::AfterReload) continue;
    try {
      check(*this);
    } catch (const Exception& e) {
      log(kLogAlways, e.getMessage());
    }
  }
}

void Config::reloadSteps() {
  log(kLogAlways, "Config::reload() started");
  error_.clearForReload();
  if (!runChecks(ReloadStage::Environment)) return;
  try {
    readConfigFiles();
  } catch (const Exception& e) {
    failReload(e);
    return;
  }
  logItems();
  if (!runChecks(ReloadStage::BeforeCommit)) return;
  try {
    commit();
  } catch (const Exception& e) {
    failReload(e);
    return;
  }
  if (!runChecks(ReloadStage::AfterCommit)) return;
  try {
    commit();
    table_.changeAll([](ConfigItem& item) {
      item.copyFileToEditor();
      item.setEditorMessage(String());
    });
  } catch (const Exception& e) {
    failReload(e);
  }
}

}  // namespace vz
