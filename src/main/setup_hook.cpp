// The setup hook: the steps of start-up that need the running application,
// on the event-loop thread, in their fixed order.

#include "framework/native.hpp"
#include "loopback_http/curl_library.hpp"
#include "main/app_shell.hpp"
#include "main/context_state.hpp"
#include "main/desktop_plugins.hpp"
#include "main/main_window.hpp"
#include "main/main_window_native.hpp"
#include "main/quit_flow.hpp"
#include "main/setup_steps.hpp"
#include "main/termination_signals.hpp"
#include "tray/tray.hpp"

namespace zelvo::startup {

Status main_setup_hook(framework::App& app) {
  // The launch-hidden decision, close-to-tray, the GPU supervisor's control
  // reader, the staged-update clean-up, the ownership id and the launch-time
  // CLI probe: best effort, warnings only.
  run_headless_setup_steps(app);
  // Deep links: the desktop hands addresses of our scheme to this program.
  if (auto ctx = app.state().get<AppContextState>(); ctx && ctx->context) register_deep_link_schemes(*ctx->context);
  trace_setup_step("deep-link schemes registered");

  // Decorations off: the page draws its own title bar.
  if (!app.has_window(kMainLabel)) return err("main window not found");
  ZTRY_STATUS(app.set_window_decorations(kMainLabel, false));

  WebKitWebView* view = framework::native_webview(app, kMainLabel);
  if (!view) return err("main window not found");
  setup_linux_media_permissions(view);

  GtkWindow* window = framework::native_window(app, kMainLabel);
  if (!window) return err("main window not found");
  keep_resizable_across_first_configure(window);
  trace_setup_step("main window prepared");

  // The tray comes after the window and before the signals.
  ZTRY_STATUS(tray::build_tray(app, {.on_open = [&app] { show_main_window(app); },
                                     .on_quit = [&app] { request_quit(app); }}));
  trace_setup_step("tray built");

  // Last: from here on a termination signal ends the shell in order.
  auto signals = setup_unix_termination_signals(app);
  trace_setup_step("termination signals");
  // The page loads now; libcurl, which its first calls need, opens beside it.
  loopback_http::start_opening_curl();
  return signals;
}

}  // namespace zelvo::startup
