#include "main/main_window.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>

#include "browser_webview/views.hpp"
#include "framework/native.hpp"
#include "framework/origin.hpp"
#include "main/main_window_native.hpp"
#include "main/preferences.hpp"
#include "main/quit_flow.hpp"

namespace zelvo::startup {

void window_event_handler(framework::App& app, framework::WindowEvent& event) {
  // Resizes and focus changes of the main window open or close the
  // browser views' URL poll; everything else but a close is ignored.
  if (event.label == kMainLabel && event.kind == framework::WindowEvent::Kind::Focused)
    browser_webview::window_changed(app, event.focused);
  if (event.label == kMainLabel && event.kind == framework::WindowEvent::Kind::Resized)
    browser_webview::window_changed(app, std::nullopt);
  if (event.kind != framework::WindowEvent::Kind::CloseRequested) return;
  // A window never closes on its own: closing it either asks to quit or, with
  // close-to-tray on, only hides it.
  event.prevent_close = true;
  auto close_to_tray = app.state().get<CloseToTrayState>();
  if (!close_to_tray || !close_to_tray->get()) {
    request_quit(app);
    return;
  }
  (void)app.hide_window(event.label);
  browser_webview::window_changed(app, std::nullopt);
}

void run_event_handler(framework::App& app, framework::RunEvent event) {
  if (event == framework::RunEvent::ExitRequested) browser_webview::close_all_at_exit(app);
  if (event == framework::RunEvent::Exit) on_app_exit(app);
}

// --- keep-resizable ---

namespace {
struct KeepResizable {
  std::optional<bool> seen;
  gulong event_handler = 0;
  gulong configure_handler = 0;
};

constexpr int kConfigureEventType = 13;  // GDK_CONFIGURE

gboolean on_any_event(GtkWidget* widget, GdkEvent* event, gpointer data) {
  auto* state = static_cast<KeepResizable*>(data);
  if (static_cast<int>(event->type) == kConfigureEventType)
    state->seen = gtk_window_get_resizable(GTK_WINDOW(widget)) != FALSE;
  return FALSE;
}

gboolean on_configure_event(GtkWidget* widget, GdkEventConfigure*, gpointer data) {
  auto* state = static_cast<KeepResizable*>(data);
  const std::optional<bool> value = std::exchange(state->seen, std::nullopt);
  if (value) {
    gtk_window_set_resizable(GTK_WINDOW(widget), *value);
    const gulong event_handler = std::exchange(state->event_handler, 0);
    const gulong configure_handler = std::exchange(state->configure_handler, 0);
    // The second disconnect frees the state; nothing touches it afterwards.
    g_signal_handler_disconnect(widget, event_handler);
    g_signal_handler_disconnect(widget, configure_handler);
  }
  return FALSE;
}

void free_keep_resizable(gpointer data, GClosure*) { delete static_cast<KeepResizable*>(data); }
}  // namespace

void keep_resizable_across_first_configure(GtkWindow* window) {
  // GTK emits "event" before "configure-event" for the same event, and runs
  // each signal's handlers in the order they were connected.
  auto* state = new KeepResizable();
  state->event_handler = g_signal_connect(window, "event", G_CALLBACK(on_any_event), state);
  state->configure_handler = g_signal_connect_data(window, "configure-event", G_CALLBACK(on_configure_event), state,
                                                   free_keep_resizable, GConnectFlags(0));
}

// --- media permissions ---

namespace {
bool portable_bundle_with_own_webkit() {
  const char* appimage = std::getenv("APPIMAGE");
  const char* mode = std::getenv("ZELVO_APPIMAGE_WEBKIT_MODE");
  return appimage && !(mode && std::strcmp(mode, "host") == 0);
}

gboolean clear_spell_checking_languages(gpointer data) {
  const char* none[] = {nullptr};
  webkit_web_context_set_spell_checking_languages(WEBKIT_WEB_CONTEXT(data), none);
  return G_SOURCE_REMOVE;
}

gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
  if (!grants_media_request(request, webkit_web_view_get_uri(view))) return FALSE;
  webkit_permission_request_allow(request);
  return TRUE;
}
}  // namespace

bool grants_media_request(WebKitPermissionRequest* request, const char* page_uri) {
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return false;
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const bool camera_or_microphone = webkit_user_media_permission_is_for_audio_device(media) ||
                                    webkit_user_media_permission_is_for_video_device(media);
  if (!camera_or_microphone || webkit_user_media_permission_is_for_display_device(media)) return false;
  // Frames of other pages inside the window ask through the same view; only
  // the app's own page may have the devices without a prompt.
  return page_uri && framework::is_app_origin_url(page_uri);
}

void setup_linux_media_permissions(WebKitWebView* view) {
  webkit_settings_set_enable_media_stream(webkit_web_view_get_settings(view), TRUE);
  if (!portable_bundle_with_own_webkit()) {
    WebKitWebContext* context = webkit_web_view_get_context(view);
    webkit_web_context_set_spell_checking_enabled(context, TRUE);
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, clear_spell_checking_languages, context, nullptr);
  }
  g_signal_connect(view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
}

}  // namespace zelvo::startup
