#include "tray/tray_core.hpp"

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>

namespace zelvo::tray {
namespace {

// A synchronous command already runs on the main thread, so this wait is
// normally zero; it only bounds a caller on another thread.
constexpr auto kMainThreadWait = std::chrono::seconds(1);

}  // namespace

void handle_menu_event(framework::AppHandle& app, const TrayActions& actions, std::string_view item_id) {
  if (item_id == kToggleId) {
    // An emit error has nowhere to go: the menu has no one to tell.
    app.emit(kToggleServerEvent, nullptr);
  } else if (item_id == kOpenId) {
    if (actions.on_open) actions.on_open();
  } else if (item_id == kQuitId) {
    if (actions.on_quit) actions.on_quit();
  }
}

ToggleLook toggle_look_for_status(std::string_view status) {
  if (status == "running") return {"Stop Server", true};
  if (status == "stopped" || status == "error") return {"Start Server", true};
  if (status == "starting") return {"Starting\u2026", false};
  return {"Start Server", false};
}

void register_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;

  // Linux keeps the icon for as long as the shell runs: there is no
  // preference to report.
  table.add("get_tray_icon_visible", CommandMode::Sync,
            [](CommandContext&) -> CommandResult { return framework::Json(nullptr); });

  table.add("set_tray_icon_visible", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    // The argument is read first so that a malformed call gets the
    // framework's argument error, as every other command does.
    if (auto enabled = ctx.arg<bool>("enabled"); !enabled) return std::move(enabled).take_error();
    return err(std::string(kTrayVisibilityMacOnly));
  });

  table.add("set_tray_server_status", CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    const std::string status = ZTRY(ctx.arg<std::string>("status"));
    // Before the tray exists there is no item to follow the backend.
    std::shared_ptr<TrayServerToggle> toggle = ctx.app().state().get<TrayServerToggle>();
    if (!toggle) return framework::Json(nullptr);
    ToggleLook look = toggle_look_for_status(status);
    // The item belongs to the main thread. Its errors are dropped: the page
    // cannot do anything about a menu it does not draw.
    ctx.app().call_on_main(
        [toggle, look = std::move(look)] {
          (void)toggle->set_text(look.label);
          (void)toggle->set_enabled(look.enabled);
        },
        kMainThreadWait);
    return framework::Json(nullptr);
  });
}

}  // namespace zelvo::tray
