#include "install/install_process.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "diagnostics/phase_log.hpp"
#include "install/failure.hpp"
#include "install/install_output.hpp"
#include "install/process_group.hpp"
#include "logging/log.hpp"
#include "preflight/types.hpp"
#include "backend_version/version.hpp"
#include "process/backend_stop.hpp"
#include "process/managed_cli.hpp"
#include "process/managed_env.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/thread.hpp"

namespace zelvo::install {

namespace fs = std::filesystem;

namespace {


InstallSettings with_default_runner(InstallSettings settings) {
  if (!settings.elevated_runner) settings.elevated_runner = std::make_shared<PkexecRunner>();
  return settings;
}

// What bash reads from its environment before the script's first line: the
// file BASH_ENV (ENV in POSIX mode) names is run, SHELLOPTS and BASHOPTS
// switch options on, and BASH_FUNC_* define functions that replace the
// commands the script calls. None of it may come from the shell's own
// environment into a script the user trusts to install the backend.
void remove_bash_startup_env(spawn::ChildCommand& cmd) {
  for (const char* name : {"BASH_ENV", "ENV", "SHELLOPTS", "BASHOPTS"}) cmd.remove_env(name);
  for (const auto& entry : cmd.child_environment()) {
    if (entry.starts_with("BASH_FUNC_")) cmd.remove_env(entry.substr(0, entry.find('=')));
  }
}

struct ScriptPipes {
  util::UniqueFd out;
  util::UniqueFd err;
};

// The chosen quarno root of the user's home, if any, with the verdict on
// whether it may receive an install.
struct ChosenRoot {
  std::optional<fs::path> root;
  Status verdict;
};

// Taken before the run writes anything: opening the attempt creates the
// phase-log folder inside the quarno dir, which is the chosen root once that
// folder exists, so an empty folder chosen for the install would otherwise
// look like one that already holds other files.
ChosenRoot judge_chosen_root() {
  ChosenRoot chosen;
  if (const auto home = quarno_home::home_dir_opt()) {
    chosen.root = quarno_home::chosen_root_for_home(*home);
    if (chosen.root) chosen.verdict = quarno_home::validate_root(*chosen.root);
  }
  return chosen;
}

// The spawn step: one locked section that refuses a second script, builds
// the command and stores the child, so the test and the store cannot race.
Result<ScriptPipes> spawn_script(InstallProcess& install, const fs::path& script, const InstallOptions& options,
                                 const ChosenRoot& chosen) {
  auto rec = install.lock();
  if (rec.poisoned()) return err(util::kPoisonedLockText);
  // A script whose leader has exited but whose group still writes to the
  // pipes is still running as far as the user is concerned.
  if (rec->child || rec->exited_leader) return err(kInstallAlreadyRunning);
  rec->stop_requested = false;
  rec->pending_elevation_packages.clear();
  rec->awaiting_elevation = false;

  const auto home = quarno_home::home_dir_opt();
  const fs::path working_dir = ZTRY(process::working_dir_under(home, process::RequireDirectory::Yes));

  spawn::ChildCommand cmd("bash");
  cmd.arg(script.string()).arg("--tauri");
  cmd.stdin_to(spawn::Stdio::Inherit).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  cmd.current_dir(working_dir);
  spawn::scrub_appimage_python_env(cmd);
  for (const char* name : {"ZELVO_HOME", "ZELVO_QUARNO_HOME", "QUARNO_HOME", "ZELVO_PORTABLE"}) cmd.remove_env(name);
  remove_bash_startup_env(cmd);
  if (chosen.root) {
    if (!chosen.verdict.ok()) return err(chosen.verdict.error());
    cmd.set_env("ZELVO_QUARNO_HOME", chosen.root->string());
    cmd.set_env("ZELVO_DESKTOP_CHOSEN_QUARNO_HOME", "1");
    cmd.set_env("ZELVO_ISOLATE_UV_CACHE", "1");
  }
  cmd.set_env("ZELVO_DESKTOP_BACKEND_VERSION", std::string(backend_version::kBuildBackendVersion));
  if (options.torch_upgrade) cmd.set_env("ZELVO_TORCH_UPGRADE", "1");
  if (options.skip_long_paths) cmd.set_env("ZELVO_SKIP_LONG_PATHS", "1");
  cmd.set_env("ZELVO_NO_TORCH", options.no_torch ? "1" : "0");
  cmd.new_process_group();

  auto child = spawn::spawn(cmd);
  if (!child) return err(fmt::format("Failed to spawn install script: {}", child.error()));
  ScriptPipes pipes{child->take_stdout(), child->take_stderr()};
  rec->child = std::move(*child);
  return pipes;
}

// How the wait loop ended: the script's exit status, or an error text.
struct LoopEnd {
  std::optional<spawn::ExitStatus> status;
  std::string error;
};

LoopEnd wait_for_script(framework::AppHandle& app, InstallProcess& install, ProgressWatch& watch,
                        InstallEventMode mode) {
  const auto interval = install.settings().poll_interval;
  for (;;) {
    {
      auto rec = install.lock();
      if (rec.poisoned()) return {std::nullopt, util::kPoisonedLockText};
      if (!rec->child)
        return {std::nullopt, rec->stop_requested ? kInstallStopped : "Installer process disappeared unexpectedly."};
      // Not reaped yet: the group id stays ours until the readers are done.
      auto polled = rec->child->try_wait(spawn::Reap::No);
      if (!polled) {
        rec->child.reset();
        return {std::nullopt, fmt::format("Error waiting for installer: {}", polled.error())};
      }
      if (*polled) {
        rec->exited_leader = std::move(rec->child);
        rec->child.reset();
        return {**polled, {}};
      }
    }
    const auto check = watch.check(WatchClock::now());
    if (check.poisoned) return {std::nullopt, util::kPoisonedLockText};
    if (check.heartbeat) emit_mode_progress(app, mode, *check.heartbeat);
    if (check.timeout) {
      (void)stop_install(install);
      return {std::nullopt, *check.timeout};
    }
    std::this_thread::sleep_for(interval);
  }
}

// Reaps the exited leader unless a stop took it over.
void reap_exited_leader(InstallProcess& install) {
  std::optional<spawn::Child> leader;
  {
    auto rec = install.lock();
    leader = std::move(rec->exited_leader);
    rec->exited_leader.reset();
  }
  if (leader) (void)leader->wait();
}

}  // namespace

InstallProcess::InstallProcess(InstallSettings settings) : settings_(with_default_runner(std::move(settings))) {}

std::string_view progress_event(InstallEventMode mode) {
  return mode == InstallEventMode::Install ? "install-progress" : "repair-progress";
}

std::string_view needs_elevation_event(InstallEventMode mode) {
  return mode == InstallEventMode::Install ? "install-needs-elevation" : "repair-needs-elevation";
}

void emit_mode_progress(framework::AppHandle& app, InstallEventMode mode, std::string_view text) {
  log::info(kInstallTarget, "[install] {}", text);
  app.emit(progress_event(mode), nlohmann::json(std::string(text)));
}

void emit_complete(framework::AppHandle& app) {
  log::info(kInstallTarget, "[install] Installation complete");
  app.emit("install-complete", nlohmann::json(nullptr));
}

void emit_failed(framework::AppHandle& app, std::string_view message, bool disk_full) {
  log::error(kInstallTarget, "[install] FAILED: {}", message);
  app.emit("install-failed", nlohmann::json{{"message", std::string(message)}, {"diskFull", disk_full}});
}

std::string debug_list(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += preflight::debug_quoted(names[i]);
  }
  return out + "]";
}

bool is_install_running(InstallProcess& install) {
  auto rec = install.lock();
  return !rec.poisoned() && rec->child.has_value();
}

void clear_current_attempt(InstallProcess& install) {
  auto rec = install.lock();
  if (!rec.poisoned()) rec->current_attempt.reset();
}

Status stop_install(InstallProcess& install) {
  std::optional<spawn::Child> child;
  {
    auto rec = install.lock();
    if (rec.poisoned()) log::warn(kInstallTarget, "Install state mutex poisoned, recovering for cleanup");
    rec->stop_requested = true;
    if (rec->child) {
      child = std::move(rec->child);
    } else if (rec->exited_leader) {
      // The script is gone but what it left keeps the run waiting on its
      // output: stopping must end that too.
      child = std::move(rec->exited_leader);
    }
    rec->child.reset();
    rec->exited_leader.reset();
  }
  if (!child) return ok();

  const auto& settings = install.settings();
  const pid_t pid = child->pid();
  log::info(kInstallTarget, "Stopping installer process group (pid {})", pid);
  (void)signal_child_group(*child, SIGTERM);
  for (int poll = 0; poll < settings.stop_polls; ++poll) {
    auto polled = child->try_wait(spawn::Reap::No);
    if (!polled) break;
    // The leader alone is not the install: the stop is graceful only once
    // nothing of its group runs any more.
    if (*polled && !process::process_group_has_other_running_members(pid)) {
      log::info(kInstallTarget, "Installer exited gracefully with status: {}", (*polled)->text());
      (void)child->wait();
      return ok();
    }
    std::this_thread::sleep_for(settings.poll_interval);
  }
  log::warn(kInstallTarget, "Installer did not exit gracefully, force killing");
  (void)signal_child_group(*child, SIGKILL);
  (void)child->wait();
  log::info(kInstallTarget, "Installer process group force stopped");
  return ok();
}

Status run_install_with_event_mode(framework::AppHandle& app, InstallProcess& install,
                                   diagnostics::DiagnosticsSnapshot& diagnostics, InstallEventMode mode,
                                   const std::optional<std::string>& repair_group_id, InstallOptions options) {
  const bool install_mode = mode == InstallEventMode::Install;
  const ChosenRoot chosen = judge_chosen_root();
  const diagnostics::AttemptLog attempt =
      repair_group_id ? diagnostics::begin_repair_child(diagnostics, *repair_group_id, "install")
                      : diagnostics::begin_attempt(diagnostics, "install", std::nullopt, std::nullopt);
  {
    auto rec = install.lock();
    if (!rec.poisoned()) rec->current_attempt = attempt;
  }
  emit_mode_progress(app, mode, "Starting installation...");

  auto resolved = app.resolve_resource(kInstallScriptName);
  if (!resolved) {
    const std::string message = fmt::format("Failed to resolve bundled {}: {}", kInstallScriptName, resolved.error());
    diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, "resolve_install_script: " + message);
    clear_current_attempt(install);
    return err(message);
  }
  const fs::path script = *resolved;
  log::info(kInstallTarget, "Production: using bundled script at {}", script.string());
  diagnostics::append_phase_line(attempt, "meta", "Using script: " + script.string());

  if (auto unavailable = unavailable_script_message(script)) {
    diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, *unavailable);
    clear_current_attempt(install);
    if (install_mode) emit_failed(app, *unavailable, false);
    return err(*unavailable);
  }
  emit_mode_progress(app, mode, "Using script: " + script.string());

  auto pipes = spawn_script(install, script, options, chosen);
  if (!pipes) {
    diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, "spawn_install_script: " + pipes.error());
    clear_current_attempt(install);
    return err(pipes.error());
  }

  const auto& settings = install.settings();
  ProgressWatch watch(WatchClock::now(), settings.heartbeat_after, settings.time_limit);
  InstallFailureContext failure;
  const InstallReaderShared shared{app, attempt, watch, failure, install, diagnostics, mode};
  std::thread out_reader;
  std::thread err_reader;
  if (pipes->out)
    out_reader = util::spawn_named_thread("install-stdout", [&] { stream_install_stdout(shared, pipes->out.get()); });
  if (pipes->err)
    err_reader = util::spawn_named_thread("install-stderr", [&] { stream_install_stderr(shared, pipes->err.get()); });

  const LoopEnd end = wait_for_script(app, install, watch, mode);

  // A script whose descendants keep a pipe open keeps the run going until
  // that pipe closes; stop_install is the way out.
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  reap_exited_leader(install);

  if (!end.status) {
    if (end.error == kInstallStopped) {
      diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, true, end.error);
      clear_current_attempt(install);
      log::info(kInstallTarget, "[install] Installation stopped intentionally");
      return err(end.error);
    }
    diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, end.error);
    clear_current_attempt(install);
    if (install_mode) emit_failed(app, end.error, false);
    return err(end.error);
  }

  const spawn::ExitStatus status = *end.status;
  if (status.success()) {
    diagnostics::finish_attempt(diagnostics, attempt, status.text(), false, std::nullopt);
    clear_current_attempt(install);
    if (install_mode) emit_complete(app);
    return ok();
  }

  const int code = status.code().value_or(-1);
  std::vector<std::string> packages;
  {
    auto rec = install.lock();
    if (!rec.poisoned()) packages = rec->pending_elevation_packages;
    if (!rec.poisoned() && code == 2 && !packages.empty()) rec->awaiting_elevation = true;
  }
  if (code == 2 && !packages.empty()) {
    diagnostics::record_elevation_packages(diagnostics, attempt, packages);
    diagnostics::finish_attempt(diagnostics, attempt, status.text(), false, "needs_elevation");
    log::info(kInstallTarget, "[install] Needs elevation for packages: {}", debug_list(packages));
    app.emit(needs_elevation_event(mode), nlohmann::json(packages));
    return err(kNeedsElevation);
  }

  const ComposedFailure composed = compose_failure(failure, code, script);
  diagnostics::finish_attempt(diagnostics, attempt, status.text(), false, composed.message);
  clear_current_attempt(install);
  if (install_mode) emit_failed(app, composed.message, composed.disk_full);
  return err(composed.message);
}

}  // namespace zelvo::install
