#include "main/app_shell.hpp"

#include <fmt/format.h>

#include "browser_webview/views.hpp"
#include "linux_gpu_supervisor/channel.hpp"

namespace zelvo::startup {

std::shared_ptr<AppShell> app_shell(framework::AppHandle& app) { return app.state().get<AppShell>(); }

Result<std::filesystem::path> in_app_relaunch_config_dir(framework::AppHandle& app) {
  auto shell = app_shell(app);
  if (!shell) return err("Could not determine app configuration directory: the application has no configuration folder");
  auto dir = shell->config_dir();
  if (!dir) return err(fmt::format("Could not determine app configuration directory: {}", dir.error()));
  return dir;
}

void show_main_window(framework::AppHandle& app) {
  auto shell = app_shell(app);
  if (!shell) return;
  shell->show_main_window();
  browser_webview::window_changed(app, std::nullopt);
  // The window is on screen: a GPU crash from now on is not a launch crash.
  linux_gpu_supervisor::note_window_shown();
}

}  // namespace zelvo::startup
