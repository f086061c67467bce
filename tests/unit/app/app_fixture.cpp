/*
 * Plays the window side of the application from preset fields and sends commands through the real
 * dispatcher. Tests set the shell's fields to choose its answers, run a command with call(), then
 * read calls() to see what was asked. The constructor registers the shell under its AppShell
 * interface, so commands find the fake where they look for the real one.
 */
#include "app_fixture.hpp"

#include <future>

namespace zt {

namespace fw = zelvo::framework;

zelvo::Result<std::filesystem::path> FakeAppShell::config_dir() {
  if (!dir) return zelvo::err("no configuration folder in this test");
  return *dir;
}

zelvo::Result<std::optional<bool>> FakeAppShell::main_window_visible() {
  if (visibility_error) return zelvo::err(*visibility_error);
  return visible;
}

// Reports whether a main window exists, not whether it was showing: a hidden window (false) still
// gives true. The visible field is left unchanged.
bool FakeAppShell::hide_main_window() {
  record("hide");
  return visible.has_value();
}

void FakeAppShell::show_main_window() { record("show"); }

zelvo::Status FakeAppShell::reset_window_layout(std::string_view window_label) {
  // Recorded before the error check, so a reset that fails still appears in calls().
  record("reset:" + std::string(window_label));
  if (reset_error) return zelvo::err(*reset_error);
  return zelvo::ok();
}

void FakeAppShell::restart() { record("restart"); }

std::vector<std::string> FakeAppShell::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeAppShell::record(std::string call) {
  std::lock_guard lock(mutex_);
  calls_.push_back(std::move(call));
}

AppFixture::AppFixture() {
  // Only names the folder; nothing is created on disk here.
  shell->dir = tmp / "config" / "ai.zelvo.desktop";
  app.state().manage<zelvo::startup::AppShell>(shell);
}

Reply AppFixture::call_with_bytes(const fw::CommandTable& table, const std::string& command,
                                  std::vector<std::uint8_t> body) {
  // The null JSON is a filler: call() ignores its payload when a body is given.
  return call(table, command, fw::Json(nullptr), "main", std::move(body));
}

Reply AppFixture::call(const fw::CommandTable& table, const std::string& command, fw::Json payload,
                       const std::string& webview, std::optional<std::vector<std::uint8_t>> body) {
  CommandRequest request;
  request.command = command;
  if (body)
    request.payload = std::move(*body);
  else
    request.payload = std::move(payload);
  request.webview_label = webview;
  const CommandReply reply = call_command(table, app, std::move(request));
  return {reply.ok, reply.ok ? reply.value.dump() : reply.error};
}

}  // namespace zt
