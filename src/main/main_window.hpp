#pragma once
// What the shell does with its main window outside the page's own commands:
// the window-event handler and the setup hook's steps that prepare the
// window and its web view.

#include "framework/app.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

inline constexpr const char* kMainLabel = "main";

// Window events of every window: a close request never closes the window by
// itself.
void window_event_handler(framework::App& app, framework::WindowEvent& event);

// The setup hook, run once on the main thread when the loop has started.
Status main_setup_hook(framework::App& app);

}  // namespace zelvo::startup
