#pragma once
// The tray's display-free side: the menu's vocabulary, the "toggle" item as
// shared state, what a menu choice does, and the tray commands of the web
// interface. The GTK side (tray/tray.hpp) builds the menu and the icon.

#include <functional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "util/result.hpp"

namespace zelvo::tray {

// Menu item ids and labels, in menu order.
inline constexpr std::string_view kOpenId = "open";
inline constexpr std::string_view kToggleId = "toggle";
inline constexpr std::string_view kQuitId = "quit";
inline constexpr std::string_view kOpenLabel = "Open Yarv Bot";
inline constexpr std::string_view kToggleLabel = "Start/Stop Server";
inline constexpr std::string_view kQuitLabel = "Quit";

// The tray icon's own id and the text shown for it.
inline constexpr std::string_view kTrayIconId = "main";
inline constexpr std::string_view kTooltip = "Yarv Bot";

// Emitted to the web interface, with a null payload, when the user chooses
// "Start/Stop Server"; the page decides whether to start or stop.
inline constexpr std::string_view kToggleServerEvent = "tray-toggle-server";

inline constexpr std::string_view kTrayVisibilityMacOnly = "The menu bar icon is only configurable on macOS";

// What the shell does for the "open" and "quit" items. Both run on the main
// (GTK) thread, where the menu delivers its choices.
struct TrayActions {
  std::function<void()> on_open;  // show the main window
  std::function<void()> on_quit;  // ask to quit (the confirmations decide)
};

// Acts on a menu choice by its item id, compared exactly: "toggle" emits
// "tray-toggle-server" with null (to every web view), "open" and "quit" run
// their actions; any other id does nothing.
void handle_menu_event(framework::AppHandle& app, const TrayActions& actions, std::string_view item_id);

// The "toggle" menu item, registered as shared state once the tray's items
// exist, so that the web interface can keep it in step with the backend.
// Registered (and looked up) under this base type.
class TrayServerToggle {
 public:
  virtual ~TrayServerToggle() = default;
  // Only on the thread that owns the tray (the GTK main thread).
  virtual Status set_text(std::string_view text) = 0;
  virtual Status set_enabled(bool enabled) = 0;
};

struct ToggleLook {
  std::string label;
  bool enabled = false;
};

// The item's label and sensitivity for a backend status reported by the web
// interface. The match is exact and case-sensitive: "running" -> "Stop
// Server"; "stopped" and "error" -> "Start Server"; "starting" ->
// "Starting…", disabled so the user cannot toggle mid-start; anything else
// -> "Start Server", disabled.
ToggleLook toggle_look_for_status(std::string_view status);

// get_tray_icon_visible, set_tray_icon_visible, set_tray_server_status.
void register_commands(framework::CommandTable& table);

}  // namespace zelvo::tray
