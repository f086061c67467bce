#include <gtest/gtest.h>

#include <future>

#include "fake_app.hpp"
#include "framework/command.hpp"
#include "long_paths/long_paths.hpp"

using namespace zelvo;
using namespace zelvo::framework;

namespace {
struct Reply : Responder {
  std::shared_ptr<std::promise<std::string>> done = std::make_shared<std::promise<std::string>>();
  void resolve(ReplyValue v) override { done->set_value(v.json().dump()); }
  void reject(std::string m) override { done->set_value("error: " + m); }
};

std::future<std::string> call(const CommandTable& table, zt::FakeApp& app, const char* name) {
  auto reply = std::make_unique<Reply>();
  auto result = reply->done->get_future();
  Invocation inv;
  inv.command = name;
  inv.webview_label = "main";
  inv.window_label = "main";
  inv.responder = std::move(reply);
  EXPECT_TRUE(main_webview_guard(table, app, std::move(inv)));
  return result;
}
}  // namespace

TEST(LongPathCommands, NothingToSwitchOnLinux) {
  CommandTable table;
  long_paths::register_commands(table);
  zt::FakeApp app;

  ASSERT_NE(table.find("windows_long_paths_status"), nullptr);
  EXPECT_EQ(table.find("windows_long_paths_status")->mode, CommandMode::Sync);
  auto status = call(table, app, "windows_long_paths_status");
  // A synchronous command has replied before the dispatcher returns.
  ASSERT_EQ(status.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_EQ(status.get(), R"("unsupported")");

  ASSERT_NE(table.find("enable_windows_long_paths"), nullptr);
  EXPECT_EQ(table.find("enable_windows_long_paths")->mode, CommandMode::Async);
  auto enable = call(table, app, "enable_windows_long_paths");
  ASSERT_EQ(enable.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_EQ(enable.get(), R"("failed")");
}

TEST(LongPathCommands, OutcomeNames) {
  using long_paths::EnableLongPathsOutcome;
  EXPECT_EQ(long_paths::to_string(EnableLongPathsOutcome::Enabled), "enabled");
  EXPECT_EQ(long_paths::to_string(EnableLongPathsOutcome::Declined), "declined");
  EXPECT_EQ(long_paths::to_string(EnableLongPathsOutcome::Failed), "failed");
}
