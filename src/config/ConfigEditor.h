// The configuration editor of the web pages: the form widgets that configuration pages show in
// place of their markers, the writer table of selects, the whole configuration as a page, and the
// post of a form, which checks the editor password, takes the values as editor values and, when
// the password was right, writes them into the configuration file and asks for a reload.
//
// A post changes nothing unless its password is right: values are checked and applied only after
// the password, so a stranger cannot plant values that the administrator's next save would write.
// After a wrong password the same peer address gets no password check for a while (one second by
// default), so guessing runs at one try a second per address at most. Passwords never reach the
// log: the debug lines of a post mask them.
//
// REQUIRES: posts are serialised by the caller (the front door's editor lock).
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "core/String.h"

namespace vz {

class Config;

struct ConfigEditorTiming {
  // How long a peer address waits for its next password check after a wrong password.
  std::chrono::milliseconds wrongPasswordPause{1000};
  std::function<std::chrono::steady_clock::time_point()> clock = [] {
    return std::chrono::steady_clock::now();
  };
};

class ConfigEditor {
 public:
  using Timing = ConfigEditorTiming;

  // The label texts of the four choices of a SELECT widget, 0 to 3.
  static constexpr const char* kChoiceLabels[4] = {
      "<i18n>Never</i18n>", "<i18n>Option</i18n> (<i18n>off</i18n>)",
      "<i18n>Option</i18n> (<i18n>on</i18n>)", "<i18n>Always</i18n>"};
  // The medium columns of the writer table, after the writer number.
  static constexpr const char* kDeviceColumns[10] = {
      "CD", "CD-R", "CD-RW", "DVD", "DVD-R", "DVD-RW", "DVD+R", "DVD+R_DL", "DVD+RW", "DVD-RAM"};

  // config must outlive the editor.
  explicit ConfigEditor(Config& config, Timing timing = Timing());
  ConfigEditor(const ConfigEditor&) = delete;
  ConfigEditor& operator=(const ConfigEditor&) = delete;

  // The editor of the running daemon, on Config::instance().
  static ConfigEditor& instance();

  // The widget for the inner text of a form marker: "SELECT" + name gives selectWidget, the
  // marker "MESSAGE" + name the item's editor message, anything else checkboxWidget. Throws
  // name + " does not exist" or the item-access errors.
  String formWidget(const String& markerName);
  String checkboxWidget(const String& name);
  String selectWidget(const String& name);
  // A select of writer number or speed for a device item; throws "Integer expected".
  String deviceSelect(const String& name);
  // One row of device selects per writer of the writer table.
  String deviceTable();
  // The whole configuration as an HTML page, for "<!-- config -->".
  String configPage();

  // Applies a decoded form posted from peer (see the class comment). Throws "Invalid password",
  // "Do not match", the parse error of a value, a refusal of a value that holds a line break or a
  // NUL byte or is too long, or "Cannot write" + " " + file. True when the configuration file was
  // written (and a reload is due), false when the post only changed the password.
  bool editorPost(const String& text, const String& peer);
  // Only the password check of a post (for pages that show something to the administrator
  // without changing the configuration); throws "Invalid password".
  void checkPassword(const String& text, const String& peer);
  // Writes the file values of the items into the configuration file, keeping its other lines.
  // The text goes to a new file that is then renamed over the old one, so a failed write leaves
  // the old file whole. Throws "Cannot write" + " " + configFile.
  void saveConfigFile();

  // The post's text as the "POST" debug line shows it: password values replaced by "xxxx".
  static String maskedForm(const String& text);

 private:
  struct Form {
    std::vector<std::pair<String, String>> values;  // items by their table names, in post order
    String typed, newPassword, newPassword2;
  };
  Form parseForm(const String& text) const;
  // Throws "Invalid password" unless typed is the password and peer may try now.
  void requirePassword(const String& typed, const String& peer);
  bool peerMayTry(const String& peer);
  void recordWrongPassword(const String& peer);

  Config& config_;
  Timing timing_;
  std::mutex peersMutex_;  // guards wrongPasswordAt_
  std::map<String, std::chrono::steady_clock::time_point> wrongPasswordAt_;
};

}  // namespace vz
