// The tray's commands and menu choices, without a display: a recording
// toggle item stands in for the GTK one.

#include "tray/tray_core.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "framework/command.hpp"

using namespace zelvo;
using namespace zelvo::framework;
using zelvo::tray::TrayServerToggle;

namespace {

// A successful reply is kept as dumped JSON, so a command that returns nothing compares as the
// four characters "null"; a failed one keeps the bare error message without JSON quotes.
struct Reply {
  bool ok = false;
  std::string text;  // the JSON reply, or the error
};

// Goes through the tray's own registration, so the tests reach each command by its registered name
// and with its argument checks, not by calling a handler directly.
CommandTable tray_table() {
  CommandTable table;
  tray::register_commands(table);
  return table;
}

// Every tray command is synchronous: exactly one reply before dispatch ends.
Reply call(AppHandle& app, const std::string& command, Json payload) {
  // Built on the first call and shared by the tests in this process; whatever differs between them
  // has to come in through app.
  static const CommandTable table = tray_table();
  const auto reply = zt::call_command(table, app, command, std::move(payload));
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return void and cannot be used in a
  // function that returns a value.
  EXPECT_TRUE(reply.during_dispatch) << command;
  return {reply.ok, reply.ok ? reply.value.dump() : reply.error};
}

// Records what the commands do to the item, in order; can be told to fail.
struct RecordingToggle : TrayServerToggle {
  // Labels carry the prefix "text:", so a label can never be mistaken for a sensitivity entry when
  // the whole list is compared.
  std::vector<std::string> calls;
  // Read only after the call has been recorded, so a refused change still shows up in calls.
  bool fail = false;
  Status set_text(std::string_view text) override {
    calls.push_back("text:" + std::string(text));
    return fail ? Status(err("label refused")) : ok();
  }
  Status set_enabled(bool enabled) override {
    calls.push_back(enabled ? "enabled" : "disabled");
    return fail ? Status(err("sensitivity refused")) : ok();
  }
};

// Holds main-thread work until the test runs it, to show that the item is
// only touched from there.
struct DeferringApp : zt::FakeApp {
  // Closures stay here unrun until the test invokes them itself, which lets it look at the item
  // before and after.
  std::deque<std::function<void()>> queued;
  // Ignores the timeout and returns at once with fn still queued. Waiting would hang, since the
  // thread that would drain the queue is the one making this call.
  bool call_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
    queued.push_back(std::move(fn));
    return false;
  }
  // Shares the queue with call_on_main, so the test catches the work whichever of the two the
  // command uses.
  void post_to_main(std::function<void()> fn) override { queued.push_back(std::move(fn)); }
};

}  // namespace

// No toggle is registered in this app, so the status command runs without an item to change. The
// two failures for `enabled` show that arguments are checked before the platform answer is given:
// a missing or mistyped value gets its own message, not the fixed one.
TEST(TrayCommands, VisibilityIsNotConfigurableHereAndArgumentsAreStillChecked) {
  zt::FakeApp app;
  // Taken from the constant itself, so rewording the message does not break the cases that expect
  // it.
  const std::string mac_only(tray::kTrayVisibilityMacOnly);
  struct Case {
    const char* command;
    Json payload;
    bool ok;
    std::string text;
  } cases[] = {
      {"get_tray_icon_visible", Json::object(), true, "null"},
      {"set_tray_icon_visible", {{"enabled", true}}, false, mac_only},
      {"set_tray_icon_visible", {{"enabled", false}}, false, mac_only},
      {"set_tray_icon_visible", Json::object(), false,
       "invalid args `enabled` for command `set_tray_icon_visible`: command set_tray_icon_visible missing required key "
       "enabled"},
      {"set_tray_icon_visible",
       {{"enabled", "yes"}},
       false,
       "invalid args `enabled` for command `set_tray_icon_visible`: invalid type: string \"yes\", expected a boolean"},
      {"set_tray_server_status", Json::object(), false,
       "invalid args `status` for command `set_tray_server_status`: command set_tray_server_status missing required "
       "key status"},
      {"set_tray_server_status",
       {{"status", 1}},
       false,
       "invalid args `status` for command `set_tray_server_status`: invalid type: integer `1`, expected a string"},
      // Before the tray exists the status is accepted and changes nothing.
      {"set_tray_server_status", {{"status", "running"}}, true, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.payload.dump());
    const Reply r = call(app, c.command, c.payload);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.text, c.text);
  }
  // One app serves all the cases, so this single check covers every call made above.
  EXPECT_TRUE(app.events().empty());
}

// Known states pick both label and sensitivity: "running" must give "text:Stop Server" and then
// "enabled". Text that matches no state falls back to "Start Server" with the item disabled.
TEST(TrayCommands, ServerStatusSetsTheToggleLabelThenItsSensitivity) {
  zt::FakeApp app;
  auto toggle = std::make_shared<RecordingToggle>();
  // Registered under the interface type, not as RecordingToggle, while the test keeps its own
  // shared pointer to read the calls.
  app.state().manage<TrayServerToggle>(toggle);
  struct Case {
    const char* status;
    const char* label;
    bool enabled;
  } cases[] = {
      {"running", "Stop Server", true},
      {"stopped", "Start Server", true},
      {"error", "Start Server", true},
      {"starting", "Starting\u2026", false},
      // The match is exact and case-sensitive.
      {"Running", "Start Server", false},
      {"running ", "Start Server", false},
      {"STARTING", "Start Server", false},
      {"", "Start Server", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("status \"") + c.status + "\"");
    // The same item serves every case, so entries from the previous one have to go first.
    toggle->calls.clear();
    const Reply r = call(app, "set_tray_server_status", {{"status", c.status}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    // Comparing the full list fixes the number of calls and their order, not just the final look.
    EXPECT_EQ(toggle->calls,
              (std::vector<std::string>{std::string("text:") + c.label, c.enabled ? "enabled" : "disabled"}));
  }
  // size() counts bytes: 8 for "Starting" and 3 for U+2026 in UTF-8 make 11.
  EXPECT_EQ(tray::toggle_look_for_status("starting").label.size(), 11u) << "\"Starting\" and one ellipsis character";
}

TEST(TrayCommands, ItemErrorsAreDroppedAndTheItemIsOnlyTouchedOnTheMainThread) {
  DeferringApp app;
  auto toggle = std::make_shared<RecordingToggle>();
  toggle->fail = true;
  app.state().manage<TrayServerToggle>(toggle);

  // The reply succeeds while the item work is still waiting, so a refusal by the item has no way
  // into it.
  const Reply r = call(app, "set_tray_server_status", {{"status", "starting"}});
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.text, "null");
  EXPECT_TRUE(toggle->calls.empty()) << "the item was changed off the main thread";

  // Label and sensitivity travel in one closure. The check has to be an ASSERT, because front() on
  // an empty deque is undefined.
  ASSERT_EQ(app.queued.size(), 1u);
  // The test thread plays the main thread here and runs the held work in place.
  app.queued.front()();
  // A refused label does not keep the sensitivity from following.
  EXPECT_EQ(toggle->calls, (std::vector<std::string>{"text:Starting\u2026", "disabled"}));
}

// Covers the three ids that act and some near misses. Opening and quitting go to callbacks, while
// toggling only sends an event to the page, so each case counts all three effects.
TEST(TrayMenu, EachItemDoesItsOwnThingAndOtherIdsNothing) {
  struct Case {
    const char* id;
    int opens, quits;
    std::size_t toggles;
  } cases[] = {
      {"open", 1, 0, 0},
      {"toggle", 0, 0, 1},
      {"quit", 0, 1, 0},
      // Ids are compared exactly.
      {"Toggle", 0, 0, 0},
      {"quit ", 0, 0, 0},
      {"", 0, 0, 0},
      {"main", 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("item \"") + c.id + "\"");
    // A fresh app for each id keeps the event count from including earlier cases.
    zt::FakeApp app;
    int opens = 0, quits = 0;
    // The callbacks hold references to the two counters, which is fine because the counts are read
    // right after the call returns.
    tray::handle_menu_event(app, {.on_open = [&] { ++opens; }, .on_quit = [&] { ++quits; }}, c.id);
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(quits, c.quits);
    const auto events = app.events();
    EXPECT_EQ(events.size(), c.toggles) << "no other event may reach the page";
    for (const auto& e : events) {
      EXPECT_EQ(e.name, "tray-toggle-server");
      // The event is a bare signal: it carries no wanted state, only a null payload.
      EXPECT_TRUE(e.payload.is_null()) << e.payload.dump();
    }
  }
}
