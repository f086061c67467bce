#pragma once
// A display-free application for the shell's own commands and its quit
// flow: the fake application handle, a fake window side (AppShell) that
// records what was asked of it, a configuration folder in a temporary home,
// and a way to call a command of a table as the page would.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "command_call.hpp"
#include "fake_app.hpp"
#include "framework/command.hpp"
#include "main/app_shell.hpp"
#include "test_env.hpp"

namespace zt {

class FakeAppShell : public zelvo::startup::AppShell {
 public:
  zelvo::Result<std::filesystem::path> config_dir() override;
  zelvo::Result<std::optional<bool>> main_window_visible() override;
  bool hide_main_window() override;
  void show_main_window() override;
  zelvo::Status reset_window_layout(std::string_view window_label) override;
  void restart() override;

  // What was asked, in order: "hide", "show", "reset:<label>", "restart".
  std::vector<std::string> calls() const;

  std::optional<std::filesystem::path> dir;
  // The main window: none = there is none; an error = the question fails.
  std::optional<bool> visible = true;
  std::optional<std::string> visibility_error;
  std::optional<std::string> reset_error;

 private:
  void record(std::string call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct Reply {
  bool ok = false;
  // The JSON text of a value, or the error text.
  std::string text;
};

class AppFixture {
 public:
  AppFixture();

  // Calls `command` through the dispatcher as the web view `webview` in the
  // window "main" would; only for synchronous commands.
  Reply call(const zelvo::framework::CommandTable& table, const std::string& command,
             zelvo::framework::Json payload = zelvo::framework::Json::object(), const std::string& webview = "main",
             std::optional<std::vector<std::uint8_t>> body = std::nullopt);

  // The same with a raw body instead of JSON arguments.
  Reply call_with_bytes(const zelvo::framework::CommandTable& table, const std::string& command,
                        std::vector<std::uint8_t> body);

  // <temp>/config/ai.zelvo.desktop
  std::filesystem::path config() const { return *shell->dir; }

  TempDir tmp;
  FakeApp app;
  std::shared_ptr<FakeAppShell> shell = std::make_shared<FakeAppShell>();
};

}  // namespace zt
