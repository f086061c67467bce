#pragma once
// What the shell's display-free code (the quit flow, the termination
// signals, the preference and layout commands) needs of the running
// application beyond the application handle: the app configuration folder,
// the main window and a restart. The GTK application provides it as shared
// state (main/native_app_shell.hpp); tests register a fake.
//
// Every call may come from any thread. Calls from a thread other than the
// GTK main thread never wait for it without a bound, so a busy UI thread
// cannot hang a quit or a termination.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/app_handle.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

inline constexpr const char* kMainLabel = "main";
inline constexpr int kDefaultWindowWidth = 760;
inline constexpr int kDefaultWindowHeight = 560;

class AppShell {
 public:
  virtual ~AppShell() = default;

  // The user's configuration folder joined with the application identifier,
  // or the reason it is unknown.
  virtual Result<std::filesystem::path> config_dir() = 0;

  // Whether the window labelled "main" is visible: none when there is no
  // such window, an error when the question could not be answered (in time).
  virtual Result<std::optional<bool>> main_window_visible() = 0;

  // Hides the window labelled "main"; false when there is none (any more).
  // Errors of the hide itself are dropped.
  virtual bool hide_main_window() = 0;

  // Brings the main window to the front: show, unminimize, focus, each
  // error dropped. Nothing when there is no main window.
  virtual void show_main_window() = 0;

  // The default layout on the window labelled `window_label`, in this order:
  // unmaximize, resizable, 760 x 560 logical pixels, centred. The first
  // error ends it.
  virtual Status reset_window_layout(std::string_view window_label) = 0;

  // Ends the application like an exit with 0 and starts the program again.
  virtual void restart() = 0;
};

// The registered shell, or null (a handle without one: every window step is
// skipped and the configuration folder is unknown).
std::shared_ptr<AppShell> app_shell(framework::AppHandle& app);

// The app configuration folder, as `in_app_relaunch_config_dir` words its
// failure: "Could not determine app configuration directory: {}".
Result<std::filesystem::path> in_app_relaunch_config_dir(framework::AppHandle& app);

// show_main_window for callers that hold only the handle: brings the main
// window to the front when there is one.
void show_main_window(framework::AppHandle& app);

}  // namespace zelvo::startup
