#pragma once
// What the shell does with its main window outside the page's own commands:
// the window-event and run-event handlers and the setup hook.

#include "framework/app.hpp"
#include "main/app_shell.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

// Window events of every window: a close request never closes the window by
// itself; it asks to quit, or hides the window while close-to-tray is on.
void window_event_handler(framework::App& app, framework::WindowEvent& event);

// The application's run events: on exit, the supervised children stop once.
void run_event_handler(framework::App& app, framework::RunEvent event);

// The setup hook, run once on the main thread when the loop has started;
// only the main-window steps and the termination signals can fail it.
Status main_setup_hook(framework::App& app);

}  // namespace zelvo::startup
