#pragma once
// The shell's icon in the desktop's status area and its menu: "Open Yarv
// Bot", "Start/Stop Server" and "Quit". Shown through the application
// indicator library, loaded at run time (libayatana-appindicator3, else
// libappindicator3). The menu's own behaviour and the tray commands live in
// tray/tray_core.hpp, which needs no display.

#include "framework/app_handle.hpp"
#include "tray/indicator_library.hpp"
#include "tray/tray_core.hpp"
#include "util/result.hpp"

namespace zelvo::tray {

// Builds the tray once per process, on the GTK main thread (the setup hook):
// the three menu items, the menu, then registers `TrayServerToggle` with
// `app`'s shared state, then loads the indicator library and writes the
// icon's file. Any failure is the caller's to end start-up with. The icon
// itself is created once the session bus connection is made, a moment
// later, without holding the main thread; when that creation fails,
// start-up ends there as a failed setup hook ends (framework::fail_setup).
// The tray lives until the process ends; `app` must too.
//
//   ZTRY_STATUS(tray::build_tray(app, {.on_open = [&app] { show_main_window(app); },
//                                      .on_quit = [&app] { request_quit(app); }}));
Status build_tray(framework::AppHandle& app, TrayActions actions);

// The same with a given indicator library (which must outlive the process's
// tray); build_tray passes the process's own.
Status build_tray_with(framework::AppHandle& app, TrayActions actions, const IndicatorLibrary& library);

}  // namespace zelvo::tray
