/*
 * Checks three parts of the framework layer: the text that event payloads are sent as, the answers
 * of file choosers, and the folder where resources are looked up. FakeApp stands in for the
 * running program; it stores emitted events and chooser requests so that a test can read them back
 * in order.
 */
#include "framework/app_handle.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "fake_app.hpp"
#include "framework/command.hpp"

using namespace zelvo;
using framework::Json;

TEST(EventPayloads, EachOverloadSendsTheTextThePageParses) {
  zt::FakeApp app;
  Json ordered;
  ordered["url"] = "https://example.com/";
  ordered["id"] = 7;
  ordered["state"] = Json{{"title", "T"}, {"busy", false}};
  app.emit("zelvo-browser", ordered);
  nlohmann::json sorted = {{"url", "https://example.com/"}, {"id", 7}};
  app.emit("plain", sorted);
  // The literal is split because a hex escape takes every hex digit that follows: "\xffb" would be
  // read as one number.
  app.emit("text", std::string("a\xff" "b"));
  app.emit("nothing", nullptr);
  app.emit_serialized("as-is", R"({"z": 1,  "a": 2})");

  const auto events = app.events();
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[0].text, R"({"url":"https://example.com/","id":7,"state":{"title":"T","busy":false}})")
      << "an ordered payload keeps the order its keys were added in";
  EXPECT_EQ(events[1].text, R"({"id":7,"url":"https://example.com/"})") << "nlohmann::json sorts its keys";
  EXPECT_EQ(events[2].text, "\"a\xef\xbf\xbd" "b\"") << "text that is not UTF-8 is repaired, not dropped";
  EXPECT_EQ(events[3].text, "null");
  EXPECT_EQ(events[4].text, R"({"z": 1,  "a": 2})") << "pre-serialised text goes out untouched";
  // The payload is compared as parsed JSON, so key order and spacing do not matter here, while the
  // text above must match byte for byte.
  EXPECT_EQ(events[4].payload, (nlohmann::json{{"a", 2}, {"z", 1}}));
}

TEST(Choosers, AHandleWithoutADisplayAnswersClosedAndTheFakeAnswersAsScripted) {
  // This handle does not override chooser(), so the call below reaches the default of AppHandle.
  // The two main-thread functions simply run their argument at once on the calling thread.
  struct Headless : framework::AppHandle {
    framework::StateRegistry registry;
    framework::StateRegistry& state() override { return registry; }
    void emit_serialized(std::string_view, std::string) override {}
    std::filesystem::path resource_dir() const override { return {}; }
    void post_to_main(std::function<void()> fn) override { fn(); }
    bool call_on_main(std::function<void()> fn, std::chrono::milliseconds) override {
      fn();
      return true;
    }
    void exit(int) override {}
  } headless;
  EXPECT_EQ(headless.chooser().choose({}).outcome, framework::ChooserAnswer::Outcome::Closed);

  zt::FakeApp app;
  // One scripted answer serves one call. The first choose uses it up, so the second reports
  // Cancelled, which differs from the Closed of a handle without a display.
  app.chooser().choose_next({"/data/a.gguf"});
  framework::ChooserRequest pick;
  pick.title = "Choose a GGUF model";
  pick.filters = {{"GGUF models", {"gguf"}}};
  const auto chosen = app.chooser().choose(pick);
  EXPECT_EQ(chosen.outcome, framework::ChooserAnswer::Outcome::Chosen);
  EXPECT_EQ(chosen.paths, std::vector<std::filesystem::path>{"/data/a.gguf"});
  EXPECT_EQ(app.chooser().choose(pick).outcome, framework::ChooserAnswer::Outcome::Cancelled)
      << "nothing scripted: the user cancels";
  // Both calls are recorded, including the cancelled one, along with the filters they were given.
  ASSERT_EQ(app.chooser().requests().size(), 2u);
  EXPECT_EQ(app.chooser().requests()[0].filters[0].extensions, std::vector<std::string>{"gguf"});
}

TEST(Resources, AnInstalledProgramKeepsThemInItsLibFolderABuildTreeBesideTheExecutable) {
  using framework::ResourceLayout;
  struct Case {
    const char* executable;
    const char* folder;
    ResourceLayout layout;
  };
  const Case cases[] = {
      {"/usr/bin/zelvo-desktop", "/usr/lib/zelvo-desktop", ResourceLayout::Installed},
      // A portable bundle's mount keeps the same tree.
      {"/tmp/.mount_ZelvoX/usr/bin/zelvo-desktop", "/tmp/.mount_ZelvoX/usr/lib/zelvo-desktop", ResourceLayout::Installed},
      {"/home/me/zelvo/build-test/zelvo-desktop", "/home/me/zelvo/build-test", ResourceLayout::BesideExecutable},
      {"/home/me/binaries/zelvo-desktop", "/home/me/binaries", ResourceLayout::BesideExecutable},
  };
  // A program in usr/bin gets the folder of its own name under the neighbouring lib, and this also
  // works below a mount point. The folder "binaries" only begins with "bin", so it counts as a
  // build folder.
  for (const auto& c : cases) {
    const auto found = framework::resource_folder_for_executable(c.executable);
    EXPECT_EQ(found.dir, std::filesystem::path(c.folder)) << c.executable;
    EXPECT_EQ(found.layout, c.layout) << c.executable;
  }
}
