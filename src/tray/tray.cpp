#include "tray/tray.hpp"

#include <fmt/format.h>
#include <gtk/gtk.h>

#include <array>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "framework/gobject_ptr.hpp"
#include "framework/setup_failure.hpp"
#include "logging/log.hpp"
#include "tray/indicator_library.hpp"
#include "tray/tray_icon.hpp"

namespace zelvo::tray {
namespace {

constexpr std::string_view kTarget = "zelvo_desktop::tray";

// The indicator's id names its object on the session bus; status-area hosts
// use it to recognise the same application across sessions.
const std::string kIndicatorId = fmt::format("zelvo-desktop-{}", kTrayIconId);
// The icon's file name (without ".png") in the tray's private folder.
const std::string kIconName = fmt::format("zelvo-desktop-tray-{}", kTrayIconId);

// Where the icon file goes: the user's runtime folder (private to the user
// and emptied at log-out), in a folder of the shell's own.
std::filesystem::path icon_dir() { return std::filesystem::path(g_get_user_runtime_dir()) / "zelvo-desktop"; }

class MenuItemToggle final : public TrayServerToggle {
 public:
  MenuItemToggle(GtkMenuItem* item, std::thread::id owner) : item_(framework::hold_ref(item)), owner_(owner) {}

  Status set_text(std::string_view text) override {
    ZTRY_STATUS(check_thread());
    gtk_menu_item_set_label(item_.get(), std::string(text).c_str());
    return ok();
  }
  Status set_enabled(bool enabled) override {
    ZTRY_STATUS(check_thread());
    gtk_widget_set_sensitive(GTK_WIDGET(item_.get()), enabled);
    return ok();
  }

 private:
  // GTK objects are not thread-safe: a call from any other thread is refused
  // rather than risking the toolkit's state.
  Status check_thread() const {
    if (std::this_thread::get_id() != owner_) return err("The tray menu can only be changed on its own thread");
    return ok();
  }

  framework::GObjectPtr<GtkMenuItem> item_;
  std::thread::id owner_;
};

struct Tray;

struct ItemBinding {
  Tray* tray = nullptr;
  std::string_view id;
};

// Everything the tray's callbacks reach. Never freed: the tray lasts as long
// as the process, and the menu's signal handlers point into it.
struct Tray {
  framework::AppHandle* app = nullptr;
  TrayActions actions;
  std::array<ItemBinding, 3> bindings;
  GtkWidget* menu = nullptr;
  const IndicatorLibrary* library = nullptr;
  std::filesystem::path icon;
  // Held so that the indicator finds the bus connection already made.
  GDBusConnection* bus = nullptr;
  IndicatorObject* indicator = nullptr;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  const auto* binding = static_cast<const ItemBinding*>(data);
  handle_menu_event(*binding->tray->app, binding->tray->actions, binding->id);
}

void create_indicator(Tray& tray) {
  const IndicatorLibrary& lib = *tray.library;
  tray.indicator = lib.create(kIndicatorId.c_str(), kIconName.c_str(), kCategoryApplicationStatus);
  // The tray icon is part of start-up: without it the shell has no way back
  // to a hidden window, so start-up fails here as it would in the hook.
  if (!tray.indicator) framework::fail_setup(fmt::format("Could not create the tray icon with {}", lib.name));
  // When no status area is there, the library falls back to a status icon
  // and looks for this folder in the icon theme's search path, reading past
  // the path list's end unless it finds it. Having it there already keeps
  // that search inside the list.
  const std::string icon_folder = tray.icon.parent_path().string();
  gtk_icon_theme_append_search_path(gtk_icon_theme_get_default(), icon_folder.c_str());
  lib.set_icon_theme_path(tray.indicator, icon_folder.c_str());
  lib.set_icon_full(tray.indicator, kIconName.c_str(), std::string(kTooltip).c_str());
  // Indicators have no tooltip of their own; hosts show the title instead.
  lib.set_title(tray.indicator, std::string(kTooltip).c_str());
  lib.set_menu(tray.indicator, GTK_MENU(tray.menu));
  lib.set_status(tray.indicator, kStatusActive);
}

// The indicator library watches for the status area's watcher and asks for
// the session bus at the same time; when the watcher shows up before its bus
// connection is ready, it never registers and the icon stays invisible. So
// the connection is made first, without waiting on the main thread, and the
// indicator is created once it is there.
void on_session_bus(GObject*, GAsyncResult* result, gpointer data) {
  auto* tray = static_cast<Tray*>(data);
  g_autoptr(GError) error = nullptr;
  tray->bus = g_bus_get_finish(result, &error);
  if (!tray->bus) log::warn(kTarget, "No session bus for the tray icon: {}", error ? error->message : "unknown error");
  create_indicator(*tray);
}

}  // namespace

Status build_tray(framework::AppHandle& app, TrayActions actions) {
  const IndicatorLibrary* library = ZTRY(indicator_library());
  return build_tray_with(app, std::move(actions), *library);
}

Status build_tray_with(framework::AppHandle& app, TrayActions actions, const IndicatorLibrary& library) {
  auto* tray = new Tray{};
  tray->app = &app;
  tray->actions = std::move(actions);

  // The items, in menu order, each enabled.
  constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kItems{
      {{kOpenId, kOpenLabel}, {kToggleId, kToggleLabel}, {kQuitId, kQuitLabel}}};
  std::array<GtkWidget*, 3> items{};
  for (std::size_t i = 0; i < kItems.size(); ++i) {
    items[i] = gtk_menu_item_new_with_label(std::string(kItems[i].second).c_str());
    tray->bindings[i] = {tray, kItems[i].first};
    g_signal_connect(items[i], "activate", G_CALLBACK(on_item_activate), &tray->bindings[i]);
    gtk_widget_show(items[i]);
  }

  // The menu, holding the items in that order, with no separators.
  tray->menu = gtk_menu_new();
  g_object_ref_sink(tray->menu);
  for (GtkWidget* item : items) gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu), item);

  // The tray commands are display-free; they reach the toggle item through
  // shared state.
  app.state().manage<TrayServerToggle>(
      std::make_shared<MenuItemToggle>(GTK_MENU_ITEM(items[1]), std::this_thread::get_id()));

  // The icon in the status area, with the menu, once the session bus
  // answers.
  tray->library = &library;
  tray->icon = ZTRY(write_tray_icon_png(icon_dir(), kIconName));
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_session_bus, tray);
  return ok();
}

}  // namespace zelvo::tray
