// The preference and marker files and the commands over them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app_fixture.hpp"
#include "logging/log.hpp"
#include "main/command_registry.hpp"
#include "main/preferences.hpp"

using namespace zelvo;
using namespace zelvo::startup;
namespace fs = std::filesystem;

namespace {
// A function-local static, built on first use and shared by the tests below; the state that
// commands change lives in each fixture.
const framework::CommandTable& shell_table() {
  static const framework::CommandTable t = startup::build_command_table();
  return t;
}
}  // namespace

// Runs the start-up read once per row, each in a fresh fixture, and checks the returned value, the
// stored state and the warnings together.
TEST(CloseToTrayPreference, StartUpReadTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    // Makes a folder under the preference's name, so the path exists but cannot be read as a file.
    bool directory_instead = false;
    bool expected;
    std::string warning;  // the start of the one warning, or empty for none
  };
  // Surrounding blanks are dropped and the rest must match exactly: " true\n" becomes true, while
  // "TRUE" is refused with a warning and reads as off. Text that is no known word is "invalid";
  // bytes that are not UTF-8, or a folder, are "could not read". A missing file is the normal
  // first start and gives no warning.
  const Case cases[] = {
      {"missing file", std::nullopt, false, false, ""},
      {"written on", "true\n", false, true, ""},
      {"blanks around", " true\n", false, true, ""},
      {"written off", "false\n", false, false, ""},
      {"off without newline", "false", false, false, ""},
      {"capitals", "TRUE", false, false, "Ignoring invalid close-to-tray preference "},
      {"other word", "yes\n", false, false, "Ignoring invalid close-to-tray preference "},
      {"empty", "", false, false, "Ignoring invalid close-to-tray preference "},
      {"not UTF-8", "tru\xff", false, false, "Could not read close-to-tray preference "},
      {"a folder in its place", std::nullopt, true, false, "Could not read close-to-tray preference "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::AppFixture f;
    auto state = std::make_shared<CloseToTrayState>();
    state->set(!c.expected);  // the read must overwrite whatever was there
    f.app.state().manage(state);
    const fs::path file = f.config() / kCloseToTrayFile;
    // The folder exists in each case, so "missing file" tests the absence of the file alone.
    fs::create_directories(f.config());
    if (c.content) zt::write_file(file, *c.content);
    if (c.directory_instead) fs::create_directories(file);

    log::Capture logs;
    EXPECT_EQ(load_close_to_tray(f.app), c.expected);
    EXPECT_EQ(state->get(), c.expected);
    // Just the warnings are counted; lines at other levels may appear without failing the case.
    std::vector<log::Capture::Record> warnings;
    for (const auto& r : logs.records())
      if (r.level == log::Level::Warn) warnings.push_back(r);
    if (c.warning.empty()) {
      // The streamed text is evaluated only when the check fails, so front() is not reached on an
      // empty list.
      EXPECT_TRUE(warnings.empty()) << warnings.front().message;
    } else {
      // An ASSERT, because the lines below index the first warning.
      ASSERT_EQ(warnings.size(), 1u);
      EXPECT_EQ(warnings[0].message.rfind(c.warning + file.string() + ": ", 0), 0u) << warnings[0].message;
      EXPECT_EQ(warnings[0].target, "zelvo_desktop");
    }
  }
}

// The state starts as true, so the false at the end can only come from the load itself: with no
// folder to read from, it still resets the state instead of leaving it.
TEST(CloseToTrayPreference, UnknownFolderIsOffWithAWarning) {
  zt::AppFixture f;
  f.shell->dir.reset();
  auto state = std::make_shared<CloseToTrayState>();
  state->set(true);
  f.app.state().manage(state);
  log::Capture logs;
  EXPECT_FALSE(load_close_to_tray(f.app));
  EXPECT_FALSE(state->get());
  EXPECT_TRUE(logs.contains(log::Level::Warn,
                            "Could not determine app configuration directory: no configuration folder in this test"));
}

// Checks the reply, the file and the state after each change. The reply is the new value as JSON,
// and get_close_to_tray then confirms that the state followed.
TEST(CloseToTrayPreference, CommandWritesTheFileBeforeTheStateChanges) {
  zt::AppFixture f;
  f.app.state().manage(std::make_shared<CloseToTrayState>());
  const fs::path file = f.config() / kCloseToTrayFile;

  auto on = f.call(shell_table(), "set_close_to_tray", {{"enabled", true}});
  EXPECT_TRUE(on.ok);
  EXPECT_EQ(on.text, "true");
  EXPECT_EQ(zt::read_file(file), "true\n");
  EXPECT_EQ(f.call(shell_table(), "get_close_to_tray").text, "true");

  EXPECT_EQ(f.call(shell_table(), "set_close_to_tray", {{"enabled", false}}).text, "false");
  EXPECT_EQ(zt::read_file(file), "false\n");
  EXPECT_EQ(f.call(shell_table(), "get_close_to_tray").text, "false");

  // Without the argument nothing runs.
  auto missing = f.call(shell_table(), "set_close_to_tray");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text,
            "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray missing required key "
            "enabled");
  // The refused call must leave the last saved value on disk.
  EXPECT_EQ(zt::read_file(file), "false\n");
}

// The failing side of the order "file first, then state": the write cannot succeed, so the state
// must still be false afterwards, and page and disk keep agreeing.
TEST(CloseToTrayPreference, FolderThatCannotBeMadeKeepsTheStateAsItWas) {
  zt::AppFixture f;
  f.app.state().manage(std::make_shared<CloseToTrayState>());
  // A regular file where the configuration folder should be.
  fs::create_directories(f.config().parent_path());
  zt::write_file(f.config(), "not a folder");

  auto r = f.call(shell_table(), "set_close_to_tray", {{"enabled", true}});
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.text.rfind("Failed to create app configuration directory " + f.config().string() + ": ", 0), 0u)
      << r.text;
  // Checks that the system's error number is passed on without fixing which one it is.
  EXPECT_NE(r.text.find("(os error "), std::string::npos) << r.text;
  EXPECT_EQ(f.call(shell_table(), "get_close_to_tray").text, "false");

  // The folder's own failure when it cannot be known at all.
  f.shell->dir.reset();
  EXPECT_EQ(f.call(shell_table(), "set_close_to_tray", {{"enabled", true}}).text,
            "Could not determine app configuration directory: no configuration folder in this test");
}

// The marker makes a difference only together with the flag, yet it is removed on an ordinary
// start too; otherwise a left-over marker would make some later hidden start show its window.
TEST(InAppRelaunch, HiddenDecisionConsumesTheMarker) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    bool marker;
    bool hidden;
  };
  // The flag is compared as a whole argument at any position, so {"--hidden"} alone is a hidden
  // start, while "--hidden=1" and "--Hidden" are not.
  const Case cases[] = {
      {"hidden start, no marker", {"zelvo-desktop", "--hidden"}, false, true},
      {"hidden start after an in-app relaunch", {"zelvo-desktop", "--hidden"}, true, false},
      {"ordinary start", {"zelvo-desktop"}, false, false},
      {"ordinary start with a left-over marker", {"zelvo-desktop"}, true, false},
      {"the flag counts anywhere, even as the program", {"--hidden"}, false, true},
      {"only the exact flag counts", {"zelvo-desktop", "--hidden=1", "--Hidden"}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    if (c.marker) zt::write_file(dir / kInAppRelaunchFile, "relaunching\n");
    EXPECT_EQ(decide_launched_hidden(dir.path(), c.argv), c.hidden);
    EXPECT_FALSE(fs::exists(dir / kInAppRelaunchFile)) << "the marker outlived the start";
  }
  // Without a folder only the flag decides.
  EXPECT_TRUE(decide_launched_hidden(std::nullopt, {"zelvo-desktop", "--hidden"}));
}

TEST(InAppRelaunch, MarkIsWrittenOnlyByAHiddenProcess) {
  zt::TempDir tmp;
  // Two levels that do not exist yet, so the hidden call has to create the whole path, and the
  // visible call before it can be shown to create none of it.
  const fs::path folder = tmp / "new" / "ai.zelvo.desktop";
  // Success without doing anything: a visible process needs no marker, since its successor would
  // show its window anyway.
  EXPECT_TRUE(mark_in_app_relaunch_at(folder, {"zelvo-desktop"}).ok());
  EXPECT_FALSE(fs::exists(folder));
  EXPECT_TRUE(mark_in_app_relaunch_at(folder, {"zelvo-desktop", "--hidden"}).ok());
  EXPECT_EQ(zt::read_file(folder / kInAppRelaunchFile), "relaunching\n");
  // The next process started hidden shows its window, once.
  EXPECT_FALSE(decide_launched_hidden(folder, {"zelvo-desktop", "--hidden"}));
  // The call before has removed the marker, so the same arguments now give a hidden start again.
  EXPECT_TRUE(decide_launched_hidden(folder, {"zelvo-desktop", "--hidden"}));

  zt::write_file(tmp / "file", "x");
  // The parent is a regular file, so the folder cannot be made. The flag is needed here, as
  // without it the call would return success before touching the disk.
  auto blocked = mark_in_app_relaunch_at(tmp / "file" / "sub", {"--hidden"});
  ASSERT_FALSE(blocked.ok());
  EXPECT_EQ(blocked.error().rfind("Failed to create app configuration directory " + (tmp / "file" / "sub").string(), 0),
            0u);
}

namespace {
// Builds the window-state file with a "main" record, an "other" record or both; an empty string
// leaves a record out. state_file("", r) gives {"other":r}, and the comma is written only when
// "main" comes before it.
std::string state_file(const std::string& main_record, const std::string& other = "") {
  std::string out = "{";
  if (!main_record.empty()) out += "\"main\":" + main_record;
  if (!other.empty()) out += std::string(main_record.empty() ? "" : ",") + "\"other\":" + other;
  return out + "}";
}
// A complete record in which just the size varies. The fields have to stay complete, because a
// main record lacking one is rejected as a whole, as the table below shows for a missing
// "fullscreen".
std::string record(int width, int height) {
  return "{\"width\":" + std::to_string(width) + ",\"height\":" + std::to_string(height) +
         ",\"x\":10,\"y\":-20,\"prev_x\":0,\"prev_y\":0,\"maximized\":false,\"visible\":true,\"decorated\":false,"
         "\"fullscreen\":false}";
}
}  // namespace

// Restoring depends on three things: a state file that parses completely, a main window of at
// least 320 by 240, and the marker. "reset\n" refuses, "initialized\n" accepts any shape, and with
// other content or no marker the proportions decide.
TEST(AppLayout, SavedLayoutRule) {
  struct Case {
    const char* name;
    std::optional<std::string> marker;
    std::optional<std::string> state;
    bool restored;
  };
  // Without a valid marker, a window shaped like the 760 by 560 default (ratio about 1.357) is not
  // restored. 1520 by 1120 has the same ratio and is refused; 761 by 559 is about 1.361 and still
  // counts as the default shape; 763 by 557 is about 1.370 and is restored, as is 1200 by 560 at
  // about 2.143. The size limit holds whatever the marker says: 319 wide or 239 high is refused,
  // 320 by 240 is accepted.
  const Case cases[] = {
      {"twice the default, no marker", std::nullopt, state_file(record(1520, 1120)), false},
      {"other proportions, no marker", std::nullopt, state_file(record(1200, 560)), true},
      {"the default itself", std::nullopt, state_file(record(760, 560)), false},
      {"a pixel off on each side", std::nullopt, state_file(record(761, 559)), false},
      {"three pixels off on each side", std::nullopt, state_file(record(763, 557)), true},
      {"too narrow even when initialized", "initialized\n", state_file(record(319, 800)), false},
      {"too low even when initialized", "initialized\n", state_file(record(800, 239)), false},
      {"smallest size that counts", "initialized\n", state_file(record(320, 240)), true},
      {"initialized restores the default shape", "initialized\n", state_file(record(1520, 1120)), true},
      {"marker without its newline: proportions decide", "initialized", state_file(record(1520, 1120)), false},
      {"marker without its newline, other shape", "initialized", state_file(record(1200, 560)), true},
      {"reset always wins", "reset\n", state_file(record(1200, 560)), false},
      {"no main record", "initialized\n", state_file("", record(1200, 560)), false},
      {"main record missing a field", "initialized\n",
       state_file("{\"width\":1200,\"height\":560,\"x\":0,\"y\":0,\"prev_x\":0,\"prev_y\":0,\"maximized\":false,"
                  "\"visible\":true,\"decorated\":false}"),
       false},
      {"negative width", "initialized\n", state_file(record(-1200, 560)), false},
      {"another record that does not parse", "initialized\n", state_file(record(1200, 560), "{\"width\":1}"),
       false},
      {"not JSON", "initialized\n", std::string("{main"), false},
      {"no state file", "initialized\n", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    if (c.marker) zt::write_file(dir / kLayoutMarkerFile, *c.marker);
    // Cases without a state write no file, which must give the same answer as an unreadable one:
    // nothing to restore.
    if (c.state) zt::write_file(dir / kWindowStateFile, *c.state);
    EXPECT_EQ(app_layout::should_restore_saved_layout(dir.path(), kWindowStateFile), c.restored);
  }
}

// Takes the layout commands through marking in one fixture and resetting in a second one, whose
// folder is still empty.
TEST(AppLayout, LayoutCommands) {
  zt::AppFixture f;
  auto restored = std::make_shared<NativeLayoutRestored>(true);
  f.app.state().manage(restored);

  EXPECT_EQ(f.call(shell_table(), "take_native_layout_restored").text, "true");
  // The first call hands out the flag and clears it, so a page that asks again is not told a
  // second time.
  EXPECT_EQ(f.call(shell_table(), "take_native_layout_restored").text, "false");

  EXPECT_EQ(f.call(shell_table(), "has_initialized_app_window_layout").text, "false");
  EXPECT_EQ(f.call(shell_table(), "mark_app_window_layout_initialized").text, "null");
  EXPECT_EQ(zt::read_file(f.config() / kLayoutMarkerFile), "initialized\n");
  // Without a state file has_saved_window_state answers false, as the second fixture shows, so one
  // is written before asking.
  zt::write_file(f.config() / kWindowStateFile, state_file(record(1520, 1120)));
  EXPECT_EQ(f.call(shell_table(), "has_initialized_app_window_layout").text, "true");
  EXPECT_EQ(f.call(shell_table(), "has_saved_window_state").text, "true");

  // Kept by the test so that peek can read the flag afterwards without clearing it, which the take
  // command would do.
  auto again = std::make_shared<NativeLayoutRestored>(true);
  zt::AppFixture g;
  g.app.state().manage(again);
  EXPECT_EQ(g.call(shell_table(), "reset_app_window_layout_initialized").text, "null");
  EXPECT_EQ(zt::read_file(g.config() / kLayoutMarkerFile), "reset\n");
  EXPECT_FALSE(again->peek());
  // The command also asks the shell to reset the main window, and makes no other recorded shell
  // call.
  EXPECT_EQ(g.shell->calls(), (std::vector<std::string>{"reset:main"}));
  EXPECT_EQ(g.call(shell_table(), "has_saved_window_state").text, "false");

  // A window error ends the command with its text, after the marker.
  g.shell->reset_error = "window main not found";
  EXPECT_EQ(g.call(shell_table(), "reset_app_window_layout_initialized").text, "window main not found");
}

// The last argument of call names the web view that sends the command. With a label other than the
// main window's, each of the three must be refused before it has any effect, which the missing
// marker file and the empty list of shell calls confirm.
TEST(AppLayout, LayoutCommandsServeOnlyTheMainWebView) {
  zt::AppFixture f;
  f.app.state().manage(std::make_shared<NativeLayoutRestored>(true));
  for (const char* command :
       {"has_initialized_app_window_layout", "mark_app_window_layout_initialized", "reset_app_window_layout_initialized"}) {
    SCOPED_TRACE(command);
    auto r = f.call(shell_table(), command, framework::Json::object(), "zelvo-browser-1");
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, "Native path commands are only available to the main window.");
  }
  EXPECT_FALSE(fs::exists(f.config() / kLayoutMarkerFile));
  EXPECT_TRUE(f.shell->calls().empty());
}

// Shows the order inside the reset: marker file, then flag, then window. When the first step
// fails, the flag can still be taken and the window is not touched.
TEST(AppLayout, MarkerWriteFailureNamesTheFolder) {
  zt::AppFixture f;
  f.app.state().manage(std::make_shared<NativeLayoutRestored>(true));
  fs::create_directories(f.config().parent_path());
  // A regular file in the folder's place makes creating the folder fail.
  zt::write_file(f.config(), "x");
  auto r = f.call(shell_table(), "reset_app_window_layout_initialized");
  EXPECT_EQ(r.text.rfind("Failed to create app configuration directory " + f.config().string() + ": ", 0), 0u)
      << r.text;
  // The flag stays until the reset is on disk.
  EXPECT_EQ(f.call(shell_table(), "take_native_layout_restored").text, "true");
  EXPECT_TRUE(f.shell->calls().empty());
}
