#include "main/dispatcher_commands.hpp"

#include "linux_gpu_supervisor/channel.hpp"
#include "main/app_shell.hpp"
#include "main/preferences.hpp"

namespace zelvo::startup {

namespace {
using framework::CommandContext;
using framework::CommandMode;
using framework::CommandResult;
using framework::Json;

constexpr const char* kMainWindowOnly = "Native path commands are only available to the main window.";

Status require_main_webview(CommandContext& ctx) {
  if (ctx.webview_label() != kMainLabel) return err(kMainWindowOnly);
  return ok();
}
}  // namespace

void register_dispatcher_commands(framework::CommandTable& table) {
  // The page sends it after each show of the window; only a process under
  // the GPU crash supervisor has anybody to tell. The command cannot fail.
  table.add("renderer_ready", CommandMode::Sync, [](CommandContext&) -> CommandResult {
    linux_gpu_supervisor::note_window_shown();
    return Json(nullptr);
  });

  // For accepted deep links: the window comes to the front.
  table.add("reveal_main_window", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    show_main_window(ctx.app());
    return Json(nullptr);
  });

  table.add("take_native_layout_restored", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    return Json(ctx.state<NativeLayoutRestored>()->take());
  });

  table.add("mark_app_window_layout_initialized", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(require_main_webview(ctx));
    const auto folder = ZTRY(in_app_relaunch_config_dir(ctx.app()));
    ZTRY_STATUS(app_layout::write_marker(folder, kLayoutInitialized));
    return Json(nullptr);
  });

  table.add("reset_app_window_layout_initialized", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(require_main_webview(ctx));
    const auto folder = ZTRY(in_app_relaunch_config_dir(ctx.app()));
    // The marker first: the flag is cleared only once the reset is in place.
    // The page waits for this reset before it shows the window, so the marker
    // is not flushed to the disk: after a crash that lost it, the next start
    // in the setup screen writes it again.
    ZTRY_STATUS(app_layout::write_marker(folder, kLayoutReset, app_layout::Flush::No));
    ctx.state<NativeLayoutRestored>()->clear();
    auto shell = app_shell(ctx.app());
    if (!shell) return err("the application has no windows");
    ZTRY_STATUS(shell->reset_window_layout(ctx.window_label()));
    return Json(nullptr);
  });

  table.add("has_initialized_app_window_layout", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(require_main_webview(ctx));
    const auto folder = ZTRY(in_app_relaunch_config_dir(ctx.app()));
    return Json(app_layout::should_restore_saved_layout(folder, kWindowStateFile));
  });
}

}  // namespace zelvo::startup
