// Login autostart: the entry, its hardening, the preference and the
// commands, in a temporary home.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "main/autostart.hpp"
#include "main/command_registry.hpp"
#include "main/context_state.hpp"

using namespace zelvo;
using namespace zelvo::startup;
namespace fs = std::filesystem;

namespace {
// One table for all tests in this group; each test brings its own app and home.
const framework::CommandTable& autostart_commands() {
  static const framework::CommandTable t = startup::build_command_table();
  return t;
}

// A fixture with a temporary home and the product name the entry is named by.
struct AutostartHome {
  // Declared first because home is built from f.tmp. Destruction runs in reverse, so both
  // variables are restored before the temporary folder is deleted.
  zt::AppFixture f;
  zt::ScopedEnv home{"HOME", (f.tmp / "home").string()};
  zt::ScopedEnv bundle{"APPIMAGE", "/opt/My Apps/Zelvo.AppImage"};
  AutostartHome() {
    auto ctx = std::make_shared<context::AppContext>();
    ctx->config.product_name = "Zelvo";
    f.app.state().manage(std::make_shared<AppContextState>(AppContextState{ctx}));
  }
  fs::path entry() const { return f.tmp / "home" / ".config" / "autostart" / "Zelvo.desktop"; }
  // Takes the program from APPIMAGE and the location from HOME, as the expectations below show, so
  // call it while the scoped values are in force.
  AutostartEntry target() const { return shell_autostart_entry("Zelvo"); }
};

// The expected entry text has no final newline, so a tail has to start with its own "\n".
std::string autostart_lines(const std::string& exec_line, const std::string& tail = "") {
  return "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Zelvo\nComment=Zelvo startup script\n" + exec_line +
         "\nStartupNotify=false\nTerminal=false" + tail;
}
}  // namespace

TEST(Autostart, HardeningQuotesTheProgramAndAddsTryExec) {
  struct Case {
    const char* name;
    std::string program;
    std::string exec;     // the hardened Exec value
    std::string try_exec;
  };
  // The two keys are escaped differently. In Exec a percent sign is doubled, since a single one
  // starts a field code, and a backslash is escaped once for the quoting and once more for the
  // string value: one in the path becomes four. TryExec is a plain string, so the percent sign
  // stays single and the backslash becomes two.
  const Case cases[] = {
      {"plain", "/usr/bin/zelvo-desktop", "/usr/bin/zelvo-desktop --hidden", "/usr/bin/zelvo-desktop"},
      {"space", "/opt/My Apps/zelvo", "\"/opt/My Apps/zelvo\" --hidden", "/opt/My Apps/zelvo"},
      {"percent", "/opt/50%/zelvo", "/opt/50%%/zelvo --hidden", "/opt/50%/zelvo"},
      {"backslash", "/opt/a\\b/zelvo", "\"/opt/a\\\\\\\\b/zelvo\" --hidden", "/opt/a\\\\b/zelvo"},
      {"dollar and quote", "/opt/$x\"/z", "\"/opt/\\\\$x\\\\\"/z\" --hidden", "/opt/$x\"/z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hardened = hardened_entry_text(autostart_entry_text("Zelvo", c.program));
    ASSERT_TRUE(hardened);
    EXPECT_EQ(*hardened, autostart_lines("Exec=" + c.exec, "\nTryExec=" + c.try_exec));
    // Text that is already hardened yields no result, so repeated starts cannot quote or escape
    // the path a second time.
    EXPECT_FALSE(hardened_entry_text(*hardened)) << "hardening ran twice";
    // The deep-link handler entry names its program the same way, so that a
    // removed program leaves no handler that runs nothing.
    const std::string handler_exec = c.exec.substr(0, c.exec.size() - std::string(" --hidden").size());
    // The handler has the same quoted program and TryExec, with " %u" where the autostart entry
    // has " --hidden". The argument stays outside the quotes, or it would be read as part of the
    // program's path.
    EXPECT_EQ(deep_link_handler_entry_text("Zelvo", c.program, {"zelvo", "zelvo-run"}),
              "[Desktop Entry]\nType=Application\nName=Zelvo\nExec=" + handler_exec + " %u\nTryExec=" + c.try_exec +
                  "\nTerminal=false\nNoDisplay=true\nMimeType=x-scheme-handler/zelvo;x-scheme-handler/zelvo-run;\n");
  }
  // An Exec line without "--hidden" is quoted without gaining it.
  EXPECT_EQ(hardened_entry_text("[Desktop Entry]\nExec=/opt/a b/z"),
            std::optional<std::string>("[Desktop Entry]\nExec=\"/opt/a b/z\"\nTryExec=/opt/a b/z"));
  // Without an Exec line there is no program to quote or to name in TryExec, so no text comes
  // back.
  EXPECT_FALSE(hardened_entry_text("[Desktop Entry]\nName=Zelvo"));
}

TEST(Autostart, SetLaunchAtLoginWritesTheHardenedEntryAndRemovesIt) {
  AutostartHome h;
  auto on = h.f.call(autostart_commands(), "set_launch_at_login", {{"enabled", true}});
  ASSERT_TRUE(on.ok) << on.text;
  EXPECT_EQ(on.text, "true");
  const std::string written = zt::read_file(h.entry());
  EXPECT_EQ(written, autostart_lines("Exec=\"/opt/My Apps/Zelvo.AppImage\" --hidden",
                                "\nTryExec=/opt/My Apps/Zelvo.AppImage"));
  // The choice is stored apart from the entry, as JSON text with a newline.
  EXPECT_EQ(zt::read_file(h.f.config() / kLaunchAtLoginFile), "true\n");
  // Hardening the file on disk again must leave it byte for byte the same.
  harden_autostart_entry(h.target());
  EXPECT_EQ(zt::read_file(h.entry()), written);
  EXPECT_EQ(h.f.call(autostart_commands(), "get_launch_at_login").text, "true");

  auto off = h.f.call(autostart_commands(), "set_launch_at_login", {{"enabled", false}});
  ASSERT_TRUE(off.ok) << off.text;
  EXPECT_EQ(off.text, "false");
  EXPECT_FALSE(fs::exists(h.entry()));
  // Switching off records "false" instead of deleting the file, which keeps a refusal distinct
  // from a choice never made; reconcile_autostart treats the two differently.
  EXPECT_EQ(zt::read_file(h.f.config() / kLaunchAtLoginFile), "false\n");

  auto missing = h.f.call(autostart_commands(), "set_launch_at_login");
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.text.find("enabled"), std::string::npos) << missing.text;
}

TEST(Autostart, AProgramPathWithALineBreakIsRefusedAndNothingIsWritten) {
  AutostartHome h;
  // Shadows the value set by h and is destroyed before it, so the variables unwind in the right
  // order. Written as it is, this path would split the Exec line and put "Hidden=true.AppImage" on
  // a line of its own.
  zt::ScopedEnv bundle{"APPIMAGE", "/opt/Zelvo\nHidden=true.AppImage"};
  auto on = h.f.call(autostart_commands(), "set_launch_at_login", {{"enabled", true}});
  EXPECT_FALSE(on.ok);
  EXPECT_NE(on.text.find("line break"), std::string::npos) << on.text;
  EXPECT_FALSE(fs::exists(h.entry()));
  // The preference must not be recorded either, or it would claim an autostart that has no entry.
  EXPECT_FALSE(fs::exists(h.f.config() / kLaunchAtLoginFile));
}

TEST(Autostart, AnEntrySwitchedOffInTheDesktopReportsFalseAndIsNotRewrittenAtStart) {
  // Two ways a desktop marks an entry as off. The second carries blanks around it, so the check
  // has to tolerate surrounding white space.
  for (const char* off : {"Hidden=true", "  X-GNOME-Autostart-enabled=false \t"}) {
    SCOPED_TRACE(off);
    AutostartHome h;
    fs::create_directories(h.entry().parent_path());
    // The Exec line is unhardened and names another program, so any rewrite at start would show up
    // in the comparison below.
    const std::string text = autostart_lines("Exec=/usr/bin/zelvo --hidden", std::string("\n") + off);
    zt::write_file(h.entry(), text);
    EXPECT_EQ(h.f.call(autostart_commands(), "get_launch_at_login").text, "false");
    reconcile_autostart(h.f.app, h.target());
    EXPECT_EQ(zt::read_file(h.entry()), text);
    EXPECT_FALSE(fs::exists(h.f.config() / kLaunchAtLoginFile));
    // Turning it on again writes a fresh, enabled entry.
    EXPECT_EQ(h.f.call(autostart_commands(), "set_launch_at_login", {{"enabled", true}}).text, "true");
    EXPECT_EQ(zt::read_file(h.entry()).find(off), std::string::npos);
  }
}

TEST(Autostart, StartUpRewritesAnEnabledEntryAndRecordsTrueOnlyWhenNothingIsRecorded) {
  // The empty string stands for no preference file at all: the test below skips writing one.
  for (const char* recorded : {"", "false\n"}) {
    SCOPED_TRACE(recorded);
    AutostartHome h;
    fs::create_directories(h.entry().parent_path());
    // A stale program path, as left behind when the application has moved; the start must replace
    // it with the current one.
    zt::write_file(h.entry(), autostart_lines("Exec=/old/place --hidden"));
    if (*recorded) {
      fs::create_directories(h.f.config());
      zt::write_file(h.f.config() / kLaunchAtLoginFile, recorded);
    }
    reconcile_autostart(h.f.app, h.target());
    EXPECT_EQ(zt::read_file(h.entry()), autostart_lines("Exec=\"/opt/My Apps/Zelvo.AppImage\" --hidden",
                                                   "\nTryExec=/opt/My Apps/Zelvo.AppImage"));
    // A recorded "false" survives even though the entry is enabled and gets rewritten; "true" is
    // filled in only where no file existed.
    EXPECT_EQ(zt::read_file(h.f.config() / kLaunchAtLoginFile), *recorded ? recorded : "true\n");
  }
  // No entry: nothing is created and nothing recorded.
  AutostartHome h;
  // A missing entry means autostart is off, so a start must not switch it on or record a choice
  // for the user.
  reconcile_autostart(h.f.app, h.target());
  EXPECT_FALSE(fs::exists(h.entry()));
  EXPECT_FALSE(fs::exists(h.f.config() / kLaunchAtLoginFile));
}
