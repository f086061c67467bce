/*
 * Repairs the managed install in one blocking call: it refuses while other work runs, clears the
 * shell's backend out of the way, then tries the update runner and, when that does not leave the
 * install ready, the install runner. The refusals and the stop come first, because the repair
 * group in diagnostics is chosen only after them. Both runners receive that group's id, and
 * RepairEnd closes the group with one outcome. A runner that reports success is not enough: the
 * readiness probe has to agree before the repair counts as complete.
 */
#include "lifecycle/managed_repair.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "lifecycle/blocking_task.hpp"
#include "lifecycle/health_probe.hpp"
#include "logging/log.hpp"
#include "preflight/install_probe.hpp"
#include "process/backend_stop.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/private_file.hpp"

namespace zelvo::lifecycle {

namespace fs = std::filesystem;

namespace {

constexpr const char* kManifestName = "zelvo_install_manifest.json";
constexpr const char* kNoTorchMarker = ".zelvo-no-torch";

void emit_progress(framework::AppHandle& app, std::string_view text) {
  app.emit("repair-progress", nlohmann::json(std::string(text)));
}

void emit_failed(framework::AppHandle& app, std::string_view text) {
  app.emit("repair-failed", nlohmann::json(std::string(text)));
}

// Tells a conflict from an ordinary update failure by the wording of the error. Only ASCII letters
// are folded, so "Update is ALREADY Running" matches, while a text with two spaces between the
// words does not. Rewording such an error in the update runner would turn a conflict into an
// installer fallback.
bool mentions_already_running(std::string_view text) {
  std::string lower(text);
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return lower.find("already running") != std::string::npos;
}

// A repair that stopped for the user to grant elevation left its installer
// attempt in the install record; the repair started after the grant takes
// it over and stays in the group it began. Otherwise a new group starts.
std::string choose_repair_group(const ChangeStates& states) {
  {
    auto rec = states.install->lock();
    // The attempt is taken out under the lock, so at most one later repair continues its group.
    // With a poisoned lock, no attempt, or an attempt without a group id, the record stays as it
    // is and a new group begins.
    if (!rec.poisoned() && rec->current_attempt && rec->current_attempt->group_id) {
      std::string group = *rec->current_attempt->group_id;
      rec->current_attempt.reset();
      return group;
    }
  }
  // The inner scope has released the install record by now, so it is not held while diagnostics
  // opens the group.
  return diagnostics::begin_repair_group(*states.diagnostics);
}

// How a repair that reached the runners ends: the group's outcome, the
// events, and the reply.
class RepairEnd {
 public:
  RepairEnd(framework::AppHandle& app, diagnostics::DiagnosticsSnapshot& diagnostics, std::string group)
      : app_(app), diagnostics_(diagnostics), group_(std::move(group)) {}

  Status success() {
    // The group is finished before the event goes out, so a listener that reads diagnostics on
    // "repair-complete" does not find the repair still open.
    diagnostics::finish_repair_group(diagnostics_, group_, "success", std::nullopt);
    app_.emit("repair-complete", nlohmann::json(nullptr));
    return ok();
  }
  Status failed(const std::string& text) {
    diagnostics::finish_repair_group(diagnostics_, group_, "failed", text);
    emit_failed(app_, text);
    return err(text);
  }
  // For ends that the web interface should not be told of as a failed repair: a stopped update and
  // a wait for elevation. The caller still gets the text as an error; only "repair-failed" is left
  // out.
  Status without_event(std::string outcome, const std::string& text) {
    diagnostics::finish_repair_group(diagnostics_, group_, std::move(outcome), text);
    return err(text);
  }

 private:
  framework::AppHandle& app_;
  diagnostics::DiagnosticsSnapshot& diagnostics_;
  std::string group_;
};

}  // namespace

bool install_tree_without_torch(const fs::path& tree) {
  if (auto text = util::read_file(tree / kManifestName)) {
    // With exceptions off, broken JSON gives a discarded value, which is not an object, so it
    // falls through to the marker file just as a missing manifest does.
    const auto manifest = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (manifest.is_object()) {
      const auto it = manifest.find("no_torch");
      // Only a real boolean decides: {"no_torch": false} gives false even when the marker file
      // exists, while {"no_torch": "true"} holds a string and leaves the answer to the marker.
      if (it != manifest.end() && it->is_boolean()) return it->get<bool>();
    }
  }
  // The error_code overload keeps a file system error from throwing; such an error counts as no
  // marker.
  std::error_code ec;
  return fs::is_regular_file(tree / kNoTorchMarker, ec);
}

bool managed_install_without_torch() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return false;
  return install_tree_without_torch(quarno_home::quarno_root_for_home(*home) / "zelvo_quarno");
}

bool managed_install_ready_after_repair(const preflight::managed::ManagedProbeSettings& settings) {
  return preflight::managed::probe_managed_install(settings).is<preflight::ManagedProbe::Ready>();
}

Status start_managed_repair(framework::AppHandle& app, const ChangeStates& states, bool force_installer,
                            const MutationCommandSettings& settings) {
  log::info(kCommandsLogTarget, "start_managed_repair command called (force_installer={})", force_installer);
  if (installer_present(*states.install)) return err(kCannotRepairDuringInstall);
  // Held until this function returns, whichever way: while it lives, no
  // install, update or second repair starts.
  const auto in_flight = update::RepairInFlight::try_begin(states.update);
  if (!in_flight) return err(kRepairAlreadyRunning);

  const std::optional<std::uint16_t> own_port = ZTRY(process::owned_backend_port(*states.backend));
  const bool owned = ZTRY(process::has_owned_backend(*states.backend));
  if (owned) {
    // Checked before the stop as well as after it, so a conflict found here ends the repair while
    // the shell's own backend is still running. A held backend without a known port gets only the
    // later check.
    if (own_port) ZTRY_STATUS(block_external_conflict({*own_port}, settings.guard));
    log::info(kCommandsLogTarget, "Stopping backend before repair...");
    ZTRY_STATUS(process::stop_backend_record(*states.backend, *states.shutdown_flag, states.diagnostics.get(),
                                            process::AnnounceStop::No));
  }
  // The shell's own backend is stopped by now, so no port is passed. An error up to this point
  // returns as plain text, with no group chosen and no repair event from this function.
  ZTRY_STATUS(block_external_conflict({}, settings.guard));

  const std::string group = choose_repair_group(states);
  RepairEnd end(app, *states.diagnostics, group);

  if (force_installer) {
    emit_progress(app, kRepairRunningInstaller);
  } else {
    emit_progress(app, kRepairUpdating);
    // The lambda borrows locals by reference, which holds because this thread waits in
    // run_blocking_task until the task has ended.
    auto outcome = run_blocking_task("repair update task", [&] {
      return settings.run_update(app, *states.update, *states.diagnostics, group);
    });
    if (auto* panic = std::get_if<TaskPanic>(&outcome))
      return err(fmt::format("Repair update task panicked: {}", panic->text));
    const Status updated = std::get<Status>(std::move(outcome));
    if (!updated.ok()) {
      const std::string& error = updated.error();
      // A stop has to be told apart before the fallback below, which would otherwise start the
      // installer right after the update was stopped.
      if (error == update::kUpdateStopped) {
        log::info(kCommandsLogTarget, "Managed repair update stopped; skipping installer fallback");
        return end.without_event("canceled", error);
      }
      // Another update or install got in between: running the installer
      // now would change the install under it.
      if (mentions_already_running(error)) {
        log::error(kCommandsLogTarget, "Managed repair update conflict: {}", error);
        return end.failed(error);
      }
      log::warn(kCommandsLogTarget, "Managed repair update failed, falling back to bundled installer: {}", error);
      emit_progress(app, kRepairUpdateFailed);
    } else if (managed_install_ready_after_repair(settings.readiness)) {
      log::info(kCommandsLogTarget, "Managed repair complete after update");
      return end.success();
    } else {
      log::warn(kCommandsLogTarget, "Managed repair update finished, but preflight is still not ready; falling back to installer");
      emit_progress(app, kRepairUpdateNotReady);
    }
  }

  // The update may have run for a long time: look again before the
  // installer changes the install.
  if (auto guard = block_external_conflict({}, settings.guard); !guard.ok()) return end.failed(guard.error());

  auto outcome = run_blocking_task("repair install task", [&] {
    install::InstallOptions options;
    // With force_installer the options are torch_upgrade true and no_torch false. In the fallback
    // torch_upgrade is false, and no_torch is read from the install as the update attempt left it.
    options.torch_upgrade = force_installer;
    options.skip_long_paths = false;
    // A forced reinstall brings torch back whatever the install was made with.
    options.no_torch = force_installer ? false : managed_install_without_torch();
    return settings.run_install(app, *states.install, *states.diagnostics, install::InstallEventMode::Repair, group,
                                options);
  });
  if (auto* panic = std::get_if<TaskPanic>(&outcome))
    return err(fmt::format("Repair install task panicked: {}", panic->text));
  const Status installed = std::get<Status>(std::move(outcome));
  if (!installed.ok()) {
    const std::string& error = installed.error();
    // Searches instead of comparing, so a longer text that contains the marker also skips
    // "repair-failed". Only the exact text ends the group as "needs_elevation"; the longer one
    // ends it as "failed".
    if (error.find(install::kNeedsElevation) != std::string::npos) {
      // The install runner has asked the web interface for elevation; this
      // is a pause of the repair, not its failure.
      return end.without_event(error == install::kNeedsElevation ? "needs_elevation" : "failed", error);
    }
    log::error(kCommandsLogTarget, "Managed repair installer failed: {}", error);
    return end.failed(error);
  }
  if (managed_install_ready_after_repair(settings.readiness)) {
    log::info(kCommandsLogTarget, "Managed repair complete after installer");
    return end.success();
  }
  log::error(kCommandsLogTarget, "{}", kRepairNotDesktopReady);
  return end.failed(kRepairNotDesktopReady);
}

void register_managed_repair_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandMode;
  using framework::CommandResult;
  using framework::Json;

  table.add("start_managed_repair", CommandMode::Async, [](CommandContext& ctx) -> CommandResult {
    // A payload without forceInstaller means false, so the update is tried first. An argument
    // error returns here, before any backend is stopped.
    const bool force_installer = ZTRY(ctx.optional_arg<bool>("forceInstaller")).value_or(false);
    ZTRY_STATUS(start_managed_repair(ctx.app(), ChangeStates::of(ctx.app()), force_installer,
                                     mutation_settings_of(ctx.app())));
    return Json(nullptr);
  });
}

}  // namespace zelvo::lifecycle
