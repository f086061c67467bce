#pragma once
// The application's private state. Only the framework's own sources include
// this header.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "framework/app.hpp"
#include "framework/asset_workers.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/refusal_log.hpp"
#include "framework/shared_body.hpp"
#include "framework/window_events.hpp"

namespace zelvo::framework {



// window_plugin.cpp: the framework's window commands.
void register_window_plugin(CommandTable& table);

// dialogs.cpp: the modal questions and the desktop opener.
std::unique_ptr<DialogService> make_dialog_service(App::Impl& impl);
std::unique_ptr<Opener> make_desktop_opener();

// chooser.cpp: file and folder choosers. At exit, every chooser still open
// answers Closed and goes away (main thread).
std::unique_ptr<ChooserService> make_chooser_service(App::Impl& impl);
void close_open_choosers(ChooserService& service);

struct WindowEntry {
  App::Impl* impl = nullptr;
  std::string label;
  GtkWindow* window = nullptr;
  GtkWidget* overlay = nullptr;
  // What the page was last told of the window's place and size (physical
  // pixels) and focus, so that each change is told once.
  int told_x = 0, told_y = 0, told_width = 0, told_height = 0;
  bool told_geometry = false;
  // The mouse button last pressed in one of the window's web views, for
  // moves and resizes the page starts from its own title bar; 0 once
  // released.
  guint press_button = 0;
  double press_x_root = 0;
  double press_y_root = 0;
  guint32 press_time = 0;
  // The page's window only: what the page was last told of its scale.
  std::optional<ScaleChangeNotice> scale_notice;
};

struct WebviewEntry {
  App::Impl* impl = nullptr;
  std::string label;
  std::string window_label;
  WebviewKind kind = WebviewKind::Isolated;
  std::string entry_url;  // the page an application view returns to
  // Application views: the page committed in the top frame is one of the
  // application's own. Set at every commit; events go only to such a page.
  bool app_page_committed = false;
  WebKitWebView* view = nullptr;
  // The entry's own reference to `view`: whoever else takes the widget out
  // of its container (the browser views' overlay host does), the widget
  // lives as long as its entry, which destroys it once when it closes.
  GObjectPtr<WebKitWebView> view_ref;
  GObjectPtr<WebKitUserContentManager> content_manager;
  GObjectPtr<WebKitWebContext> own_context;  // isolated views only
  std::uint64_t created = 0;                 // creation order
};

// A body crossing ipc:// in pieces, from its first piece until it is
// whole. Each piece being read holds it: a body dropped on the way (a piece
// failed, or none came for a while) stays alive until those reads end, and
// they learn why it was dropped. A dropped body leaves a record without
// bytes that tells its later pieces why.
struct BodyInPieces {
  BodyInPieces(std::string key_, PiecedBody body_) : key(std::move(key_)), body(std::move(body_)) {}
  std::string key;  // the view's label and the page's name for the body
  PiecedBody body;
  std::chrono::steady_clock::time_point last_piece = std::chrono::steady_clock::now();
  std::string failure;  // why the body was dropped; empty while it arrives
};

// A body that stops arriving is dropped after this long without a piece.
inline constexpr std::chrono::seconds kPiecedBodyIdle{30};

struct App::Impl {
  explicit Impl(App& owner) : app(owner) {}

  App& app;
  AppConfig config;
  std::thread::id main_thread;
  std::string token;

  InvokeHandler invoke;
  SetupHook setup;
  WindowEventHandler window_events;
  WebviewEventHandler webview_events;
  BodyLimit body_limit;
  // Buffers of the raw bodies the extension's road copies out of pages'
  // files; commands on any thread give them back.
  std::shared_ptr<BodyPool> body_pool = std::make_shared<BodyPool>();
  // Bodies arriving on ipc:// in pieces, by view and body; the sweep drops
  // those that stopped arriving.
  std::map<std::string, std::shared_ptr<BodyInPieces>, std::less<>> bodies_in_pieces;
  guint pieced_sweep_timer = 0;
  RoadCounts road_counts;
  bool web_extension = false;
  RunEventHandler run_events;
  CommandTable plugin_commands;
  std::map<std::string, std::vector<std::string>, std::less<>> plugin_grants;

  WebKitWebContext* app_context = nullptr;
  // The configured default window icon over its pixels and its smaller
  // copies, made with the first window; empty when none is configured.
  std::vector<GObjectPtr<GdkPixbuf>> window_icons;
  bool window_icons_made = false;
  // The shared browser profile's context, made with its first view.
  GObjectPtr<WebKitWebContext> browser_context;
  std::vector<std::function<void(WebKitWebContext*)>> browser_context_hooks;
  std::uint64_t webviews_created = 0;
  std::unique_ptr<AssetWorkers> asset_workers;
  std::unique_ptr<DialogService> dialog_service;
  std::unique_ptr<Opener> desktop_opener;
  std::unique_ptr<ChooserService> chooser_service;

  RefusalLog refusal_log{bridge_refusal_lines()};
  guint refusal_flush_timer = 0;  // pending flush of refusal_log, or 0

  std::map<std::string, std::unique_ptr<WindowEntry>, std::less<>> windows;
  std::map<std::string, std::unique_ptr<WebviewEntry>, std::less<>> webviews;

  bool loop_running = false;
  bool exiting = false;
  bool restart_after_exit = false;
  int exit_code = 0;

  bool on_main() const { return std::this_thread::get_id() == main_thread; }
  WindowEntry* window(std::string_view label);
  WebviewEntry* webview(std::string_view label);

  // asset_scheme.cpp
  void register_app_scheme();
  // bridge.cpp
  void register_ipc_scheme();
  void attach_bridge(WebviewEntry& entry);
  // Points the application's web context at the web-process extension,
  // before its first view.
  void offer_web_extension();
  void deliver_event(const std::string& event, const std::string& payload_json);
  void note_refusal(std::string_view webview);
  // app.cpp
  void begin_exit(int code, bool restart);
  // windows.cpp: the context of a view with a page profile.
  Result<GObjectPtr<WebKitWebContext>> profile_context(const PageProfile& profile);
  // drop_events.cpp: reports file drags over an application view.
  void attach_drop_events(WebviewEntry& entry);
};

}  // namespace zelvo::framework
