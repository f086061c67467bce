/*
 * Carries out the start-up work that can go on before a window is touched.
 * run_headless_setup_steps calls the other functions in a fixed order and reads what it needs from
 * the application's shared state, so that state has to be registered beforehand. None of the
 * functions returns a status, so a caller cannot tell from them that a step failed. A trace line
 * follows each step or group of steps, and the difference between two neighbouring lines is the
 * time and heap spent in between.
 */
#include "main/setup_steps.hpp"

#include "main/autostart.hpp"
#include "main/context_state.hpp"

#include <fcntl.h>

#include "desktop_backend_owner/root_id.hpp"
#include "linux_gpu_supervisor/channel.hpp"
#include "logging/log.hpp"
#include "main/preferences.hpp"
#include "main/termination_signals.hpp"
#include "preflight/cli_probe.hpp"
#include "process/managed_cli.hpp"
#include "quarno_home/quarno_home.hpp"
#include "update/staged_update.hpp"
#include "util/startup_clock.hpp"

namespace zelvo::startup {

void ensure_backend_ownership_id() {
  auto home = quarno_home::home_dir_opt();
  if (!home) {
    log::warn(kShellTarget, "Desktop backend ownership id unavailable: {}", "could not resolve the home directory");
    return;
  }
  const auto path = desktop_backend_owner::managed_quarno_root_id_path(*home);
  // Without the managed tool there is no install to name yet.
  const bool tool_present = process::find_zelvo_binary().has_value();
  auto id = desktop_backend_owner::ensure_quarno_root_id_at(path, tool_present);
  if (!id) log::warn(kShellTarget, "Desktop backend ownership id unavailable: {}", id.error());
}

// The 3 given to fcntl asks for the lowest free descriptor from 3 upwards, so the duplicate cannot
// land on 0, 1 or 2 even when one of them is closed. Close-on-exec keeps it out of the programs
// the shell starts. The callback holds the application by reference, so the application must
// outlive the reader.
void start_supervisor_control_reader(framework::AppHandle& app) {
  const auto channel = linux_gpu_supervisor::channel();
  if (!channel) return;
  // The reader owns a duplicate; the channel itself stays for the notices.
  const int fd = ::fcntl(*channel, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) return;
  (void)linux_gpu_supervisor::start_control_reader(fd, [&app] { supervisor_exit_callback(app); });
}

void trace_setup_step(const char* step) {
  // The level is tested first because the clock and heap readings are arguments, which would
  // otherwise be taken even when the line is not logged.
  if (log::enabled(log::Level::Debug))
    log::debug(kShellTarget, "setup: {} at {:.1f} ms (heap {} KiB)", step, util::ms_since_start(), util::heap_in_use_kib());
}

void run_headless_setup_steps(framework::AppHandle& app) {
  trace_setup_step("hook entered");
  // Decided now, so the relaunch marker is consumed at every start before
  // the page can ask.
  (void)was_launched_hidden(app);
  (void)load_close_to_tray(app);
  start_supervisor_control_reader(app);
  trace_setup_step("launch-hidden, close-to-tray, supervisor reader");
  // The context is optional state: without it there is no product name to build the entry from,
  // and autostart is left as it is.
  if (auto ctx = app.state().get<AppContextState>(); ctx && ctx->context)
    reconcile_autostart(app, shell_autostart_entry(ctx->context->config.product_name));
  trace_setup_step("autostart reconciled");
  staged_update::clean_up_at_start();
  trace_setup_step("staged-update clean-up");
  ensure_backend_ownership_id();
  trace_setup_step("ownership id");
  preflight::managed::start_launch_cli_probe();
  trace_setup_step("launch CLI probe started");
}

}  // namespace zelvo::startup
