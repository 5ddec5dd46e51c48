/*
 * Exercises the configuration editor as its web pages use it: widgets and tables are built from
 * the configuration, a posted form is checked and stored, and the config file is saved. Each test
 * starts from a small file loaded into a fresh Config, calls the editor, and then looks at what it
 * returned, at the values and messages held by Config or at the files on disk. The editor takes
 * its time from now_, so the pause after a wrong password passes without real waiting.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "ConfigTestSupport.h"
#include "config/Config.h"
#include "config/ConfigEditor.h"
#include "core/CapturedLog.h"
#include "support/Thrown.h"

namespace vz {
namespace {

using testing::ConfigTree;
using Clock = std::chrono::steady_clock;

// A loaded configuration with a known editor password, an editor whose clock the test moves, and
// one writer with its number item.
class Editor : public ::testing::Test {
 protected:
  void SetUp() override { start("# site settings\nportNo = 12411\n"); }

  // Loads the given text and builds a new editor on it. A test may call it again to begin with
  // another file; both objects are then replaced, and writers added before are gone with the old
  // Config.
  void start(const std::string& file) {
    tree_.writeConfig(file);
    config_ = tree_.make();
    config_->load("");
    config_->writePassword("secret");
    ConfigEditor::Timing timing;
    timing.clock = [this] { return now_; };
    editor_ = std::make_unique<ConfigEditor>(*config_, timing);
  }
  void addWriter(const char* prefix, int no) {
    WriterConfig writer;
    writer.itemPrefix = prefix;
    config_->addWriter(writer);
    config_->addItem(ConfigItem(String(prefix) + ".no", no));
  }
  // Returns the text of the exception, or "(nothing thrown)" when the form was accepted. The
  // address matters because the pause after a wrong password is kept per address.
  std::string post(const std::string& form, const char* peer = "10.0.0.1") {
    return test::thrownBy([&] { editor_->editorPost(form, peer); });
  }
  std::string file() const { return tree_.read("etc/config"); }
  std::string editorText(const char* name) const {
    return ConfigItem::toString(config_->getItem(name).editorValue()).str();
  }
  std::string message(const char* name) const {
    return config_->getItem(name).editorMessage().str();
  }

  ConfigTree tree_;
  std::unique_ptr<Config> config_;
  // Declared after config_ so that it is destroyed first and does not outlive the configuration it
  // works on.
  std::unique_ptr<ConfigEditor> editor_;
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1);
};

TEST_F(Editor, WidgetsAsThePagesShowThem) {
  config_->setEditorValue("showUsers", "off");
  config_->setEditorValue("verify", "2");
  // Browsers leave an unchecked box out of the form. The hidden field before it posts off in that
  // case; when the box is checked both are sent and the later one, on, counts.
  EXPECT_EQ(editor_->formWidget("showUsers").str(),
            "<input type=\"hidden\" name=\"showUsers\" value=\"off\"><input type=\"checkbox\" "
            "name=\"showUsers\" value=\"on\"> showUsers");
  EXPECT_EQ(editor_->formWidget("anonymousUse").str(),
            "<input type=\"hidden\" name=\"anonymousUse\" value=\"off\"><input type=\"checkbox\" "
            "name=\"anonymousUse\" value=\"on\" checked=\"checked\"> anonymousUse");
  // A prefix of the name picks the widget: SELECT gives a list, MESSAGE the item's message, and a
  // plain name a checkbox.
  EXPECT_EQ(editor_->formWidget("SELECTverify").str(),
            "<select name=\"verify\" size=\"1\">\n"
            "\t<option value=\"0\"><i18n>Never</i18n></option>\n"
            "\t<option value=\"1\"><i18n>Option</i18n> (<i18n>off</i18n>)</option>\n"
            "\t<option selected value=\"2\"><i18n>Option</i18n> (<i18n>on</i18n>)</option>\n"
            "\t<option value=\"3\"><i18n>Always</i18n></option>\n"
            "</select>");

  // useUTF8 shows what mkisofs can do, whatever the item says.
  config_->setEditorValue("useUTF8", "off");
  config_->setMkisofsWithUTF8(true);
  EXPECT_NE(editor_->formWidget("useUTF8").indexOf("checked=\"checked\""), -1);
  config_->setMkisofsWithUTF8(false);
  EXPECT_EQ(editor_->formWidget("useUTF8").indexOf("checked"), -1);

  EXPECT_EQ(test::thrownBy([&] { editor_->formWidget("noSuchItem"); }),
            "noSuchItem does not exist");
  EXPECT_EQ(test::thrownBy([&] { editor_->formWidget("portNo"); }),
            "invalid item in getEditorBoolean");
  EXPECT_EQ(test::thrownBy([&] { editor_->formWidget("SELECTnoSuchItem"); }),
            "noSuchItem does not exist");

  config_->setEditorMessage("password", "<font color=\"#FF0000\">Invalid password</font>");
  EXPECT_EQ(editor_->formWidget("MESSAGEpassword").str(),
            "<font color=\"#FF0000\">Invalid password</font>");
}

TEST_F(Editor, DeviceSelectsOfferTheSpeedsOfTheirMedium) {
  addWriter("device.SIM-0", 3);
  config_->addItem(ConfigItem("device.SIM-0.DVD-R", 16));
  config_->addItem(ConfigItem("device.SIM-0.DVD-RAM", 0));
  config_->addItem(ConfigItem("device.SIM-0.CD-R", 48));
  config_->addItem(ConfigItem("device.SIM-0.DVD", 40));
  config_->addItem(ConfigItem("device.SIM-0.flag", true));

  // Boils a select down to its labels, with a star after the selected one. Each label lies between
  // the end of a tag and the start of the next; the search back from there finds the option it
  // belongs to. The first match ends the select tag itself, and its empty label adds nothing.
  auto values = [&](const char* name) {
    std::string select = editor_->deviceSelect(name).str();
    std::string shown;
    for (size_t at = select.find("\">"); at != std::string::npos; at = select.find("\">", at)) {
      at += 2;
      size_t end = select.find('<', at);
      shown += (shown.empty() ? "" : " ") + select.substr(at, end - at);
      if (select.compare(select.rfind("<option", at), 16, "<option selected") == 0) shown += "*";
    }
    return shown;
  };
  EXPECT_EQ(values("device.SIM-0.no"), "- 1 2 3* 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19");
  EXPECT_EQ(values("device.SIM-0.DVD-R"), "- 1x 2x 4x 6x 8x 10x 12x 16x*");
  // The item is 0, so no option is marked and a browser shows the first one, a dash.
  EXPECT_EQ(values("device.SIM-0.DVD-RAM"), "- 1x 2x 3x 4x 5x 6x 7x 8x");
  EXPECT_EQ(values("device.SIM-0.CD-R"),
            "- 1x 2x 4x 6x 8x 10x 12x 16x 20x 24x 28x 32x 36x 40x 44x 48x* 52x 56x 60x 64x");
  // A value the list does not offer stays selectable rather than turning into "-" on save.
  EXPECT_EQ(values("device.SIM-0.DVD"), "- 1x 2x 4x 6x 8x 10x 12x 16x 20x 24x 28x 32x 40x*");

  EXPECT_EQ(editor_->deviceSelect("device.SIM-0.DVD-R").str(),
            "<select name=\"device.SIM-0.DVD-R\" size=\"1\"><option value=\"0\">-</option>"
            "<option value=\"1\">1x</option><option value=\"2\">2x</option>"
            "<option value=\"4\">4x</option><option value=\"6\">6x</option>"
            "<option value=\"8\">8x</option><option value=\"10\">10x</option>"
            "<option value=\"12\">12x</option><option selected value=\"16\">16x</option>"
            "</select>\n");
  EXPECT_EQ(test::thrownBy([&] { editor_->deviceSelect("device.SIM-0.flag"); }),
            "Integer expected");
}

// The second prefix contains a quote and a tag, so unescaped output would add markup of its own.
// Eleven selects for each of two writers make 22.
TEST_F(Editor, DeviceTableHasOneRowOfElevenSelectsPerWriter) {
  addWriter("device.SIM-0", 1);
  addWriter("device.\"<b>-1", 2);
  std::string table = editor_->deviceTable().str();
  EXPECT_TRUE(
      table.starts_with("<tr><td bgcolor=\"<i18n>colorTableCellBackground</i18n>\">"
                        "<select name=\"device.SIM-0.no\" size=\"1\">"))
      << table;
  size_t rows = 0, selects = 0;
  for (size_t at = table.find("<tr>"); at != std::string::npos; at = table.find("<tr>", at + 1)) {
    rows++;
  }
  for (size_t at = table.find("<select"); at != std::string::npos;
       at = table.find("<select", at + 1)) {
    selects++;
  }
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(selects, 22u);
  EXPECT_NE(table.find("name=\"device.SIM-0.DVD+R_DL\""), std::string::npos);
  // A writer identity the drive reported is an attribute value, not markup.
  EXPECT_NE(table.find("name=\"device.&quot;&lt;b&gt;-1.CD\""), std::string::npos);
  EXPECT_EQ(table.find("<b>"), std::string::npos);
  EXPECT_TRUE(table.ends_with("</select>\n</td></tr>"));
}

TEST_F(Editor, ConfigPageWrapsTheHtmlFormAndEscapesValues) {
  config_->setFileValue("mkisofsArgs", "-V \"<script>\"");
  config_->commit();
  std::string page = editor_->configPage().str();
  EXPECT_TRUE(
      page.starts_with("<html>\n<head><title>Configuration of Vedizodez</title></head>"
                       "<body>\n\n<h1># Configuration of Vedizodez</h1>\n\n"
                       "<h2># 1. Features</h2>\naudioCDSupport = on<br>\n"))
      << page;
  EXPECT_TRUE(page.ends_with("</body>\n</html>\n"));
  EXPECT_NE(page.find("mkisofsArgs = -V &quot;&lt;script&gt;&quot;<br>\n"), std::string::npos);
}

TEST_F(Editor, CheckboxPostsStoreTheLastValueOfEachName) {
  // One name and value per line. anonymousUse comes twice, as a checked box posts it, and ends up
  // on; showUsers comes once and ends up off. The line without an equals sign and the unknown name
  // are passed over without an error, and HISTORYLENGTH finds historyLength despite its case.
  EXPECT_EQ(post("password=secret\nshowUsers=off\nanonymousUse=off\nanonymousUse=on\n"
                 "no equals sign here\nnoSuchItem=1\nHISTORYLENGTH=7"),
            "(nothing thrown)");
  EXPECT_FALSE(config_->getEditorBoolean("showUsers"));
  EXPECT_TRUE(config_->getEditorBoolean("anonymousUse"));
  EXPECT_EQ(editorText("historyLength"), "7");
  EXPECT_EQ(config_->errorText().str(), "Reload config pending");
  EXPECT_EQ(config_->errorHelp().str(), "Close all connections to Vedizodez!");
  EXPECT_EQ(config_->errorSeverity(), 95);
  std::string saved = file();
  EXPECT_NE(saved.find("\nshowUsers=off\n"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\nhistoryLength=7\n"), std::string::npos) << saved;
  EXPECT_EQ(saved.find("anonymousUse"), std::string::npos) << "at its default";
  // The password that opened the editor is in the form as well, but neither its name nor its text
  // may get into the file.
  EXPECT_EQ(saved.find("secret"), std::string::npos);
  EXPECT_EQ(saved.find("password"), std::string::npos);
}

// A form is taken whole or not at all: each case posts a historyLength, and the old 10 must
// remain. In the last one showUsers=off is valid and comes before the bad number, yet it must not
// be stored either.
TEST_F(Editor, RefusedPostsChangeNothing) {
  std::string before = file();
  struct Case {
    // A std::string, because one form contains a NUL byte that would end a C string early.
    std::string form;
    std::string thrown;
    const char* messageItem;
    std::string message;
  } cases[] = {
      {"password=wrong\nhistoryLength=3", "Invalid password", "password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      {"historyLength=3", "Invalid password", "password",
       "<font color=\"#FF0000\">Invalid password</font>"},
      {"password=secret\nhistoryLength=3\nnewPassword=one\nnewPassword2=two", "Do not match",
       "password", "<font color=\"#FF0000\">Do not match</font>"},
      {"password=secret\nhistoryLength=3\ncdrecordArgs=a" + std::string(1, '\0') + "b=c",
       "cdrecordArgs: a value must not contain a line break or a NUL byte", "cdrecordArgs",
       "<font color=\"#FF0000\">No line break or NUL byte allowed</font>"},
      {"password=secret\nhistoryLength=3\ncdrecordArgs=" + std::string(1100, 'o'),
       "cdrecordArgs: value too long", "cdrecordArgs",
       "<font color=\"#FF0000\">Value too long</font>"},
      {"password=secret\nshowUsers=off\nhistoryLength=many", "invalid integer <many>", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form.substr(0, 60));
    // Lets the pause from the case before run out. Otherwise the cases with the right password
    // would be refused as Invalid password and not for their own fault.
    now_ += std::chrono::seconds(5);
    EXPECT_EQ(post(c.form), c.thrown);
    if (c.messageItem) {
      EXPECT_EQ(message(c.messageItem), c.message);
    }
    EXPECT_EQ(editorText("historyLength"), "10");
    EXPECT_TRUE(config_->getEditorBoolean("showUsers"));
    EXPECT_EQ(file(), before);
    EXPECT_EQ(config_->errorSeverity(), 0);
  }
  EXPECT_TRUE(config_->verifyPassword("secret"));
}

TEST_F(Editor, NewPasswordIsStoredWhenBothFieldsAgree) {
  std::string before = file();
  EXPECT_EQ(post("password=secret\nnewPassword=better\nnewPassword2=better"), "(nothing thrown)");
  EXPECT_TRUE(config_->verifyPassword("better"));
  EXPECT_FALSE(config_->verifyPassword("secret"));
  // Passwords have a file of their own, etc/password, so config stays the same byte for byte;
  // there the new one must not appear in plain text.
  EXPECT_EQ(file(), before);
  EXPECT_EQ(tree_.read("etc/password").find("better"), std::string::npos);
}

TEST_F(Editor, WrongPasswordPausesThatAddressOnly) {
  EXPECT_EQ(post("password=guess\nhistoryLength=3"), "Invalid password");
  now_ += std::chrono::milliseconds(500);
  // Within the pause even the right password is not checked for that address...
  EXPECT_EQ(post("password=secret\nhistoryLength=3"), "Invalid password");
  EXPECT_EQ(editorText("historyLength"), "10");
  // ...while another address is served.
  EXPECT_EQ(post("password=secret\nhistoryLength=4", "10.0.0.2"), "(nothing thrown)");
  // Now 1100 ms have passed since the wrong guess and 600 ms since the refused try, and the first
  // address is served again.
  now_ += std::chrono::milliseconds(600);
  EXPECT_EQ(post("password=secret\nhistoryLength=5"), "(nothing thrown)");
  EXPECT_EQ(editorText("historyLength"), "5");
}

TEST_F(Editor, PasswordsNeverReachTheLog) {
  test::CapturedLog log(5, "POST password");
  post("password=hunter2\nnewPassword=fresh1\nnewPassword2=fresh2\nhistoryLength=3");
  // Past the pause, so that this post gets as far as comparing the password and logs a match.
  now_ += std::chrono::seconds(5);
  post("password=secret\nnewPassword=fresh1\nnewPassword2=fresh2\nhistoryLength=3");
  std::string text = log.text();
  EXPECT_NE(text.find("password=xxxx"), std::string::npos) << text;
  EXPECT_NE(text.find("historyLength=3"), std::string::npos) << text;
  EXPECT_NE(text.find("input = <xxxx>"), std::string::npos) << text;
  EXPECT_NE(text.find("the passwords differ"), std::string::npos) << text;
  EXPECT_NE(text.find("the passwords match"), std::string::npos) << text;
  for (const char* secret : {"hunter2", "secret", "fresh1", "fresh2"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The name decides, not the value: text after the equals sign of a password field is masked, its
  // leading space included, an empty value stays empty, and x=password is left alone.
  EXPECT_EQ(ConfigEditor::maskedForm("password=\nnewPassword = abc\nx=password").str(),
            "password=\nnewPassword =xxxx\nx=password");
}

TEST_F(Editor, SaveKeepsTheFileAroundTheChangedLines) {
  // Changed lines are rewritten in place, the unknown frobnicate and the untouched DVD line keep
  // their spelling, and the commented maxOpenSessions becomes an active line. The last line uses a
  // space and has no line feed; it is rewritten as name=value with one, so that historyLength,
  // which has no line yet, can follow.
  start(
      "# site settings\n"
      "portNo = 12411\n"
      "frobnicate = yes\n"
      "#maxOpenSessions = 3\n"
      "device.SIM-0.CD-R=8\n"
      "device.SIM-0.DVD=4\n"
      "showUsers on");
  addWriter("device.SIM-0", 1);
  config_->setFileValue("portNo", "12500");
  config_->setFileValue("maxOpenSessions", "4");
  config_->setFileValue("showUsers", "off");
  config_->setFileValue("historyLength", "20");
  // A speed of 0 removes the device line instead of writing 0.
  config_->setFileValue("device.SIM-0.CD-R", "0");
  config_->setFileValue("password", "typed");
  editor_->saveConfigFile();
  EXPECT_EQ(file(),
            "# site settings\n"
            "portNo=12500\n"
            "frobnicate = yes\n"
            "maxOpenSessions=4\n"
            "device.SIM-0.DVD=4\n"
            "showUsers=off\n"
            "historyLength=20\n");
}

TEST_F(Editor, SaveReplacesTheFileWholeAndReportsFailures) {
  namespace fs = std::filesystem;
  // config becomes a relative link to config.real. Saving has to replace the file the link points
  // to; a rename over the link would leave the real file old and lose the link.
  std::string real = tree_.etc() + "/config.real";
  fs::rename(tree_.etc() + "/config", real);
  fs::create_symlink("config.real", tree_.etc() + "/config");
  chmod(real.c_str(), 0640);
  struct stat before;
  ASSERT_EQ(stat(real.c_str(), &before), 0);

  config_->setFileValue("historyLength", "4");
  editor_->saveConfigFile();
  struct stat after;
  ASSERT_EQ(stat(real.c_str(), &after), 0);
  EXPECT_TRUE(fs::is_symlink(tree_.etc() + "/config"));
  // The old file still exists while the new one is written, so a different inode shows that it was
  // replaced, not overwritten. A reader who has the old one open keeps a complete text.
  EXPECT_NE(after.st_ino, before.st_ino) << "written through a new file";
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_NE(tree_.read("etc/config.real").find("\nhistoryLength=4\n"), std::string::npos);
  EXPECT_FALSE(fs::exists(real + ".new"));

  // A directory where the new file cannot be made (also as root: it does not exist).
  tree_.env()["CONFIGDIR"] = tree_.root() + "/gone";
  Config elsewhere([this](const char* name) -> const char* {
    auto it = tree_.env().find(name);
    return it == tree_.env().end() ? nullptr : it->second.c_str();
  });
  ConfigEditor failing(elsewhere);
  elsewhere.setFileValue("historyLength", "4");
  EXPECT_EQ(test::thrownBy([&] { failing.saveConfigFile(); }),
            "Cannot write " + tree_.root() + "/gone/config");
}

}  // namespace
}  // namespace vz
