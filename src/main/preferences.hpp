#pragma once
// The shell's one-value files in the app configuration folder: the
// close-to-tray preference, the in-app relaunch marker with the hidden-launch
// decision it feeds, and the window layout marker with the rule that decides
// whether the main window's saved size and position come back at start.
//
// Preference files hold "true\n" or "false\n" and are read with surrounding
// white space removed, accepting exactly "true" or "false". Marker files hold
// a fixed text ending in a newline and are compared byte for byte. A command
// that changes a preference writes the file first and changes the state in
// memory only after the write succeeded.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app_handle.hpp"
#include "util/result.hpp"

namespace zelvo::startup {

namespace fs = std::filesystem;

inline constexpr std::string_view kShellTarget = "zelvo_desktop";

inline constexpr const char* kCloseToTrayFile = "close-to-tray-v1";
inline constexpr const char* kInAppRelaunchFile = "in-app-relaunch-v1";
inline constexpr const char* kLayoutMarkerFile = "app-layout-initialized-v1";
// The window-state plugin's file, beside the markers.
inline constexpr const char* kWindowStateFile = ".window-state.json";

inline constexpr std::string_view kRelaunchMarker = "relaunching\n";
inline constexpr std::string_view kLayoutInitialized = "initialized\n";
inline constexpr std::string_view kLayoutReset = "reset\n";

inline constexpr std::string_view kHiddenFlag = "--hidden";

// Shared state object CloseToTrayState: closing the main window hides it
// instead of quitting.
class CloseToTrayState {
 public:
  bool get() const { return value_.load(); }
  void set(bool value) { value_.store(value); }

 private:
  std::atomic<bool> value_{false};
};

// Shared state object NativeLayoutRestored: whether the saved main-window
// layout was restored at this start. Only one caller ever takes true.
class NativeLayoutRestored {
 public:
  explicit NativeLayoutRestored(bool restored) : value_(restored) {}
  bool take() { return value_.exchange(false); }
  void clear() { value_.store(false); }
  bool peek() const { return value_.load(); }

 private:
  std::atomic<bool> value_;
};

// --- boolean preference files ---

struct PreferenceRead {
  enum class Kind { Missing, Value, Unreadable, Invalid };
  Kind kind = Kind::Missing;
  bool value = false;
  // Unreadable: the system error; Invalid: why the text is not a boolean.
  std::string error;
};

// Reads a preference file by the rule above; never fails.
PreferenceRead read_bool_preference(const fs::path& path);

// The setup hook's close-to-tray step: reads "close-to-tray-v1" (a missing
// file is off, silently; an unreadable or invalid one is off with a warning;
// an unknown folder is off with a warning) and stores the answer in
// CloseToTrayState when it is registered. Returns the answer.
bool load_close_to_tray(framework::AppHandle& app);

// Creates `folder` when missing and writes "true\n" or "false\n" to `file`
// in it. Errors: "Failed to create app configuration directory {}: {}",
// "Failed to save {what} preference {}: {}".
Status save_bool_preference(const fs::path& folder, const char* file, std::string_view what, bool value);

// set_close_to_tray: writes "true\n" or "false\n", then stores the value.
Result<bool> set_close_to_tray(framework::AppHandle& app, bool enabled);

// --- in-app relaunch and hidden launch ---

// The process's own command line, program path first.
std::vector<std::string> process_argv();

// Whether any argument, the program path included, is exactly "--hidden".
bool argv_has_hidden_flag(const std::vector<std::string>& argv);

// Whether "in-app-relaunch-v1" existed in `folder`; removes it (a failed
// removal is logged and still counts as a relaunch).
bool take_in_app_relaunch_marker(const fs::path& folder);

// Before the shell relaunches itself from a hidden process: leaves the
// marker that makes the next process show its window. Writes nothing when
// this process was not started with "--hidden".
Status mark_in_app_relaunch(framework::AppHandle& app);
Status mark_in_app_relaunch_at(const fs::path& folder, const std::vector<std::string>& argv);

// The decision itself: the marker is consumed whenever the folder is known;
// hidden exactly when "--hidden" was given and no relaunch marker was found.
// A "--hidden" start that the marker turns into a shown one sends the GPU
// crash supervisor (when there is one) the window-shown notice "S".
bool decide_launched_hidden(const std::optional<fs::path>& folder, const std::vector<std::string>& argv);

// LAUNCHED_HIDDEN: computed once per process (the setup hook forces it
// before the page can ask), later calls give the stored answer.
bool was_launched_hidden(framework::AppHandle& app);

// --- window layout ---

namespace app_layout {

// Creates the folder and writes `content` to "app-layout-initialized-v1",
// replaced whole by a rename. `Flush::No` skips flushing it to the disk, for
// a marker that the next start writes again when a crash has lost it.
enum class Flush { Yes, No };
Status write_marker(const fs::path& folder, std::string_view content, Flush flush = Flush::Yes);

// Whether the marker's bytes equal `expected` exactly; unreadable is no.
bool marker_matches(const fs::path& folder, std::string_view expected);

// Whether the main window's saved layout is restored at start: never after
// "reset\n"; never without a saved "main" record of at least 320 x 240; then
// always after "initialized\n"; otherwise only when the saved proportions
// differ from the default 760 x 560 window's (by more than about two pixels
// on each side).
bool should_restore_saved_layout(const fs::path& folder, std::string_view state_file_name);

}  // namespace app_layout

// Whether the window-state file exists as a regular file; an unknown folder
// is no.
bool has_saved_window_state(framework::AppHandle& app);

}  // namespace zelvo::startup
