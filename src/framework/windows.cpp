// Windows and the web views inside them. Each window holds a GtkOverlay: its
// first web view fills it, later ones are overlay children on top.

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <variant>

#include "framework/app_impl.hpp"
#include "framework/origin.hpp"
#include "logging/log.hpp"

namespace zelvo::framework {

namespace {
constexpr const char* kWindowTarget = "zelvo_desktop::framework::window";
constexpr const char* kResizedEvent = "window://resized";
constexpr const char* kMovedEvent = "window://moved";
constexpr const char* kFocusEvent = "window://focus";
// The window whose view hears the shell's events.
constexpr std::string_view kPageWindow = "main";
// The shared browser profile's cookie store, inside the profile's folder.
constexpr const char* kCookieStoreFile = "cookies.sqlite";

Error window_not_found(std::string_view label) { return Error(fmt::format("window {} not found", label)); }

// Runs a window operation on the main thread: at once there, posted from
// elsewhere (then reporting success at once).
template <class F>
Status on_main(App& app, F&& op) {
  if (app.on_main_thread()) return op();
  app.post_to_main([op = std::forward<F>(op)]() mutable { (void)op(); });
  return ok();
}

void send_window_event(WindowEntry& w, WindowEvent& event) {
  if (w.impl->window_events) w.impl->window_events(w.impl->app, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowEntry*>(data);
  WindowEvent event{WindowEvent::Kind::CloseRequested, w.label};
  send_window_event(w, event);
  return event.prevent_close ? TRUE : FALSE;
}

// The page hears of its window's moves, sizes and focus, in physical pixels
// as the window system counts them.
void tell_page(WindowEntry& w, const char* event, const nlohmann::json& payload) {
  w.impl->deliver_event(event, payload.dump());
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure* configure, gpointer data) {
  auto& w = *static_cast<WindowEntry*>(data);
  WindowEvent event{WindowEvent::Kind::Resized, w.label};
  send_window_event(w, event);
  const int scale = gtk_widget_get_scale_factor(widget);
  const int x = configure->x * scale, y = configure->y * scale;
  const int width = configure->width * scale, height = configure->height * scale;
  const bool first = !w.told_geometry;
  if (first || width != w.told_width || height != w.told_height)
    tell_page(w, kResizedEvent, {{"width", width}, {"height", height}});
  if (first || x != w.told_x || y != w.told_y) tell_page(w, kMovedEvent, {{"x", x}, {"y", y}});
  w.told_geometry = true;
  w.told_x = x;
  w.told_y = y;
  w.told_width = width;
  w.told_height = height;
  return FALSE;
}

// The toolkit re-reads the scale when the window changes monitor or the
// desktop's scaling changes; the page keeps it for the positions of drops.
void on_scale_factor(GObject* widget, GParamSpec*, gpointer data) {
  auto& w = *static_cast<WindowEntry*>(data);
  if (w.scale_notice) w.scale_notice->reported(w.impl->app, gtk_widget_get_scale_factor(GTK_WIDGET(widget)));
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowEntry*>(data);
  WindowEvent event{WindowEvent::Kind::Focused, w.label, true};
  send_window_event(w, event);
  tell_page(w, kFocusEvent, true);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  auto& w = *static_cast<WindowEntry*>(data);
  WindowEvent event{WindowEvent::Kind::Focused, w.label, false};
  send_window_event(w, event);
  tell_page(w, kFocusEvent, false);
  return FALSE;
}

// Remembers the press a title-bar drag of the page starts from: the page's
// request arrives after the press, and the window system needs the press.
gboolean on_view_button(GtkWidget*, GdkEventButton* button, gpointer data) {
  auto& entry = *static_cast<WebviewEntry*>(data);
  WindowEntry* w = entry.impl->window(entry.window_label);
  if (!w) return FALSE;
  if (button->type == GDK_BUTTON_PRESS) {
    w->press_button = button->button;
    w->press_x_root = button->x_root;
    w->press_y_root = button->y_root;
    w->press_time = button->time;
  } else if (button->type == GDK_BUTTON_RELEASE && button->button == w->press_button) {
    w->press_button = 0;
  }
  return FALSE;
}

void on_window_destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<WindowEntry*>(data);
  App::Impl& impl = *w->impl;
  const std::string label = w->label;
  for (auto it = impl.webviews.begin(); it != impl.webviews.end();) {
    if (it->second->window_label == label) {
      it = impl.webviews.erase(it);
    } else {
      ++it;
    }
  }
  impl.windows.erase(label);
  // The last window gone and nobody kept it: the application is done.
  if (impl.windows.empty()) impl.app.exit(0);
}

// Where a refused address pointed, without its path or query: those may
// carry secrets, and the log is read by support.
std::string where(std::string_view uri) {
  g_autoptr(GUri) parsed = g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return "an address that does not parse";
  const char* host = g_uri_get_host(parsed);
  return std::string(g_uri_get_scheme(parsed)) + "://" + (host ? host : "");
}

// Frames of the page may show loopback pages; only they and the
// application's own pages may be navigated to inside the view. Whether the
// top frame leaves the origin is checked when its load starts.
bool frame_navigation_allowed(std::string_view uri) {
  if (is_app_origin_url(uri)) return true;
  if (uri == "about:blank" || uri == "about:srcdoc") return true;
  for (std::string_view prefix : {"http://localhost", "http://127.0.0.1", "https://localhost", "https://127.0.0.1"}) {
    if (uri.substr(0, prefix.size()) != prefix) continue;
    if (uri.size() == prefix.size()) return true;
    const char next = uri[prefix.size()];
    if (next == ':' || next == '/' || next == '?' || next == '#') return true;
  }
  return false;
}

// The top frame of an application view shows only the application's own
// pages. Navigation decisions do not tell the top frame from the others, so
// the top frame is held at its response: a page of another origin is
// refused before it commits, and never runs a line of script or receives an
// event there. Frames keep the loopback pages the policy lets them show.
gboolean decide_response(WebKitResponsePolicyDecision* decision) {
  if (!webkit_response_policy_decision_is_main_frame_main_resource(decision)) return FALSE;
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  const char* uri = response ? webkit_uri_response_get_uri(response) : nullptr;
  if (uri && is_app_origin_url(uri)) return FALSE;
  log::info(kWindowTarget, "Refused to show {} in place of the app", where(uri ? uri : ""));
  webkit_policy_decision_ignore(WEBKIT_POLICY_DECISION(decision));
  return TRUE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return decide_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
  auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string_view target = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && frame_navigation_allowed(target)) return FALSE;
  log::info(kWindowTarget, "Refused to open {} inside the app window", where(target));
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// The application view never shows another origin in its top frame. Loads
// that get no response decision (about:blank and the like) are caught at
// their commit and sent home.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto& entry = *static_cast<WebviewEntry*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  const bool app_page = uri && is_app_origin_url(uri);
  if (event == WEBKIT_LOAD_COMMITTED) entry.app_page_committed = app_page;
  if (app_page) return;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) {
    log::info(kWindowTarget, "Refused to leave the app for {}", where(uri ? uri : ""));
    webkit_web_view_stop_loading(view);
  } else if (event == WEBKIT_LOAD_COMMITTED) {
    webkit_web_view_load_uri(view, app_url(entry.entry_url).c_str());
  }
}

// The default window icon, made once over the configured pixels (not
// copied: the configuration holds them as long as the app lives), after
// copies of 128 pixels halved down to 16, smallest first. An X11 window's
// icons must fit one property the X server takes in one request, so GDK
// silently drops a 512 x 512 icon (over 262,144 cells with its size) and
// every icon after it: given alone, the window would have none. The desktop
// picks the size it shows; 128 pixels covers task bars and window switchers.
GList* default_window_icons(App::Impl& im) {
  if (!im.window_icons_made) {
    im.window_icons_made = true;
    const WindowIconPixels& icon = im.config.default_window_icon;
    const std::uint64_t bytes = std::uint64_t{icon.width} * icon.height * 4;
    if (icon.rgba && icon.width && icon.height && icon.width <= 4096 && icon.height <= 4096 &&
        icon.rgba->size() == bytes) {
      im.window_icons.emplace_back(gdk_pixbuf_new_from_data(
          icon.rgba->data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
          static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr));
      // One pass that averages whole tiles down to 128 pixels, then halving
      // with bilinear sampling, which averages each 2 x 2 block.
      GdkPixbuf* full = im.window_icons.back().get();
      const int side = static_cast<int>(std::max(icon.width, icon.height));
      int w = static_cast<int>(icon.width), h = static_cast<int>(icon.height);
      if (side > 128) w = std::max(1, w * 128 / side), h = std::max(1, h * 128 / side);
      if (full && side > 128)
        im.window_icons.emplace_back(gdk_pixbuf_scale_simple(full, w, h, GDK_INTERP_TILES));
      for (w /= 2, h /= 2; w >= 16 && h >= 16 && im.window_icons.back(); w /= 2, h /= 2)
        im.window_icons.emplace_back(gdk_pixbuf_scale_simple(im.window_icons.back().get(), w, h, GDK_INTERP_BILINEAR));
      std::reverse(im.window_icons.begin(), im.window_icons.end());
    } else if (icon.rgba) {
      log::warn(kWindowTarget, "The default window icon is not {} x {} RGBA pixels; windows keep the desktop's icon",
                icon.width, icon.height);
    }
  }
  GList* list = nullptr;
  for (auto it = im.window_icons.rbegin(); it != im.window_icons.rend(); ++it)
    if (it->get()) list = g_list_prepend(list, it->get());
  return list;
}

}  // namespace

Status App::create_window(const WindowConfig& config) {
  return on_main(*this, [this, config]() -> Status {
    Impl& im = *impl_;
    if (im.windows.count(config.label)) return Error(fmt::format("a window labelled {} already exists", config.label));
    if (im.webviews.count(config.label))
      return Error(fmt::format("a web view labelled {} already exists", config.label));
    GtkWidget* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(widget);
    gtk_window_set_title(window, config.title.c_str());
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_resizable(window, config.resizable);
    // A window that cannot be resized takes its content's natural size; the
    // size request keeps it at the configured one.
    if (!config.resizable) gtk_widget_set_size_request(widget, config.width, config.height);
    gtk_window_set_decorated(window, config.decorations);
    if (GList* icons = default_window_icons(im)) {
      gtk_window_set_icon_list(window, icons);
      g_list_free(icons);
    }
    if (config.center) gtk_window_set_position(window, GTK_WIN_POS_CENTER);

    auto entry = std::make_unique<WindowEntry>();
    entry->impl = &im;
    entry->label = config.label;
    entry->window = window;
    entry->overlay = gtk_overlay_new();
    gtk_container_add(GTK_CONTAINER(widget), entry->overlay);
    gtk_widget_show(entry->overlay);
    WindowEntry* w = entry.get();
    im.windows.emplace(config.label, std::move(entry));
    g_signal_connect(widget, "delete-event", G_CALLBACK(on_delete), w);
    g_signal_connect(widget, "configure-event", G_CALLBACK(on_configure), w);
    g_signal_connect(widget, "focus-in-event", G_CALLBACK(on_focus_in), w);
    g_signal_connect(widget, "focus-out-event", G_CALLBACK(on_focus_out), w);
    g_signal_connect(widget, "destroy", G_CALLBACK(on_window_destroyed), w);
    if (config.label == kPageWindow) {
      w->scale_notice.emplace(gtk_widget_get_scale_factor(widget));
      g_signal_connect(widget, "notify::scale-factor", G_CALLBACK(on_scale_factor), w);
    }

    auto webview = create_webview({config.label, config.label, WebviewKind::Application, config.url});
    if (!webview) {
      gtk_widget_destroy(widget);
      return webview;
    }
    if (config.visible)
      gtk_widget_show(widget);
    else
      // Hidden, but with its native window in place, so that its native
      // handle and size exist before it is first shown.
      gtk_widget_realize(widget);
    return ok();
  });
}

Status App::create_webview(const WebviewConfig& config) {
  return on_main(*this, [this, config]() -> Status {
    Impl& im = *impl_;
    WindowEntry* w = im.window(config.window_label);
    if (!w) return window_not_found(config.window_label);
    if (im.webviews.count(config.label))
      return Error(fmt::format("a web view labelled {} already exists", config.label));

    auto entry = std::make_unique<WebviewEntry>();
    entry->impl = &im;
    entry->label = config.label;
    entry->window_label = config.window_label;
    entry->kind = config.kind;
    entry->entry_url = config.url;
    entry->content_manager.reset(webkit_user_content_manager_new());
    entry->created = ++im.webviews_created;
    WebKitWebContext* context = im.app_context;
    if (config.kind == WebviewKind::Isolated && config.profile) {
      auto made = im.profile_context(*config.profile);
      if (!made) return std::move(made).take_error();
      entry->own_context = std::move(made).value();
      context = entry->own_context.get();
    } else if (config.kind == WebviewKind::Isolated) {
      entry->own_context.reset(webkit_web_context_new_ephemeral());
      context = entry->own_context.get();
    }
    g_autoptr(WebKitSettings) settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                              entry->content_manager.get(), "settings", settings, nullptr));
    entry->view = WEBKIT_WEB_VIEW(view);
    entry->view_ref.reset(WEBKIT_WEB_VIEW(g_object_ref_sink(view)));
    WebviewEntry* e = entry.get();
    im.webviews.emplace(config.label, std::move(entry));

    if (config.kind == WebviewKind::Application) {
      im.attach_bridge(*e);
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), e);
      g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), e);
      g_signal_connect(view, "button-press-event", G_CALLBACK(on_view_button), e);
      g_signal_connect(view, "button-release-event", G_CALLBACK(on_view_button), e);
      im.attach_drop_events(*e);
    }
    if (!gtk_bin_get_child(GTK_BIN(w->overlay)))
      gtk_container_add(GTK_CONTAINER(w->overlay), view);
    else
      gtk_overlay_add_overlay(GTK_OVERLAY(w->overlay), view);
    if (config.visible) gtk_widget_show(view);
    if (config.kind == WebviewKind::Application)
      webkit_web_view_load_uri(e->view, app_url(config.url).c_str());
    else if (!config.url.empty())
      webkit_web_view_load_uri(e->view, config.url.c_str());
    return ok();
  });
}

bool App::has_window(std::string_view label) const {
  if (!on_main_thread()) return false;
  return impl_->windows.count(std::string(label)) > 0;
}

std::vector<std::string> App::webview_labels() const {
  std::vector<const WebviewEntry*> entries;
  for (const auto& [_, entry] : impl_->webviews) entries.push_back(entry.get());
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->created < b->created; });
  std::vector<std::string> out;
  for (const auto* entry : entries) out.push_back(entry->label);
  return out;
}

Status App::close_webview(std::string_view label) {
  return on_main(*this, [this, label = std::string(label)]() -> Status {
    auto it = impl_->webviews.find(label);
    if (it == impl_->webviews.end()) return Error(fmt::format("web view {} not found", label));
    if (impl_->windows.count(label)) return Error(fmt::format("web view {} is its window's own", label));
    // Taken out of the map first: the widget's destruction may run handlers
    // that look views up. The entry's reference keeps the widget until it
    // is destroyed here, wherever its container put it.
    std::unique_ptr<WebviewEntry> entry = std::move(it->second);
    impl_->webviews.erase(it);
    gtk_widget_destroy(GTK_WIDGET(entry->view));
    return ok();
  });
}

Result<GObjectPtr<WebKitWebContext>> App::Impl::profile_context(const PageProfile& profile) {
  g_autoptr(WebKitNetworkProxySettings) proxy = nullptr;
  {
    // An empty list: no host, loopback included, bypasses the proxy.
    const char* const no_exceptions[] = {nullptr};
    proxy = webkit_network_proxy_settings_new(profile.proxy_url.c_str(), no_exceptions);
  }
  auto notify = [this](WebKitWebContext* context) {
    for (auto& hook : browser_context_hooks) hook(context);
  };
  if (profile.kind == PageProfile::Kind::Shared) {
    if (!browser_context) {
      const auto data_dir = config.data_dir.value_or(std::filesystem::path(g_get_user_data_dir()) / config.identifier);
      const std::string folder = (data_dir / "browser-profile").string();
      g_autoptr(WebKitWebsiteDataManager) manager = webkit_website_data_manager_new(
          "base-data-directory", folder.c_str(), "base-cache-directory", folder.c_str(), nullptr);
      // The shared profile keeps the sites' cookies from run to run, as it
      // keeps their other data; the engine keeps cookies in memory unless
      // told where to store them. A local page's private profile never
      // gets a store.
      const std::string cookies = (std::filesystem::path(folder) / kCookieStoreFile).string();
      webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(manager),
                                                   cookies.c_str(), WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
      browser_context.reset(webkit_web_context_new_with_website_data_manager(manager));
      webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
      notify(browser_context.get());
    } else {
      webkit_website_data_manager_set_network_proxy_settings(
          webkit_web_context_get_website_data_manager(browser_context.get()), WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
    }
    return hold_ref(browser_context.get());
  }
  if (profile.folder.empty()) return Error("a private page profile needs a folder");
  const std::string folder = profile.folder.string();
  // A private profile keeps nothing on disk: its pages' caches and storage
  // live in memory and go with the view. The engine's network process
  // outlives the view by a moment and would otherwise write into the folder
  // again after it was deleted, leaving a local page's data behind.
  g_autoptr(WebKitWebsiteDataManager) manager =
      WEBKIT_WEBSITE_DATA_MANAGER(g_object_new(WEBKIT_TYPE_WEBSITE_DATA_MANAGER, "base-data-directory", folder.c_str(),
                                               "base-cache-directory", folder.c_str(), "is-ephemeral", TRUE, nullptr));
  webkit_website_data_manager_set_network_proxy_settings(manager, WEBKIT_NETWORK_PROXY_MODE_CUSTOM, proxy);
  GObjectPtr<WebKitWebContext> context(webkit_web_context_new_with_website_data_manager(manager));
  notify(context.get());
  return context;
}

#define ZELVO_WINDOW_OP(name, body)                                 \
  Status App::name(std::string_view label) {                        \
    return on_main(*this, [this, label = std::string(label)]() -> Status { \
      WindowEntry* w = impl_->window(label);                        \
      if (!w) return window_not_found(label);                       \
      GtkWindow* window = w->window;                                \
      body;                                                         \
      return ok();                                                  \
    });                                                             \
  }

ZELVO_WINDOW_OP(show_window, gtk_widget_show(GTK_WIDGET(window)))
ZELVO_WINDOW_OP(hide_window, gtk_widget_hide(GTK_WIDGET(window)))
ZELVO_WINDOW_OP(focus_window, gtk_window_present(window))
ZELVO_WINDOW_OP(minimize_window, gtk_window_iconify(window))
ZELVO_WINDOW_OP(unminimize_window, gtk_window_deiconify(window))
ZELVO_WINDOW_OP(unmaximize_window, gtk_window_unmaximize(window))
#undef ZELVO_WINDOW_OP

Status App::center_window(std::string_view label) {
  return on_main(*this, [this, label = std::string(label)]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* monitor = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (!monitor) monitor = gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) {
      gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
      return ok();
    }
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    gtk_window_move(w->window, area.x + std::max(0, (area.width - width) / 2),
                    area.y + std::max(0, (area.height - height) / 2));
    return ok();
  });
}

Status App::set_window_size(std::string_view label, int width, int height) {
  return on_main(*this, [this, label = std::string(label), width, height]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    if (width < 1 || height < 1) return Error(fmt::format("invalid window size {} x {}", width, height));
    if (!gtk_window_get_resizable(w->window)) gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    gtk_window_resize(w->window, width, height);
    return ok();
  });
}

Status App::set_window_resizable(std::string_view label, bool resizable) {
  return on_main(*this, [this, label = std::string(label), resizable]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    int width = 0, height = 0;
    gtk_window_get_size(w->window, &width, &height);
    if (resizable) {
      // The size request that pinned the fixed size would become a minimum.
      gtk_widget_set_size_request(GTK_WIDGET(w->window), -1, -1);
      gtk_window_set_default_size(w->window, width, height);
    } else {
      gtk_widget_set_size_request(GTK_WIDGET(w->window), width, height);
    }
    gtk_window_set_resizable(w->window, resizable);
    return ok();
  });
}

Status App::set_window_decorations(std::string_view label, bool decorations) {
  return on_main(*this, [this, label = std::string(label), decorations]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    gtk_window_set_decorated(w->window, decorations);
    return ok();
  });
}

Result<WindowInfo> App::window_info(std::string_view label) {
  // Shared with the main thread, which may answer after the wait gave up.
  auto out = std::make_shared<std::optional<Result<WindowInfo>>>();
  const bool done = call_on_main(
      [this, out, label = std::string(label)] {
        WindowEntry* w = impl_->window(label);
        if (!w) {
          out->emplace(window_not_found(label));
          return;
        }
        GtkWidget* widget = GTK_WIDGET(w->window);
        WindowInfo info;
        info.visible = gtk_widget_get_visible(widget);
        info.decorated = gtk_window_get_decorated(w->window);
        info.resizable = gtk_window_get_resizable(w->window);
        info.focused = gtk_window_is_active(w->window);
        info.maximized = gtk_window_is_maximized(w->window);
        GdkWindow* native = gtk_widget_get_window(widget);
        info.minimized = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_ICONIFIED);
        info.fullscreen = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN);
        gtk_window_get_size(w->window, &info.width, &info.height);
        info.scale_factor = gtk_widget_get_scale_factor(widget);
        if (native) {
          gdk_window_get_origin(native, &info.x, &info.y);
          GdkRectangle frame;
          gdk_window_get_frame_extents(native, &frame);
          info.outer_x = frame.x;
          info.outer_y = frame.y;
          info.outer_width = frame.width;
          info.outer_height = frame.height;
        } else {
          gtk_window_get_position(w->window, &info.x, &info.y);
          info.outer_x = info.x;
          info.outer_y = info.y;
          info.outer_width = info.width;
          info.outer_height = info.height;
        }
        const char* title = gtk_window_get_title(w->window);
        info.title = title ? title : "";
        out->emplace(info);
      },
      std::chrono::seconds(2));
  if (!done || !*out) return Error("the window did not answer in time");
  return std::move(**out);
}

Status App::set_window_position(std::string_view label, int x, int y) {
  return on_main(*this, [this, label = std::string(label), x, y]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    gtk_window_move(w->window, x, y);
    return ok();
  });
}

Status App::set_window_size_constraints(std::string_view label, std::optional<SizeConstraints> constraints) {
  return on_main(*this, [this, label = std::string(label), constraints]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    GdkGeometry geometry{};
    int mask = 0;
    if (constraints && (constraints->min_width || constraints->min_height)) {
      geometry.min_width = std::max(1, constraints->min_width.value_or(1));
      geometry.min_height = std::max(1, constraints->min_height.value_or(1));
      mask |= GDK_HINT_MIN_SIZE;
    }
    if (constraints && (constraints->max_width || constraints->max_height)) {
      geometry.max_width = constraints->max_width.value_or(G_MAXSHORT);
      geometry.max_height = constraints->max_height.value_or(G_MAXSHORT);
      if ((mask & GDK_HINT_MIN_SIZE) &&
          (geometry.max_width < geometry.min_width || geometry.max_height < geometry.min_height))
        return Error(fmt::format("the largest size {} x {} is below the smallest {} x {}", geometry.max_width,
                                 geometry.max_height, geometry.min_width, geometry.min_height));
      mask |= GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(w->window, nullptr, mask ? &geometry : nullptr, static_cast<GdkWindowHints>(mask));
    return ok();
  });
}

Status App::toggle_maximize_window(std::string_view label) {
  return on_main(*this, [this, label = std::string(label)]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    if (gtk_window_is_maximized(w->window))
      gtk_window_unmaximize(w->window);
    else
      gtk_window_maximize(w->window);
    return ok();
  });
}

Status App::close_window(std::string_view label) {
  return on_main(*this, [this, label = std::string(label)]() -> Status {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    // The same road as the window system's close button: delete-event first.
    gtk_window_close(w->window);
    return ok();
  });
}

namespace {
GdkWindowEdge gdk_edge(WindowEdge edge) {
  switch (edge) {
    case WindowEdge::North: return GDK_WINDOW_EDGE_NORTH;
    case WindowEdge::NorthEast: return GDK_WINDOW_EDGE_NORTH_EAST;
    case WindowEdge::East: return GDK_WINDOW_EDGE_EAST;
    case WindowEdge::SouthEast: return GDK_WINDOW_EDGE_SOUTH_EAST;
    case WindowEdge::South: return GDK_WINDOW_EDGE_SOUTH;
    case WindowEdge::SouthWest: return GDK_WINDOW_EDGE_SOUTH_WEST;
    case WindowEdge::West: return GDK_WINDOW_EDGE_WEST;
    case WindowEdge::NorthWest: return GDK_WINDOW_EDGE_NORTH_WEST;
  }
  return GDK_WINDOW_EDGE_SOUTH_EAST;
}

// Runs `op` on the main thread and waits for its answer (bounded).
template <class T, class F>
Result<T> ask_main(App& app, F op) {
  auto out = std::make_shared<std::optional<Result<T>>>();
  const bool done = app.call_on_main([out, op = std::move(op)]() mutable { out->emplace(op()); }, std::chrono::seconds(2));
  if (!done || !*out) return Error("the window did not answer in time");
  return std::move(**out);
}

Status status_of(Result<std::monostate> r) {
  if (!r) return std::move(r).take_error();
  return ok();
}

MonitorInfo monitor_info(GdkMonitor* monitor) {
  MonitorInfo info;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  info.x = r.x;
  info.y = r.y;
  info.width = r.width;
  info.height = r.height;
  gdk_monitor_get_workarea(monitor, &r);
  info.work_x = r.x;
  info.work_y = r.y;
  info.work_width = r.width;
  info.work_height = r.height;
  info.scale_factor = gdk_monitor_get_scale_factor(monitor);
  const char* model = gdk_monitor_get_model(monitor);
  info.name = model ? model : "";
  return info;
}
}  // namespace

Status App::start_window_drag(std::string_view label) {
  return status_of(ask_main<std::monostate>(*this, [this, label = std::string(label)]() -> Result<std::monostate> {
           WindowEntry* w = impl_->window(label);
           if (!w) return window_not_found(label);
           if (!w->press_button) return Error("no mouse button is held over the window");
           gtk_window_begin_move_drag(w->window, static_cast<gint>(w->press_button),
                                      static_cast<gint>(w->press_x_root), static_cast<gint>(w->press_y_root),
                                      w->press_time);
           return std::monostate{};
         }));
}

Status App::start_window_resize_drag(std::string_view label, WindowEdge edge) {
  return status_of(ask_main<std::monostate>(*this, [this, label = std::string(label), edge]() -> Result<std::monostate> {
           WindowEntry* w = impl_->window(label);
           if (!w) return window_not_found(label);
           if (!w->press_button) return Error("no mouse button is held over the window");
           gtk_window_begin_resize_drag(w->window, gdk_edge(edge), static_cast<gint>(w->press_button),
                                        static_cast<gint>(w->press_x_root), static_cast<gint>(w->press_y_root),
                                        w->press_time);
           return std::monostate{};
         }));
}

Result<MonitorLayout> App::window_monitors(std::string_view label) {
  return ask_main<MonitorLayout>(*this, [this, label = std::string(label)]() -> Result<MonitorLayout> {
    WindowEntry* w = impl_->window(label);
    if (!w) return window_not_found(label);
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w->window));
    MonitorLayout layout;
    const int count = gdk_display_get_n_monitors(display);
    for (int i = 0; i < count; ++i)
      if (GdkMonitor* m = gdk_display_get_monitor(display, i)) layout.all.push_back(monitor_info(m));
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    if (!primary && count > 0) primary = gdk_display_get_monitor(display, 0);
    if (primary) layout.primary = monitor_info(primary);
    GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(w->window));
    GdkMonitor* current = native ? gdk_display_get_monitor_at_window(display, native) : nullptr;
    if (current) layout.current = monitor_info(current);
    return layout;
  });
}

}  // namespace zelvo::framework
