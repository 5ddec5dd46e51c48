// The Site of the running daemon: settings, the error state and the MIME types of "mime.types"
// come from the process-wide Config. The reload request is handed in by the daemon, which knows
// whether clients are connected.
#pragma once

#include <functional>

#include "web/Site.h"

namespace vz {

class ConfigSite : public Site {
 public:
  explicit ConfigSite(std::function<void()> requestReload) : reload_(std::move(requestReload)) {}

  String httpDir() override;
  String cssFile() override;
  String logoURL() override;
  int portNo() override;
  String configDir() override;
  bool sslEnabled() override;
  String userName() override;
  String groupName() override;
  String editorValueText(const String& item) override;
  String mimeType(const String& fileName) override;
  String errorMessage() override;
  String errorHelp() override;
  int errorSeverity() override;
  void requestReload() override;
  std::shared_ptr<void> holdSettings() override;

 private:
  std::function<void()> reload_;
};

}  // namespace vz
