// The activity flags the page reports and the commands that only exist on
// other platforms.
#include <gtest/gtest.h>

#include "app_fixture.hpp"
#include "app_state/app_state.hpp"
#include "main/app_commands.hpp"
#include "main/command_registry.hpp"

using namespace zelvo;
using namespace zelvo::app_state;

namespace {
// Built on first use and shared by the tests here; the state that commands change lives in each
// test's own app, not in the table.
const framework::CommandTable& activity_table() {
  static const framework::CommandTable t = startup::build_command_table();
  return t;
}

// Registers the two activity states with the app and keeps its own pointers to the same objects,
// so a test can poison or read them directly without going through a command. The members are
// initialised before the constructor body runs, so they are ready to be handed to manage().
struct ActivityApp : zt::AppFixture {
  ActivityApp() {
    app.state().manage(training);
    app.state().manage(activity);
  }
  std::shared_ptr<TrainingActiveFlag> training = std::make_shared<TrainingActiveFlag>();
  std::shared_ptr<RendererActivity> activity = std::make_shared<RendererActivity>();
};

// Shows the three flags at fixed positions, so one comparison also proves that the others are
// unset: downloads with an unsaved transcript reads "D-U".
std::string flags(const RendererActivityFlags& f) {
  return std::string(f.downloads ? "D" : "-") + (f.shell_update ? "S" : "-") + (f.unsaved_transcript ? "U" : "-");
}
}  // namespace

// Kinds must match to the letter: other case, a trailing space, a hyphen or an empty string sets
// no flag. Such a kind is still answered with success and null, so only the flags tell a known
// kind from an unknown one.
TEST(ActivityFlags, RendererActivityKindsAreExact) {
  struct Case {
    const char* kind;
    bool active;
    const char* after;  // the flags after the call, from "---"
  };
  const Case cases[] = {
      {"downloads", true, "D--"},          {"shell_update", true, "-S-"},
      {"unsaved_transcript", true, "--U"}, {"Downloads", true, "---"},
      {"downloads ", true, "---"},         {"", true, "---"},
      {"shell-update", true, "---"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    // A new app for each case, so the flags start from "---" and nothing carries over.
    ActivityApp f;
    auto r = f.call(activity_table(), "set_renderer_activity", {{"kind", c.kind}, {"active", c.active}});
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.text, "null");
    EXPECT_EQ(flags(current_renderer_activity(f.app)), c.after);
  }
}

TEST(ActivityFlags, SetAndClearAndTraining) {
  ActivityApp f;
  EXPECT_EQ(flags(current_renderer_activity(f.app)), "---");
  EXPECT_FALSE(training_is_active(f.app));
  f.call(activity_table(), "set_renderer_activity", {{"kind", "shell_update"}, {"active", true}});
  f.call(activity_table(), "set_renderer_activity", {{"kind", "downloads"}, {"active", true}});
  // Clearing one kind must leave the other alone: "-S-", then "DS-", then "D--".
  f.call(activity_table(), "set_renderer_activity", {{"kind", "shell_update"}, {"active", false}});
  EXPECT_EQ(flags(current_renderer_activity(f.app)), "D--");

  EXPECT_EQ(f.call(activity_table(), "set_training_active", {{"active", true}}).text, "null");
  EXPECT_TRUE(training_is_active(f.app));
  EXPECT_EQ(f.call(activity_table(), "set_training_active", {{"active", false}}).text, "null");
  EXPECT_FALSE(training_is_active(f.app));

  auto bad = f.call(activity_table(), "set_training_active", {{"active", "yes"}});
  EXPECT_FALSE(bad.ok);
  // rfind with position 0 is a starts-with test. It fixes the argument and command names in the
  // message and leaves the wording of the type error open.
  EXPECT_EQ(bad.text.rfind("invalid args `active` for command `set_training_active`: ", 0), 0u) << bad.text;
}

TEST(ActivityFlags, PoisonedOrMissingStateNeverFailsAndReadsFalse) {
  ActivityApp f;
  f.call(activity_table(), "set_training_active", {{"active", true}});
  f.call(activity_table(), "set_renderer_activity", {{"kind", "downloads"}, {"active", true}});
  // Both states hold true at this point, so the false results below come from the poisoning and
  // not from an unset value.
  f.training->poison_for_tests();
  f.activity->poison_for_tests();
  EXPECT_FALSE(training_is_active(f.app));
  EXPECT_EQ(flags(current_renderer_activity(f.app)), "---");
  // Setters reply null and leave the value alone.
  EXPECT_EQ(f.call(activity_table(), "set_training_active", {{"active", false}}).text, "null");
  EXPECT_EQ(f.call(activity_table(), "set_renderer_activity", {{"kind", "downloads"}, {"active", false}}).text, "null");
  // The stored values can still be reached through lock(). They remain true, which shows that the
  // setters called with false replied null without writing.
  EXPECT_TRUE(*f.training->lock());
  EXPECT_TRUE(f.activity->lock()->downloads);

  // An app on which neither state was registered: the readers must fall back to false here too.
  zt::FakeApp bare;
  EXPECT_FALSE(training_is_active(bare));
  EXPECT_EQ(flags(current_renderer_activity(bare)), "---");
}

TEST(ActivityFlags, CommandsWithoutEffectOnThisPlatform) {
  ActivityApp f;
  EXPECT_EQ(f.call(activity_table(), "set_native_vibrancy", {{"enabled", true}}).text, "false");
  EXPECT_EQ(f.call(activity_table(), "set_app_menu_actions", {{"enabled", framework::Json::array()},
                                                     {"accelerators", framework::Json::object()}})
                .text,
            "null");
  // A null accelerator is accepted for a menu action, while a number is refused in the last case
  // below.
  EXPECT_EQ(f.call(activity_table(), "set_app_menu_actions",
                   {{"enabled", {"quit"}}, {"accelerators", {{"quit", "Ctrl+Q"}, {"open", nullptr}}}})
                .text,
            "null");

  // Each payload has a single fault, so the reply must name exactly that argument. A braced lone
  // value such as {1} or {"x"} becomes a JSON array, which is why the third case is reported as a
  // sequence where a map was expected.
  const struct {
    framework::Json payload;
    std::string reply;
  } wrong[] = {
      {{{"accelerators", framework::Json::object()}},
       "invalid args `enabled` for command `set_app_menu_actions`: command set_app_menu_actions missing required key "
       "enabled"},
      {{{"enabled", {1}}, {"accelerators", framework::Json::object()}},
       "invalid args `enabled` for command `set_app_menu_actions`: invalid type: integer `1`, expected a string"},
      {{{"enabled", framework::Json::array()}, {"accelerators", {"x"}}},
       "invalid args `accelerators` for command `set_app_menu_actions`: invalid type: sequence, expected a map"},
      {{{"enabled", framework::Json::array()}, {"accelerators", {{"quit", 5}}}},
       "invalid args `accelerators` for command `set_app_menu_actions`: invalid type: integer `5`, expected a string"},
  };
  for (const auto& w : wrong) {
    auto r = f.call(activity_table(), "set_app_menu_actions", w.payload);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, w.reply);
  }
  // Without a payload, call() sends an empty object, so the required argument is missing.
  EXPECT_FALSE(f.call(activity_table(), "set_native_vibrancy").ok);
}
