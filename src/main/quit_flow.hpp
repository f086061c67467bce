#pragma once
// The one road by which the user ends the shell: the tray's "Quit", closing
// the main window while close-to-tray is off, and the GPU-rendering relaunch.
// While work would be lost the user confirms, in six warnings in a fixed
// order; then the main window hides, every supervised child stops once, and
// the application exits with 0 (or starts again).
//
// The child clean-up is shared with every other way the process ends (the
// termination signals, the GPU supervisor's request, the application's exit
// event): a process-wide done mark stops the children once, whoever asks
// first. Its lock is held for the whole clean-up, so a second caller waits
// for the first and then finds the mark set.

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "framework/command.hpp"
#include "install/install_process.hpp"
#include "process/backend_process.hpp"
#include "update/update_process.hpp"
#include "util/poison.hpp"

namespace zelvo::startup {

// --- one pending quit at a time ---

// The right to clear the pending-quit mark; dropping it clears the mark, so
// the mark is also released when the work that holds it never runs.
class QuitGuard {
 public:
  QuitGuard(QuitGuard&& other) noexcept : armed_(std::exchange(other.armed_, false)) {}
  QuitGuard& operator=(QuitGuard&&) = delete;
  QuitGuard(const QuitGuard&) = delete;
  ~QuitGuard();

 private:
  friend std::optional<QuitGuard> begin_quit();
  QuitGuard() : armed_(true) {}
  bool armed_;
};

// Sets the pending-quit mark and hands out its guard; none while a quit or
// relaunch is already awaiting confirmation.
std::optional<QuitGuard> begin_quit();

// --- confirmations ---

struct QuitConfirmation {
  // Read from shared state when its dialog would be shown; a missing state
  // object reads as false.
  bool (*condition)(framework::AppHandle& app);
  framework::MessageDialog dialog;
};

// The six warnings in the order they are asked.
const std::array<QuitConfirmation, 6>& quit_confirmations();

// Each returns true when the quit goes on: its condition is false, or the
// user chose the accept button. Blocks the calling thread while its dialog
// is open; never call them on the UI thread.
bool confirm_quit_during_install(framework::AppHandle& app);
bool confirm_quit_during_update(framework::AppHandle& app);
bool confirm_quit_during_shell_update(framework::AppHandle& app);
bool confirm_quit_during_training(framework::AppHandle& app);
bool confirm_quit_with_unsaved_transcript(framework::AppHandle& app);
bool confirm_quit_during_downloads(framework::AppHandle& app);

// Asks the six in table order; false at the first that is declined.
bool run_quit_confirmations(framework::AppHandle& app);

// Hides the main window; whether it was (or had to be assumed) visible.
bool hide_main_window_for_quit(framework::AppHandle& app);

// --- child clean-up ---

// The stops themselves, replaceable by tests. Each is bounded by its owner.
struct ChildStoppers {
  std::function<void(install::InstallProcess&)> stop_install;
  std::function<void(update::UpdateProcess&)> stop_update;
  std::function<void(process::BackendProcess&, process::ShutdownFlag&, diagnostics::DiagnosticsSnapshot*)>
      stop_backend;
};
ChildStoppers real_child_stoppers();

// Stops the install, then the update, then the backend, once per process;
// later calls return at once. Safe from any thread, any number of times. A
// clean-up that faulted leaves the mark armed: the next call logs "Previous
// termination cleanup panicked, retrying it" and runs it all again.
void cleanup_child_processes(framework::AppHandle& app);

// Arms the clean-up again, so that the next call stops the children anew
// (after a failed restart into the shell's own update).
void rearm_child_cleanup();

// Tests: replace the stops (an empty set restores the real ones) and start
// from an armed, unpoisoned mark.
void set_child_stoppers_for_tests(ChildStoppers stoppers);
void reset_child_cleanup_for_tests();

// --- the flow ---

enum class QuitCompletion { Quit, Relaunch };

// Starts the thread "request-quit": the confirmations, then (confirmed) the
// hide and the clean-up, all under a fault barrier; then the pending mark is
// released and the completion runs. False when the thread could not start
// (the guard is dropped with the work, which clears the mark).
bool spawn_quit_confirmation(framework::AppHandle& app, QuitGuard guard, QuitCompletion completion);

// From the tray and the window: returns at once.
void request_quit(framework::AppHandle& app);

// The command's body: true when a relaunch confirmation was started.
bool relaunch_to_apply_gpu_rendering(framework::AppHandle& app);

// The application's exit event: the clean-up (a no-op after a quit), then
// the supervision threads are silenced for good before the process ends.
void on_app_exit(framework::AppHandle& app);

// Registers `relaunch_to_apply_gpu_rendering`, `desktop_update_cleanup_armed`
// and `resume_desktop_update_cleanup`.
void register_quit_commands(framework::CommandTable& table);

}  // namespace zelvo::startup
