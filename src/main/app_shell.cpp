#include "main/app_shell.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "linux_gpu_supervisor/channel.hpp"
#include "quarno_home/quarno_home.hpp"

namespace zelvo::startup {

std::shared_ptr<AppShell> app_shell(framework::AppHandle& app) { return app.state().get<AppShell>(); }

Result<std::filesystem::path> in_app_relaunch_config_dir(framework::AppHandle& app) {
  auto shell = app_shell(app);
  if (!shell) return err("Could not determine app configuration directory: the application has no configuration folder");
  auto dir = shell->config_dir();
  if (!dir) return err(fmt::format("Could not determine app configuration directory: {}", dir.error()));
  return dir;
}

Result<std::filesystem::path> resolve_app_config_dir(std::string_view identifier) {
  namespace fs = std::filesystem;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // A relative value is not a folder anybody meant: the XDG rule ignores it.
  if (xdg && *xdg && fs::path(xdg).is_absolute()) return fs::path(xdg) / identifier;
  auto home = ZTRY(quarno_home::home_dir());
  return home / ".config" / identifier;
}

void show_main_window(framework::AppHandle& app) {
  auto shell = app_shell(app);
  if (!shell) return;
  shell->show_main_window();
  // The window is on screen: a GPU crash from now on is not a launch crash.
  linux_gpu_supervisor::note_window_shown();
}

}  // namespace zelvo::startup
