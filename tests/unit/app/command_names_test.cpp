// The command table against the complete list of the web interface's
// commands: exactly the built ones, each with its mode.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "command_names.hpp"
#include "main/command_registry.hpp"

using namespace zelvo;

TEST(CommandNames, TheFullListIsConsistent) {
  std::set<std::string_view> names;
  std::map<int, int> per_subsystem;
  int sync = 0;
  for (const auto& c : zt::kAllCommands) {
    EXPECT_TRUE(names.insert(c.name).second) << "listed twice: " << c.name;
    EXPECT_GE(c.name.size(), 11u) << c.name;
    EXPECT_LE(c.name.size(), 35u) << c.name;
    ++per_subsystem[c.subsystem];
    if (c.mode == zt::Mode::Sync) ++sync;
  }
  EXPECT_EQ(sync, 61);
  EXPECT_EQ(per_subsystem, (std::map<int, int>{
                               {1, 24}, {3, 3}, {4, 1}, {6, 2}, {7, 3}, {8, 18}, {9, 15}, {10, 10}, {11, 19}, {13, 14}, {14, 8}}));
}

TEST(CommandNames, TableHoldsExactlyTheBuiltCommandsInTheirModes) {
  const framework::CommandTable table = startup::build_command_table();
  std::set<std::string> expected;
  for (const auto& c : zt::kAllCommands) {
    if (!c.built) continue;
    expected.emplace(c.name);
    const auto* def = table.find(c.name);
    ASSERT_NE(def, nullptr) << c.name << " is built but not in the table";
    EXPECT_EQ(def->mode == framework::CommandMode::Sync, c.mode == zt::Mode::Sync) << c.name;
  }
  const auto registered = table.names();
  EXPECT_EQ(std::set<std::string>(registered.begin(), registered.end()), expected)
      << "the table holds a command that is not listed as built";
}
