// The command table against the complete list of the web interface's
// commands: exactly the built ones, each with its mode.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app_fixture.hpp"
#include "command_names.hpp"
#include "main/command_registry.hpp"

using namespace zelvo;

TEST(CommandNames, TheFullListIsConsistent) {
  std::set<std::string_view> names;
  std::map<int, int> per_subsystem;
  int sync = 0;
  for (const auto& c : zt::kAllCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
    // The bounds are the lengths of the shortest and longest names listed, stop_server with 11
    // characters and reset_app_window_layout_initialized with 35. A name outside them means moving
    // a bound.
    EXPECT_GE(c.name.size(), 11u) << c.name;
    EXPECT_LE(c.name.size(), 35u) << c.name;
    ++per_subsystem[c.subsystem];
    if (c.mode == zt::Mode::Sync) ++sync;
  }
  EXPECT_EQ(sync, 61);
  EXPECT_EQ(per_subsystem, (std::map<int, int>{
                               {1, 24}, {3, 3}, {4, 1}, {6, 2}, {7, 3}, {8, 18}, {9, 15}, {10, 10}, {11, 19}, {13, 14}, {14, 8}}));
}

// Compares in both directions: each built row must be found in the registry, and the set of
// registered names must then equal the built ones, which catches a command registered without its
// row being flipped.
TEST(CommandNames, TableHoldsExactlyTheBuiltCommandsInTheirModes) {
  const framework::CommandTable table = startup::build_command_table();
  std::set<std::string> expected;
  for (const auto& c : zt::kAllCommands) {
    if (!c.built) continue;
    expected.emplace(c.name);
    const auto* def = table.find(c.name);
    // An ASSERT, because the next line dereferences def.
    ASSERT_NE(def, nullptr) << c.name << " is built but not in the table";
    EXPECT_EQ(def->mode == framework::CommandMode::Sync, c.mode == zt::Mode::Sync) << c.name;
  }
  const auto registered = table.names();
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), expected)
      << "the table holds a command that is not listed as built";
}

TEST(CommandNames, NamesMatchExactlyAndArgumentsComeFromJson) {
  const framework::CommandTable table = startup::build_command_table();
  zt::AppFixture f;
  // One near miss each for case, a trailing blank, a mere prefix and a longer name.
  for (const char* name : {"Renderer_ready", "renderer_ready ", "renderer", "set_close_to_tray_v2"}) {
    auto r = f.call(table, name);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.text, std::string("Command ") + name + " not found");
  }
  EXPECT_EQ(f.call(table, "renderer_ready").text, "null");
  // The command exists and takes `enabled`, so the failure comes from the payload being bytes,
  // where no key can be looked up.
  auto bytes = f.call_with_bytes(table, "set_close_to_tray", {1, 2, 3});
  EXPECT_FALSE(bytes.ok);
  EXPECT_EQ(bytes.text,
            "invalid args `enabled` for command `set_close_to_tray`: command set_close_to_tray expected a value for key "
            "enabled but the IPC call used a bytes payload");
}
