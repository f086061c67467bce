#pragma once
// The native objects behind the application's windows and web views, for GUI
// modules that adjust them directly (permission handlers, window quirks,
// overlay children). Main thread only; null when the label is unknown.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string_view>

#include "framework/app.hpp"

namespace zelvo::framework {

GtkWindow* native_window(App& app, std::string_view window_label);
WebKitWebView* native_webview(App& app, std::string_view webview_label);
// The web context shared by the application's own web views; the only one
// that answers the application's scheme.
WebKitWebContext* application_web_context(App& app);
// Calls `hook` with every web context made for views with a page profile:
// the shared browser profile's (at once when it exists already) and each
// private one as it is made, before its view loads anything.
void on_profile_context(App& app, std::function<void(WebKitWebContext*)> hook);

}  // namespace zelvo::framework
