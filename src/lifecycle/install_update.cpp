/*
 * Install and update share one pattern: refuse while a conflicting change or backend exists, then
 * run the injected work as a blocking task and turn a panic into an error text. The update also
 * stops the shell's own backend between two conflict checks. Confirmation is a separate command
 * that only returns the user's answer; start_backend_update asks nothing itself, so a caller that
 * wants consent must get it first.
 */
#include "lifecycle/install_update.hpp"

#include <fmt/format.h>

#include "app_state/app_state.hpp"
#include "lifecycle/blocking_task.hpp"
#include "lifecycle/health_probe.hpp"
#include "logging/log.hpp"
#include "process/backend_stop.hpp"

namespace zelvo::lifecycle {

namespace {


}  // namespace

framework::MessageDialog training_update_dialog() {
  return {"Training in progress",
          "Training is starting or still running. Updating now stops the run and loses progress since the last "
          "checkpoint.",
          "Update anyway", "Keep training"};
}

framework::MessageDialog downloads_update_dialog() {
  return {"Downloads in progress",
          "Downloads are still running. Updating now stops the backend and cancels the downloads in progress.",
          "Update anyway", "Keep downloading"};
}

ChangeStates ChangeStates::of(framework::AppHandle& app) {
  auto& state = app.state();
  return ChangeStates{state.require<install::InstallProcess>(), state.require<update::UpdateProcess>(),
                        state.require<process::BackendProcess>(), state.require<process::ShutdownFlag>(),
                        state.require<diagnostics::DiagnosticsSnapshot>()};
}

// A registered settings object replaces the defaults as a whole, which lets the guard and the
// install and update runners be swapped through application state.
MutationCommandSettings mutation_settings_of(framework::AppHandle& app) {
  auto registered = app.state().get<MutationCommandSettings>();
  return registered ? *registered : MutationCommandSettings{};
}

bool installer_present(install::InstallProcess& install) {
  auto rec = install.lock();
  // An exited leader still on record counts as present, so a change that has not been cleared away
  // keeps blocking. A poisoned lock reads as absent here instead of giving an error.
  return !rec.poisoned() && (rec->child || rec->exited_leader);
}

bool update_child_present(update::UpdateProcess& update) {
  auto rec = update.lock();
  return !rec.poisoned() && (rec->child || rec->exited_leader);
}

Status start_install(framework::AppHandle& app, const ChangeStates& states, InstallRequest request,
                     const MutationCommandSettings& settings) {
  // The install rewrites the tree the held backend runs from.
  if (ZTRY(process::has_owned_backend(*states.backend))) return err(kBackendStillRunningForInstall);
  if (update::is_repair_running(*states.update)) return err(kCannotInstallDuringRepair);
  // The empty list exempts no port: the shell holds no backend at this point, so there is none of
  // its own to let through.
  ZTRY_STATUS(block_external_conflict({}, settings.guard));

  install::InstallOptions options;
  options.torch_upgrade = false;
  options.skip_long_paths = request.skip_long_paths;
  // chat_only reaches the installer as no_torch.
  options.no_torch = request.chat_only;
  auto outcome = run_blocking_task("install task", [&] {
    return settings.run_install(app, *states.install, *states.diagnostics, install::InstallEventMode::Install,
                                std::nullopt, options);
  });
  // The task yields either its own Status or a TaskPanic. Panics are given a text of their own,
  // while an ordinary failure is passed on unchanged.
  if (auto* panic = std::get_if<TaskPanic>(&outcome)) return err(fmt::format("Install task panicked: {}", panic->text));
  return std::get<Status>(std::move(outcome));
}

Status start_backend_update(framework::AppHandle& app, const ChangeStates& states,
                            const MutationCommandSettings& settings) {
  log::info(kCommandsLogTarget, "start_backend_update command called");
  // All three refusals come before the backend is touched, so a rejected update leaves it running.
  if (installer_present(*states.install)) return err(kCannotUpdateDuringInstall);
  if (update::is_repair_running(*states.update)) return err(kCannotUpdateDuringRepair);
  if (update_child_present(*states.update)) return err(update::kUpdateAlreadyRunning);

  // Read before the stop, because the first conflict check must exempt this port while the backend
  // still answers on it.
  const std::optional<std::uint16_t> own_port = ZTRY(process::owned_backend_port(*states.backend));
  const bool owned = ZTRY(process::has_owned_backend(*states.backend));
  if (owned) {
    // Checked before the stop: when another backend of this install runs,
    // the update is refused anyway and the user keeps the shell's backend.
    if (own_port) ZTRY_STATUS(block_external_conflict({*own_port}, settings.guard));
    log::info(kCommandsLogTarget, "Stopping backend before update...");
    ZTRY_STATUS(process::stop_backend_record(*states.backend, *states.shutdown_flag, states.diagnostics.get(),
                                            process::AnnounceStop::No));
  }
  // Repeated with nothing exempt, since the shell's backend is now stopped and another may have
  // started meanwhile. This is also the only conflict check when no backend was owned.
  ZTRY_STATUS(block_external_conflict({}, settings.guard));

  auto outcome = run_blocking_task("update task", [&] {
    return settings.run_update(app, *states.update, *states.diagnostics, std::nullopt);
  });
  if (auto* panic = std::get_if<TaskPanic>(&outcome)) return err(fmt::format("Update task panicked: {}", panic->text));
  return std::get<Status>(std::move(outcome));
}

bool confirm_backend_update(framework::AppHandle& app) {
  auto outcome = run_blocking_task("confirm backend update task", [&app] {
    bool training_confirmed = false;
    bool downloads_confirmed = false;
    // Both activities are read again after every answer: a training run
    // that began while the downloads question was open is still asked about.
    for (;;) {
      // Each question is asked at most once, because its flag stays set after a yes. With only
      // downloads active, a yes restarts the loop; if training has begun by then, its question
      // follows, and the next pass returns true. Any refusal ends the loop with false.
      if (!training_confirmed && app_state::training_is_active(app)) {
        if (!app.dialogs().ask(training_update_dialog())) return false;
        training_confirmed = true;
        continue;
      }
      if (!downloads_confirmed && app_state::current_renderer_activity(app).downloads) {
        if (!app.dialogs().ask(downloads_update_dialog())) return false;
        downloads_confirmed = true;
        continue;
      }
      return true;
    }
  });
  // A panicked task holds no bool, so it counts as a refusal and never as consent.
  const bool* answer = std::get_if<bool>(&outcome);
  return answer && *answer;
}

void register_install_update_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;
  using framework::Json;

  table.add("start_install", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    InstallRequest request;
    // An argument left out counts as false, while an error from reading it ends the command before
    // any install begins.
    request.skip_long_paths = ZTRY(ctx.optional_arg<bool>("skipLongPaths")).value_or(false);
    request.chat_only = ZTRY(ctx.optional_arg<bool>("chatOnly")).value_or(false);
    ZTRY_STATUS(start_install(ctx.app(), ChangeStates::of(ctx.app()), request, mutation_settings_of(ctx.app())));
    return Json(nullptr);
  });
  table.add("start_backend_update", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    ZTRY_STATUS(start_backend_update(ctx.app(), ChangeStates::of(ctx.app()), mutation_settings_of(ctx.app())));
    return Json(nullptr);
  });
  table.add("confirm_backend_update", CommandMode::Async,
            [](CommandContext& ctx) -> CommandResult { return Json(confirm_backend_update(ctx.app())); });
}

}  // namespace zelvo::lifecycle
