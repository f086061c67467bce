/*
 * Registers the long-path commands in a table, runs them through a fake app as a caller would, and
 * checks their Linux replies and the text of each enable outcome.
 */
#include <gtest/gtest.h>

#include <future>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "framework/command.hpp"
#include "long_paths/long_paths.hpp"

using namespace zelvo;
using namespace zelvo::framework;

namespace {
// Neither command takes arguments, so an empty JSON object is passed for both.
zt::CommandReply call(const CommandTable& table, zt::FakeApp& app, const char* name) {
  return zt::call_command(table, app, name, Json::object(), zt::CommandEntry::Gate);
}
}  // namespace

TEST(LongPathCommands, NothingToSwitchOnLinux) {
  CommandTable table;
  long_paths::register_commands(table);
  zt::FakeApp app;

  ASSERT_NE(table.find("windows_long_paths_status"), nullptr);
  EXPECT_EQ(table.find("windows_long_paths_status")->mode, CommandMode::Sync);
  auto status = call(table, app, "windows_long_paths_status");
  EXPECT_TRUE(status.during_dispatch) << "a synchronous command has replied before the dispatcher returns";
  // line() gives the reply as JSON text, so the expected value includes the string's own quotes.
  EXPECT_EQ(status.line(), R"("unsupported")");

  ASSERT_NE(table.find("enable_windows_long_paths"), nullptr);
  // Asynchronous, unlike the status query, so the test makes no claim about when its reply
  // arrives.
  EXPECT_EQ(table.find("enable_windows_long_paths")->mode, CommandMode::Async);
  EXPECT_EQ(call(table, app, "enable_windows_long_paths").line(), R"("failed")");
}

TEST(LongPathCommands, OutcomeNames) {
  using long_paths::EnableLongPathsOutcome;
  EXPECT_EQ(long_paths::to_string(EnableLongPathsOutcome::Enabled), "enabled");
  EXPECT_EQ(long_paths::to_string(EnableLongPathsOutcome::Declined), "declined");
  EXPECT_EQ(long_paths::to_string(EnableLongPathsOutcome::Failed), "failed");
}
