#pragma once
// The GTK implementation of the browser views' host interface: each tab's
// view is an isolated WebKit view (no command bridge, no application
// scheme, no framework scripts) with its page profile and proxy, its page
// handlers, and its place in the overlay host.

#include <memory>

#include "browser_webview/views.hpp"
#include "framework/app.hpp"

namespace zelvo::browser_linux {

// The page guard every browser page calls at its start, in the main frame.
inline constexpr std::string_view kPageGuardScript = "window.__zelvoPageGuard?.();";

// `views` is the application's BrowserViews; both live for the whole run.
std::shared_ptr<browser_webview::ViewHost> make_view_host(framework::App& app,
                                                          std::shared_ptr<browser_webview::BrowserViews> views);

}  // namespace zelvo::browser_linux
