/*
 * Builds the shell's command table by handing one table to the registration function of each
 * module in turn and returning it by value. No command runs here and no application handle is
 * needed; handlers receive a context when they are called.
 */
#include "main/command_registry.hpp"

#include "lifecycle/commands.hpp"
#include "desktop_auth/commands.hpp"
#include "desktop_update_policy/policy.hpp"
#include "desktop_updater/commands.hpp"
#include "diagnostics/support_command.hpp"
#include "gpu_rendering/commands.hpp"
#include "install/system_packages.hpp"
#include "long_paths/long_paths.hpp"
#include "main/app_commands.hpp"
#include "main/app_shell.hpp"
#include "main/dispatcher_commands.hpp"
#include "main/quit_flow.hpp"
#include "native_clipboard/clipboard_commands.hpp"
#include "native_intents/commands.hpp"
#include "quarno_home/commands.hpp"
#include "tray/tray_core.hpp"

namespace zelvo::startup {

framework::CommandTable build_command_table() {
  framework::CommandTable table;
  // Each subsystem adds its commands here, e.g. some_module::register_commands(table);
  register_dispatcher_commands(table);
  register_app_commands(table);
  register_quit_commands(table);
  // The function itself is passed, not a folder: the lookup needs an application handle, which is
  // not available here.
  gpu_rendering::register_commands(table, in_app_relaunch_config_dir);
  long_paths::register_commands(table);
  quarno_home::register_commands(table);
  diagnostics::register_commands(table);
  lifecycle::register_commands(table);
  install::register_commands(table);
  desktop_auth::register_commands(table);
  tray::register_commands(table);
  native_intents::register_commands(table);
  native_clipboard::register_commands(table);
  desktop_updater::register_commands(table);
  desktop_update_policy::register_commands(table);
  return table;
}

}  // namespace zelvo::startup
