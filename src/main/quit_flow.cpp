#include "main/quit_flow.hpp"

#include <exception>
#include <mutex>
#include <system_error>

#include "app_state/app_state.hpp"
#include "browser_webview/views.hpp"
#include "logging/log.hpp"
#include "main/app_shell.hpp"
#include "main/preferences.hpp"
#include "main/termination_signals.hpp"
#include "process/backend_stop.hpp"
#include "util/os_error.hpp"
#include "util/panic.hpp"
#include "util/thread.hpp"

namespace zelvo::startup {

namespace {

constexpr const char* kQuitThread = "request-quit";

// QUIT_CONFIRMATION_STATE. A poisoned lock is used as it is: the mark is a
// plain boolean that a fault cannot leave half-written.
util::PoisonMutex<bool>& quit_confirmation_state() {
  static util::PoisonMutex<bool> state(false);
  return state;
}

// TERMINATION_CLEANUP, with the stops it runs.
struct ChildCleanup {
  std::shared_ptr<util::PoisonMutex<bool>> done = std::make_shared<util::PoisonMutex<bool>>(false);
  ChildStoppers stoppers;
};

std::mutex& cleanup_config_mutex() {
  static std::mutex m;
  return m;
}

ChildCleanup& child_cleanup_config() {
  static ChildCleanup cleanup{std::make_shared<util::PoisonMutex<bool>>(false), real_child_stoppers()};
  return cleanup;
}

// A copy of the current mark and stops, so that a test resetting them never
// pulls the lock from under a running clean-up.
ChildCleanup current_child_cleanup() {
  std::lock_guard lock(cleanup_config_mutex());
  return child_cleanup_config();
}

bool install_running(framework::AppHandle& app) {
  auto install = app.state().get<install::InstallProcess>();
  return install && install::is_install_running(*install);
}

bool update_running(framework::AppHandle& app) {
  auto update = app.state().get<update::UpdateProcess>();
  return update && update::is_update_running(*update);
}

bool shell_update_active(framework::AppHandle& app) { return app_state::current_renderer_activity(app).shell_update; }
bool training_active(framework::AppHandle& app) { return app_state::training_is_active(app); }
bool unsaved_transcript(framework::AppHandle& app) {
  return app_state::current_renderer_activity(app).unsaved_transcript;
}
bool downloads_active(framework::AppHandle& app) { return app_state::current_renderer_activity(app).downloads; }

bool confirm(framework::AppHandle& app, std::size_t row) {
  const QuitConfirmation& c = quit_confirmations()[row];
  if (!c.condition(app)) return true;
  return app.dialogs().ask(c.dialog);
}

// The attempt of a running install or update is closed as an intentional
// stop before the stop itself, so its record never reads as a failure. A
// poisoned record skips the diagnostics, never the stop.
template <class Process>
void record_intentional_stop(Process& process, diagnostics::DiagnosticsSnapshot* snapshot) {
  if (!snapshot) return;
  std::optional<diagnostics::AttemptLog> attempt;
  {
    auto guard = process.lock();
    if (!guard.poisoned() && guard->current_attempt) attempt = *guard->current_attempt;
  }
  if (attempt) diagnostics::finish_attempt(*snapshot, *attempt, std::nullopt, true, std::string("intentional_stop"));
}

}  // namespace

// --- pending quit ---

QuitGuard::~QuitGuard() {
  if (!armed_) return;
  auto guard = quit_confirmation_state().lock();
  *guard = false;
}

std::optional<QuitGuard> begin_quit() {
  auto guard = quit_confirmation_state().lock();
  if (*guard) return std::nullopt;
  *guard = true;
  return QuitGuard();
}

// --- confirmations ---

const std::array<QuitConfirmation, 6>& quit_confirmations() {
  static const std::array<QuitConfirmation, 6> rows = {{
      {install_running,
       {"Installation in progress",
        "Yarv Bot is still installing. Quitting now stops it part-way and leaves the installation incomplete, so it "
        "will need to be repaired before it can start.",
        "Quit anyway", "Keep installing"}},
      {update_running,
       {"Update in progress",
        "Yarv Bot is still updating. Quitting now stops it part-way and leaves the installation incomplete, so it "
        "will need to be repaired before it can start.",
        "Quit anyway", "Keep updating"}},
      {shell_update_active,
       {"Update in progress",
        "The app update is still installing. Quitting now interrupts the installer part-way and can leave the app "
        "half-updated.",
        "Quit anyway", "Keep updating"}},
      {training_active,
       {"Training in progress",
        "Training is starting or still running. Quitting now can stop the run and lose progress since the last "
        "checkpoint.",
        "Quit anyway", "Keep training"}},
      {unsaved_transcript,
       {"Unsaved transcript", "A transcript could not be saved. Download a copy before quitting to keep it.",
        "Quit anyway", "Keep open"}},
      {downloads_active,
       {"Downloads in progress",
        "Downloads are still running. Quitting now stops the backend and cancels the downloads in progress.",
        "Quit anyway", "Keep downloading"}},
  }};
  return rows;
}

bool confirm_quit_during_install(framework::AppHandle& app) { return confirm(app, 0); }
bool confirm_quit_during_update(framework::AppHandle& app) { return confirm(app, 1); }
bool confirm_quit_during_shell_update(framework::AppHandle& app) { return confirm(app, 2); }
bool confirm_quit_during_training(framework::AppHandle& app) { return confirm(app, 3); }
bool confirm_quit_with_unsaved_transcript(framework::AppHandle& app) { return confirm(app, 4); }
bool confirm_quit_during_downloads(framework::AppHandle& app) { return confirm(app, 5); }

bool run_quit_confirmations(framework::AppHandle& app) {
  // Each condition is read only once the earlier questions were answered:
  // work that started while a dialog was open is asked about too.
  return confirm_quit_during_install(app) && confirm_quit_during_update(app) && confirm_quit_during_shell_update(app) &&
         confirm_quit_during_training(app) && confirm_quit_with_unsaved_transcript(app) &&
         confirm_quit_during_downloads(app);
}

bool hide_main_window_for_quit(framework::AppHandle& app) {
  auto shell = app_shell(app);
  if (!shell) return false;
  auto visible = shell->main_window_visible();
  if (!visible) {
    log::warn(kShellTarget, "Could not read the main window visibility ({}); hiding it anyway", visible.error());
  } else if (!visible->has_value() || !**visible) {
    return false;
  }
  // Gone by now counts as hidden; the embedded browser views follow the
  // window's visibility once they exist.
  shell->hide_main_window();
  browser_webview::window_changed(app, std::nullopt);
  return true;
}

// --- child clean-up ---

ChildStoppers real_child_stoppers() {
  ChildStoppers s;
  s.stop_install = [](install::InstallProcess& install) { (void)install::stop_install(install); };
  s.stop_update = [](update::UpdateProcess& update) { (void)update::stop_update(update); };
  s.stop_backend = [](process::BackendProcess& backend, process::ShutdownFlag& shutdown,
                      diagnostics::DiagnosticsSnapshot* snapshot) {
    (void)process::stop_backend_record(backend, shutdown, snapshot, process::AnnounceStop::Yes);
  };
  return s;
}

void cleanup_child_processes(framework::AppHandle& app) {
  const ChildCleanup cleanup = current_child_cleanup();
  auto done = cleanup.done->lock();
  const bool retrying = done.poisoned();
  if (retrying) log::warn(kShellTarget, "Previous termination cleanup panicked, retrying it");
  if (*done) return;

  auto snapshot = app.state().get<diagnostics::DiagnosticsSnapshot>();
  if (auto install = app.state().get<install::InstallProcess>()) {
    record_intentional_stop(*install, snapshot.get());
    cleanup.stoppers.stop_install(*install);
  }
  if (auto update = app.state().get<update::UpdateProcess>()) {
    record_intentional_stop(*update, snapshot.get());
    cleanup.stoppers.stop_update(*update);
  }
  if (auto backend = app.state().get<process::BackendProcess>()) {
    auto shutdown = app.state().get<process::ShutdownFlag>();
    if (!shutdown) panic("ShutdownFlag must be managed");
    cleanup.stoppers.stop_backend(*backend, *shutdown, snapshot.get());
  }
  *done = true;
  // The retry finished what the faulted run left: nothing is half-done any
  // more, and later callers need no warning.
  if (retrying) cleanup.done->clear_poison();
}

void rearm_child_cleanup() {
  const ChildCleanup cleanup = current_child_cleanup();
  auto done = cleanup.done->lock();
  *done = false;
}

void set_child_stoppers_for_tests(ChildStoppers stoppers) {
  std::lock_guard lock(cleanup_config_mutex());
  if (!stoppers.stop_install || !stoppers.stop_update || !stoppers.stop_backend) stoppers = real_child_stoppers();
  child_cleanup_config().stoppers = std::move(stoppers);
}

void reset_child_cleanup_for_tests() {
  std::lock_guard lock(cleanup_config_mutex());
  child_cleanup_config().done = std::make_shared<util::PoisonMutex<bool>>(false);
}

// --- the flow ---

namespace {

void complete(framework::AppHandle& app, QuitCompletion completion, bool confirmed) {
  // A termination signal that arrived meanwhile owns the end of the process
  // and its exit code; a relaunch now would start a shell nobody wants.
  if (unix_termination_requested().load()) return;
  if (completion == QuitCompletion::Quit) {
    // The exit event's clean-up then finds the children already stopped.
    if (confirmed) app.exit(0);
    return;
  }
  if (!confirmed) {
    log::info(kShellTarget, "GPU rendering relaunch cancelled");
    return;
  }
  if (auto marked = mark_in_app_relaunch(app); !marked)
    log::warn(kShellTarget, "Could not mark the GPU rendering relaunch: {}", marked.error());
  log::info(kShellTarget, "Relaunching to apply the GPU rendering setting");
  if (auto shell = app_shell(app)) shell->restart();
}

void confirmation_thread(framework::AppHandle& app, std::shared_ptr<std::optional<QuitGuard>> guard,
                         QuitCompletion completion) {
  bool confirmed = false;
  bool was_visible = false;
  bool cleaning_up = false;
  std::exception_ptr fault;
  try {
    confirmed = run_quit_confirmations(app);
    if (confirmed) {
      was_visible = hide_main_window_for_quit(app);
      cleaning_up = true;
      cleanup_child_processes(app);
    }
  } catch (...) {
    fault = std::current_exception();
    // The user keeps a window to look at while the children are in
    // whatever state the clean-up reached.
    if (cleaning_up && was_visible) show_main_window(app);
  }
  // Released before the completion, in every case.
  guard->reset();
  if (fault) std::rethrow_exception(fault);
  complete(app, completion, confirmed);
}

}  // namespace

bool spawn_quit_confirmation(framework::AppHandle& app, QuitGuard guard, QuitCompletion completion) {
  // Shared so that the work can be copied into the thread's body; if the
  // thread never starts, the body is dropped with it and so is the guard.
  auto held = std::make_shared<std::optional<QuitGuard>>(std::move(guard));
  try {
    util::spawn_named_thread(kQuitThread, [&app, held, completion] { confirmation_thread(app, held, completion); })
        .detach();
  } catch (const std::system_error& e) {
    held->reset();
    log::warn(kShellTarget, "Could not spawn the quit thread: {}", util::os_error_text(e.code().value()));
    return false;
  }
  return true;
}

namespace {
bool start_quit(framework::AppHandle& app, QuitCompletion completion) {
  auto guard = begin_quit();
  if (!guard) {
    log::info(kShellTarget, "Quit already awaiting confirmation, ignoring the repeat request");
    return false;
  }
  return spawn_quit_confirmation(app, std::move(*guard), completion);
}
}  // namespace

void request_quit(framework::AppHandle& app) { (void)start_quit(app, QuitCompletion::Quit); }

bool relaunch_to_apply_gpu_rendering(framework::AppHandle& app) { return start_quit(app, QuitCompletion::Relaunch); }

void on_app_exit(framework::AppHandle& app) {
  cleanup_child_processes(app);
  // After the last stop nothing of supervision may touch the application
  // while the process ends under it.
  process::silence_supervision_threads();
}

void register_quit_commands(framework::CommandTable& table) {
  table.add("relaunch_to_apply_gpu_rendering", framework::CommandMode::Sync,
            [](framework::CommandContext& ctx) -> framework::CommandResult {
              return framework::Json(relaunch_to_apply_gpu_rendering(ctx.app()));
            });
  // Around the shell's own update: the page asks whether the clean-up is
  // armed, and re-arms it after a failed update or relaunch so that the next
  // exit stops the children again.
  table.add("desktop_update_cleanup_armed", framework::CommandMode::Async,
            [](framework::CommandContext&) -> framework::CommandResult { return framework::Json(true); });
  table.add("resume_desktop_update_cleanup", framework::CommandMode::Async,
            [](framework::CommandContext&) -> framework::CommandResult {
              rearm_child_cleanup();
              return framework::Json(nullptr);
            });
}

}  // namespace zelvo::startup
