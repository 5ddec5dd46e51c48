// Puts the configuration editor into the page server: its form widgets, the writer table of
// configuration pages, the whole configuration on "/config.html", and the form handler of posts
// to "/config/". A successful post asks the site for a reload, which runs at once when no client
// is connected and otherwise when the last one leaves.
#pragma once

namespace vz {

class ConfigEditor;

// editor must outlive every page request.
void registerEditorPages(ConfigEditor& editor);

}  // namespace vz
