#include "web/EditorPages.h"

#include "config/ConfigEditor.h"
#include "web/Site.h"

namespace vz {

void registerEditorPages(ConfigEditor& editor) {
  MarkerBuilders& builders = MarkerBuilders::instance();
  builders.setWidgetBuilder([&editor](const String& name) { return editor.formWidget(name); });
  builders.set("config.writers", [&editor](const String&) { return editor.deviceTable(); });
  builders.set("config", [&editor](const String&) { return editor.configPage(); });
  setFormHandler(
      [&editor](const String& text, const String& path, const String& peer, FormAnswer& answer) {
        // The support page shows the recent log to whoever knows the editor password; it
        // changes nothing.
        if (path.indexOf("/support.html") >= 0) {
          editor.checkPassword(text, peer);
          answer.withLog = true;
          return;
        }
        if (editor.editorPost(text, peer)) site().requestReload();
      });
}

}  // namespace vz
