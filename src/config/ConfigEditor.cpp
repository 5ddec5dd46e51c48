/*
 * Renders configuration items as HTML form controls and turns a posted form back into item values
 * and configuration file lines. A post passes parseForm, requirePassword and the value checks
 * before its values become editor values; copyEditorToFile then makes them file values, and
 * saveConfigFile merges those into the lines already on disk. A refused post leaves an editor
 * message on the item concerned, which the MESSAGE widget shows, and throws. The only state kept
 * here that changes is the map of wrong-password times, guarded by its own mutex; the item values
 * live in Config.
 */
#include "config/ConfigEditor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "config/Config.h"
#include "core/Exception.h"
#include "core/Files.h"
#include "core/Log.h"

namespace vz {

namespace {

constexpr const char* kCellStart = "<td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">";
constexpr const char* kCellEnd = "</td>";

String red(const char* text) {
  return String::seed + "<font color=\"#FF0000\">" + text + "</font>";
}

bool same(std::string_view a, std::string_view b) { return String(a).equalsIgnoreCase(b); }

// Must cover each password field that parseForm takes: maskedForm relies on this list, and a field
// missing here would be logged as typed.
bool isPasswordField(std::string_view name) {
  return same(name, "password") || same(name, "newPassword") || same(name, "newPassword2");
}

// One line of a posted form: the name runs to the first blank or "=", blanks may follow, then "="
// must come; the value is the rest of the line. False for a line without "=".
bool splitFormLine(std::string_view line, std::string_view& name, std::string_view& value) {
  size_t p = 0;
  while (p < line.size() && line[p] == ' ') p++;
  size_t start = p;
  while (p < line.size() && line[p] != ' ' && line[p] != '=') p++;
  name = line.substr(start, p - start);
  while (p < line.size() && line[p] == ' ') p++;
  if (p >= line.size() || line[p] != '=') return false;
  // Blanks after the "=" belong to the value: "a = b" gives the name "a" and the value " b".
  value = line.substr(p + 1);
  return true;
}

// Calls fn for each line without its line feed. An empty text gives no call, and a final line feed
// adds none: "a\nb\n" gives "a" and "b".
template <typename Fn>
void forEachLine(std::string_view text, Fn fn) {
  while (!text.empty()) {
    size_t end = text.find('\n');
    fn(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The name a configuration file line sets, as the reader sees it; empty for comments.
String nameOfFileLine(std::string_view line) {
  String name, value;
  Config::splitLine(line, name, value);
  return name;
}

// For a commented example line ("#name=value", blanks allowed around the name): the name.
String nameOfExampleLine(std::string_view line) {
  if (line.empty() || line[0] != '#') return String();
  std::string_view rest = line.substr(1);
  std::string_view name, value;
  if (!splitFormLine(rest, name, value)) return String();
  return String(name);
}

String readWholeFile(const String& path) {
  std::string text;
  FILE* f = fopen(path.bytes(), "rb");
  if (!f) return String();
  char piece[4096];
  size_t n;
  while ((n = fread(piece, 1, sizeof piece, f)) > 0) text.append(piece, n);
  fclose(f);
  return String(std::move(text));
}

// Replaces the file at path with text as a whole. The new file gets the old file's mode and
// owner; a link at path is followed, so the file it names is the one replaced and the link stays.
void replaceKeepingFile(const String& path, const String& text, const String& failure) {
  String target = path;
  char resolved[PATH_MAX];
  // With no file at path both realpath and stat fail, and replaceFile gets path itself with the
  // defaults of NewFile.
  if (realpath(path.bytes(), resolved)) target = resolved;
  NewFile how;
  struct stat old;
  if (stat(target.bytes(), &old) == 0) {
    how.mode = old.st_mode & 07777;
    how.exactMode = true;
    how.giveAway = true;
    how.uid = old.st_uid;
    how.gid = old.st_gid;
  }
  replaceFile(target, text, how, failure);
}

// The speeds a device select offers for the property at the end of name (0 means none).
std::vector<int> allowedValues(const String& name, bool& withUnit) {
  std::vector<int> values;
  withUnit = true;
  if (name.endsWith(".no")) {
    withUnit = false;
    for (int i = 1; i <= 19; i++) values.push_back(i);
    return values;
  }
  // Must come before the ".DVD-" test below, which this name would match as well.
  if (name.endsWith(".DVD-RAM")) {
    for (int i = 1; i <= 8; i++) values.push_back(i);
    return values;
  }
  int most = 64;
  if (name.endsWith(".DVD")) most = 32;
  if (name.indexOf(".DVD-") >= 0 || name.indexOf(".DVD+") >= 0) most = 16;
  for (int i = 1; i <= most; i++) {
    // Steps widen with speed: a limit of 16 gives 1, 2, 4, 6, 8, 10, 12, 16, and a limit of 32
    // adds 20, 24, 28, 32.
    if (i <= 2 || (i <= 12 && i % 2 == 0) || (i >= 16 && i % 4 == 0)) values.push_back(i);
  }
  return values;
}

}  // namespace

ConfigEditor::ConfigEditor(Config& config, Timing timing)
    : config_(config), timing_(std::move(timing)) {}

ConfigEditor& ConfigEditor::instance() {
  static ConfigEditor& editor = *new ConfigEditor(Config::instance());  // outlives page threads
  return editor;
}

String ConfigEditor::formWidget(const String& markerName) {
  if (markerName.startsWith("SELECT")) return selectWidget(markerName.substring(6));
  if (markerName.startsWith("MESSAGE")) {
    return config_.getItem(markerName.substring(7)).editorMessage();
  }
  return checkboxWidget(markerName);
}

// A browser sends nothing for an unchecked box, so the hidden field of the same name supplies
// "off". A checked box sends "off" and then "on", and editorPost applies them in that order, which
// leaves "on".
String ConfigEditor::checkboxWidget(const String& name) {
  bool checked = config_.getEditorBoolean(name);
  if (name == "useUTF8") {
    checked = config_.mkisofsWithUTF8();
    log(5, String::seed + "mkisofsWithUTF8=" + (checked ? 1 : 0));
  }
  return String::seed + "<input type=\"hidden\"" + " name=\"" + name + "\"" + " value=\"off\">" +
         "<input type=\"checkbox\"" + " name=\"" + name + "\"" + " value=\"on\"" +
         (checked ? " checked=\"checked\"" : "") + ">" + " " + name;
}

String ConfigEditor::selectWidget(const String& name) {
  // Compared as text, so an item of another type does not fail here; a value outside 0 to 3 marks
  // no option.
  String current = ConfigItem::toString(config_.getItem(name).editorValue());
  String out = "<select name=\"" + name + "\"" + " size=\"1\">\n";
  for (int v = 0; v < 4; v++) {
    out += String::seed + "\t<option " + (current == String(String::seed + v) ? "selected " : "") +
           "value=\"" + v + "\">" + kChoiceLabels[v] + "</option>\n";
  }
  out += "</select>";
  return out;
}

String ConfigEditor::deviceSelect(const String& name) {
  ConfigItem item = config_.getItem(name);
  // Has to precede std::get, which would throw std::bad_variant_access instead of an Exception for
  // another type.
  if (!item.isInteger()) throw Exception("Integer expected");
  int v = std::get<int>(item.editorValue());
  bool withUnit;
  std::vector<int> values = allowedValues(name, withUnit);
  // A value set in the file that the list does not offer stays selectable, so that saving the
  // page does not quietly turn it into "-".
  if (v > 0 && std::find(values.begin(), values.end(), v) == values.end()) {
    // Inserting at upper_bound keeps the list ascending: 14 goes between 12 and 16.
    values.insert(std::upper_bound(values.begin(), values.end(), v), v);
  }
  String attribute = htmlEscape(name.view());
  // "-" needs no selected mark: at 0 no listed value matches, and the browser shows the first
  // option.
  String out = "<select name=\"" + attribute + "\" size=\"1\">" + "<option value=\"0\">-</option>";
  for (int i : values) {
    out += String::seed + "<option" + (i == v ? " selected" : "") + " value=\"" + i + "\">" + i +
           (withUnit ? "x" : "") + "</option>";
  }
  out += "</select>\n";
  return out;
}

String ConfigEditor::deviceTable() {
  String out;
  for (const WriterConfig& writer : config_.writers()) {
    // Speed items of a writer are made on first use; the table shows them all.
    for (const char* column : kDeviceColumns) {
      try {
        config_.getDeviceInt(writer.itemPrefix, column);
      } catch (const Exception&) {
        // The writer number item is missing: deviceSelect reports it.
      }
    }
    out += String::seed + "<tr>" + kCellStart + deviceSelect(writer.itemPrefix + ".no") + kCellEnd;
    for (const char* column : kDeviceColumns) {
      out += String::seed + kCellStart + deviceSelect(writer.itemPrefix + "." + column) + kCellEnd;
    }
    out += "</tr>";
  }
  return out;
}

String ConfigEditor::configPage() {
  return String::seed + "<html>\n" + "<head><title>Configuration of Vedizodez</title></head>" +
         "<body>\n\n" + "<h1># Configuration of Vedizodez</h1>\n\n" +
         config_.writeConfigText(true) + "</body>\n" + "</html>\n";
}

String ConfigEditor::maskedForm(const String& text) {
  String out;
  bool first = true;
  forEachLine(text.view(), [&](std::string_view line) {
    if (!first) out += "\n";
    first = false;
    std::string_view name, value;
    if (splitFormLine(line, name, value) && isPasswordField(name) && !value.empty()) {
      // Keeps the line up to and including the "=": "password=abc" becomes "password=xxxx". The
      // fixed mask hides the length, while an empty value stays visibly empty.
      out += line.substr(0, line.size() - value.size());
      out += "xxxx";
    } else {
      out += line;
    }
  });
  return out;
}

// Drops the entries of all peers whose pause is over, which also keeps the map from growing, then
// looks for peer. With a pause of 1000 ms, a wrong password at 0 ms still blocks at 999 ms and no
// longer at 1000 ms.
bool ConfigEditor::peerMayTry(const String& peer) {
  std::lock_guard<std::mutex> lock(peersMutex_);
  auto now = timing_.clock();
  for (auto it = wrongPasswordAt_.begin(); it != wrongPasswordAt_.end();) {
    it = now - it->second >= timing_.wrongPasswordPause ? wrongPasswordAt_.erase(it) : ++it;
  }
  return wrongPasswordAt_.find(peer) == wrongPasswordAt_.end();
}

void ConfigEditor::recordWrongPassword(const String& peer) {
  std::lock_guard<std::mutex> lock(peersMutex_);
  wrongPasswordAt_[peer] = timing_.clock();
}

// Only sorts the lines; values are checked later in editorPost. Lines without "=", without a name
// or with an unknown name are dropped. The password names are tested before hasItem, so they never
// land in form.values.
ConfigEditor::Form ConfigEditor::parseForm(const String& text) const {
  Form form;
  forEachLine(text.view(), [&](std::string_view line) {
    std::string_view name, value;
    if (!splitFormLine(line, name, value) || name.empty()) return;
    if (same(name, "password")) {
      form.typed = String(value);
    } else if (same(name, "newPassword")) {
      form.newPassword = String(value);
    } else if (same(name, "newPassword2")) {
      form.newPassword2 = String(value);
    } else if (config_.hasItem(String(name))) {
      form.values.emplace_back(config_.getItem(String(name)).name(), String(value));
    }
  });
  return form;
}

void ConfigEditor::requirePassword(const String& typed, const String& peer) {
  Log::instance().debug("password", "input = <xxxx>");
  Log::instance().debug("password", "file = <xxxx>");
  bool allowed = peerMayTry(peer);
  // During the pause verifyPassword is not called, so even the right password is refused, with the
  // same message as a wrong one.
  bool right = allowed && config_.verifyPassword(typed);
  Log::instance().debug("password", right ? "the passwords match" : "the passwords differ");
  if (right) return;
  // Attempts made during the pause are not recorded, so they do not prolong it.
  if (allowed) recordWrongPassword(peer);
  config_.setEditorMessage("password", red("Invalid password"));
  throw Exception("Invalid password");
}

void ConfigEditor::checkPassword(const String& text, const String& peer) {
  Log::instance().debug("POST", maskedForm(text));
  requirePassword(parseForm(text).typed, peer);
  config_.setEditorMessage("password", String());
}

bool ConfigEditor::editorPost(const String& text, const String& peer) {
  Log::instance().debug("POST", maskedForm(text));
  Form form = parseForm(text);
  requirePassword(form.typed, peer);

  // Every value is checked before the first is taken, so a refused form changes nothing.
  if (!form.newPassword.isEmpty() && !(form.newPassword == form.newPassword2)) {
    config_.setEditorMessage("password", red("Do not match"));
    throw Exception("Do not match");
  }
  for (const auto& [name, value] : form.values) {
    // saveConfigFile gives each item one line, which a break inside a value would split.
    if (value.indexOf('\0') >= 0 || value.indexOf('\r') >= 0 || value.indexOf('\n') >= 0) {
      config_.setEditorMessage(name, red("No line break or NUL byte allowed"));
      throw Exception(name + ": a value must not contain a line break or a NUL byte");
    }
    // The 1 counts the "=", as the limit applies to the whole "name=value" line.
    if (name.length() + 1 + value.length() > Config::kMaxLineLength) {
      config_.setEditorMessage(name, red("Value too long"));
      throw Exception(name + ": value too long");
    }
    // The result is dropped; the call is made for the exception on text that does not fit the
    // item's type.
    config_.getItem(name).parse(value);
  }
  // For a name posted twice, the later value stays.
  for (const auto& [name, value] : form.values) config_.setEditorValue(name, value);

  // The values taken above remain editor values only. Unless a reload resets them first, the next
  // post without a new password copies them to the file values and saves them.
  if (!form.newPassword.isEmpty()) {
    config_.writePassword(form.newPassword);
    config_.setEditorMessage("password", String());
    return false;
  }
  std::vector<String> names;
  // The callback gets const items, so the names are gathered first and the items changed by name
  // afterwards.
  config_.forEachItem([&](const ConfigItem& item) { names.push_back(item.name()); });
  for (const String& name : names) config_.copyEditorToFile(name);
  config_.setEditorMessage("password", String());
  saveConfigFile();
  // Reached only once the file is written, since a failed save throws. 95 equals
  // kReloadPendingSeverity, which clearForReload removes.
  config_.setError(95, "Reload config pending", "Close all connections to Vedizodez!");
  return true;
}

// Each item looks for a line that already sets it, then for a commented example to replace, and is
// appended last: "#logDir=/a" turns into "logDir=/b" in its old place.
void ConfigEditor::saveConfigFile() {
  const String& file = config_.configFile();
  std::vector<std::string> lines;
  String old = readWholeFile(file);
  forEachLine(old.view(), [&](std::string_view line) { lines.emplace_back(line); });
  // A text that ends with a line feed leaves no empty last piece behind.
  if (!old.isEmpty() && old.endsWith("\n") && !lines.empty() && lines.back().empty()) {
    lines.pop_back();
  }

  config_.forEachItem([&](const ConfigItem& item) {
    const String& name = item.name();
    // Lines for these two names stay in the file as they are; a new password goes through
    // writePassword.
    if (name == "gracetime" || name == "password") return;
    bool isDevice = name.startsWith("device.");
    bool atDefault = item.fileValue() == item.defaultValue();
    std::string itemLine = item.itemLine().str();
    for (size_t i = 0; i < lines.size(); i++) {
      if (!nameOfFileLine(lines[i]).equalsIgnoreCase(name.view())) continue;
      // Writer detection may change the default of a device item, and a line left here would go on
      // naming the old one.
      if (isDevice && atDefault) {
        lines.erase(lines.begin() + static_cast<long>(i));
      } else {
        lines[i] = itemLine;
      }
      return;
    }
    // An item at its default that has no line gets none.
    if (atDefault) return;
    for (std::string& line : lines) {
      if (nameOfExampleLine(line).equalsIgnoreCase(name.view())) {
        line = itemLine;
        return;
      }
    }
    lines.push_back(itemLine);
  });

  String text;
  // The last line gets a line feed too, even if the old file ended without one.
  for (const std::string& line : lines) text += line + "\n";
  replaceKeepingFile(file, text, "Cannot write " + file);
}

}  // namespace vz
