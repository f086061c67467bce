/*
 * Runs the backend's update command in a process group of its own, passes its output on to the
 * logs, the diagnostics and the web interface, and stops it on request or after a time limit.
 * run_update opens an attempt and calls run_locked, which takes the runtime launch lock, settles
 * leftovers of a background update, spawns the command and waits while two threads read its pipes.
 * The locked update record is shared with stop_update and the state queries. The child moves
 * through it: from running, to exited but not reaped, or out to stop_update, which then owns it.
 */
#include "update/update_process.hpp"

#include <fmt/format.h>
#include <signal.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>

#include "diagnostics/phase_log.hpp"
#include "install/output_lines.hpp"
#include "install/process_group.hpp"
#include "logging/log.hpp"
#include "preflight/types.hpp"
#include "backend_version/version.hpp"
#include "process/backend_stop.hpp"
#include "process/managed_cli.hpp"
#include "process/managed_env.hpp"
#include "quarno_home/quarno_home.hpp"
#include "update/staged_update.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"
#include "util/thread.hpp"

namespace zelvo::update {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = kUpdateTarget;

using install::kDiagMarker;
using install::kErrorMarker;
using install::kProgressMarker;
using install::kStepMarker;
using util::starts_with;

// The text of the latest non-empty error marker on standard output.
using FailureSlot = util::PoisonMutex<std::optional<std::string>>;

// Mostly references to objects on the stacks of run_update and its callers, used by both reader
// threads. The threads must therefore be joined before run_locked returns.
struct ReaderShared {
  framework::AppHandle& app;
  diagnostics::AttemptLog attempt;
  diagnostics::DiagnosticsSnapshot& diagnostics;
  FailureSlot& failure;
  std::string_view progress_event;
};

// The line travels as one JSON string, so the page gets its text as it is, even when it looks like
// JSON.
void emit_text(framework::AppHandle& app, std::string_view event, std::string_view text) {
  app.emit(event, nlohmann::json(std::string(text)));
}

// Each line, markers included, also goes to the phase log, the program log and the page; the
// markers only add diagnostics. A read error ends the reading but not the update, whose result
// still comes from the exit status.
void read_stdout(const ReaderShared& s, int fd) {
  auto done = install::read_lines(fd, [&](const std::string& line) {
    diagnostics::append_phase_line(s.attempt, "stdout", line);
    const std::string_view view = line;
    if (starts_with(view, kStepMarker))
      diagnostics::record_step(s.diagnostics, s.attempt, view.substr(kStepMarker.size()));
    else if (starts_with(view, kProgressMarker))
      diagnostics::record_progress(s.diagnostics, s.attempt, view.substr(kProgressMarker.size()));
    else if (starts_with(view, kDiagMarker))
      diagnostics::record_diag_marker(s.diagnostics, s.attempt, view.substr(kDiagMarker.size()));
    if (starts_with(view, kErrorMarker)) {
      const std::string_view text = util::trim_unicode_ws(view.substr(kErrorMarker.size()));
      // An empty marker keeps the earlier text, and a later non-empty one replaces it. run_update
      // shows the last one instead of a bare exit code.
      if (!text.empty()) {
        auto slot = s.failure.lock();
        if (!slot.poisoned()) *slot = std::string(text);
      }
    }
    log::info(kTarget, "[update][stdout] {}", line);
    emit_text(s.app, s.progress_event, line);
  });
  if (!done) log::warn(kTarget, "[update] Error reading stdout: {}", done.error());
}

// Markers are not looked for here, so text on standard error cannot change the steps, the progress
// or the reported failure.
void read_stderr(const ReaderShared& s, int fd) {
  auto done = install::read_lines(fd, [&](const std::string& line) {
    diagnostics::append_phase_line(s.attempt, "stderr", line);
    log::warn(kTarget, "[update][stderr] {}", line);
    emit_text(s.app, s.progress_event, line);
  });
  if (!done) log::warn(kTarget, "[update] Error reading stderr: {}", done.error());
}

bool entry_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

// Refuses to touch a runtime tree that a background update of the backend
// left half-activated, settling it first when nothing of the tree runs.
Status check_staged_update(const fs::path& dir) {
  std::error_code ec;
  const fs::path prev = dir / staged_update::kPrevName;
  // The common case: with neither a backup folder nor a stage there is nothing to settle, and the
  // process scan is skipped.
  if (!fs::is_directory(prev, ec) && !entry_exists(dir / staged_update::kStageName)) return ok();
  // Tested before anything moves. The rollback below is told false on the strength of this answer,
  // which is why the caller must already hold the runtime launch lock.
  if (staged_update::live_tree_in_use(dir)) return err(kUnfinishedBackgroundUpdate);
  staged_update::discard_stage(dir);
  ZTRY_STATUS(staged_update::roll_back_unconfirmed_with(dir, false));
  // Success does not prove that the folder is gone: a confirmed backup that could not be renamed
  // is left in place with success. A journal still present therefore refuses the update.
  if (fs::is_regular_file(prev / staged_update::kPendingName, ec)) return err(kUnfinishedBackgroundUpdate);
  return ok();
}

struct UpdatePipes {
  util::UniqueFd out;
  util::UniqueFd err;
};

// The caller holds the record's lock throughout. The child is stored only after a successful
// spawn, so a failure leaves the record without one.
Result<UpdatePipes> spawn_update_command(UpdateRecord& rec, const fs::path& tool) {
  // Clears a stop from an earlier run, which wait_for_update would otherwise report if this child
  // went missing.
  rec.stop_requested = false;
  const auto invocation = process::resolve_managed_cli_invocation_with(tool, {"quarno", "update"});
  spawn::ChildCommand cmd = process::build_managed_cli_command(invocation.program, invocation.args);
  // These variables would point the command's Python at another installation's library and
  // modules.
  cmd.remove_env("PYTHONHOME").remove_env("PYTHONPATH");
  cmd.stdin_to(spawn::Stdio::Inherit).stdout_to(spawn::Stdio::Pipe).stderr_to(spawn::Stdio::Pipe);
  auto working_dir = process::managed_cli_working_dir();
  if (!working_dir) return err(fmt::format("Failed to pick a working directory for the update: {}", working_dir.error()));
  auto applied = process::apply_managed_cli_context_for(cmd, *working_dir, process::kUpdateContextOverrides);
  if (!applied) return err(fmt::format("Failed to pick a working directory for the update: {}", applied.error()));
  spawn::scrub_appimage_python_env(cmd);
  // Both inherited values go first, so the command sees a home only when a chosen root exists, and
  // then only through ZELVO_QUARNO_HOME.
  cmd.remove_env("ZELVO_QUARNO_HOME").remove_env("QUARNO_HOME");
  if (const auto home = quarno_home::home_dir_opt()) {
    if (auto chosen = quarno_home::chosen_root_for_home(*home)) cmd.set_env("ZELVO_QUARNO_HOME", chosen->string());
  }
  cmd.set_env("ZELVO_TAURI_UPDATE", "1");
  cmd.set_env("ZELVO_PROGRESS_PERCENT_STEP", "5");
  cmd.set_env("SKIP_QUARNO_FRONTEND", "1");
  cmd.set_env("ZELVO_DESKTOP_BACKEND_VERSION", std::string(backend_version::kBuildBackendVersion));
  // The shell holds the runtime launch lock on the command's behalf.
  cmd.set_env("_ZELVO_QUARNO_RUNTIME_GATE_HANDOFF", "1");
  // The leader's pid becomes the group's id, so stop_update can reach the command's descendants
  // without signalling the shell.
  cmd.new_process_group();
  auto child = spawn::spawn(cmd);
  if (!child) return err(fmt::format("Failed to spawn update: {}", child.error()));
  // The pipes leave the child before it enters the record, so the readers keep them open even when
  // stop_update takes the child away.
  UpdatePipes pipes{child->take_stdout(), child->take_stderr()};
  rec.child = std::move(*child);
  return pipes;
}

// The spawn step: the "already running" test and the storing of the child
// are one locked step.
Result<UpdatePipes> spawn_update(UpdateProcess& update, const fs::path& tool) {
  auto rec = update.lock();
  if (rec.poisoned()) return err(fmt::format("spawn_update: {}", util::kPoisonedLockText));
  // A leader that has exited still counts, because the readers of its run may not be done.
  if (rec->child || rec->exited_leader) return err(fmt::format("spawn_update: {}", kUpdateAlreadyRunning));
  auto pipes = spawn_update_command(*rec, tool);
  if (!pipes) return err(fmt::format("spawn_update: {}", pipes.error()));
  return pipes;
}

// A status is present whenever the command was seen to exit, whatever its code. Without one, the
// error says why there is no result.
struct LoopEnd {
  std::optional<spawn::ExitStatus> status;
  std::string error;
};

LoopEnd wait_for_update(UpdateProcess& update) {
  const auto& settings = update.settings();
  for (std::uint64_t ticks = 0;; ++ticks) {
    // The limit counts rounds, not clock time: with a limit of 3 the child is polled in rounds 0,
    // 1 and 2, and round 3 stops it, after about three ticks of sleep.
    if (ticks >= settings.tick_limit) {
      (void)stop_update(update);
      return {std::nullopt, kUpdateTimedOut};
    }
    {
      auto rec = update.lock();  // a poisoned record is used as it is
      // stop_update takes the child out of the record and sets the flag under the same lock, so
      // the flag tells a requested stop from an unexpected loss.
      if (!rec->child) return {std::nullopt, rec->stop_requested ? kUpdateStopped : "Update process disappeared unexpectedly."};
      // Not reaped yet: the group id stays ours until the readers are done.
      auto polled = rec->child->try_wait(spawn::Reap::No);
      if (!polled) {
        rec->child.reset();
        return {std::nullopt, fmt::format("Error waiting for update: {}", polled.error())};
      }
      if (*polled) {
        // From here is_update_running says no, yet a new spawn is still refused and stop_update
        // can still signal the group.
        rec->exited_leader = std::move(rec->child);
        // A moved-from optional still holds a value, so without this reset the record would seem
        // to have a running child.
        rec->child.reset();
        return {**polled, {}};
      }
    }
    // The lock is released before the sleep, which lets stop_update and the state queries in
    // between two polls.
    std::this_thread::sleep_for(settings.tick);
  }
}

// Finds nothing when stop_update has taken the leader already. The wait happens outside the lock,
// on a process known to have exited.
void reap_exited_leader(UpdateProcess& update) {
  std::optional<spawn::Child> leader;
  {
    auto rec = update.lock();
    leader = std::move(rec->exited_leader);
    rec->exited_leader.reset();
  }
  if (leader) (void)leader->wait();
}

// Everything between the announcement and the result: lock, staged check,
// spawn, readers, wait. The runtime launch lock is released on return,
// after the readers have joined.
LoopEnd run_locked(framework::AppHandle& app, UpdateProcess& update, diagnostics::DiagnosticsSnapshot& diagnostics,
                   const diagnostics::AttemptLog& attempt, const fs::path& tool, std::string_view progress,
                   FailureSlot& failure) {
  {
    // A second update must be told that one runs, not that the runtime
    // lock (which the first one holds) is busy: the repair relies on it.
    auto rec = update.lock();
    // An early answer only: the lock is dropped again, so spawn_update repeats the test together
    // with the spawn. A poisoned record passes here and is refused there.
    if (!rec.poisoned() && (rec->child || rec->exited_leader))
      return {std::nullopt, fmt::format("spawn_update: {}", kUpdateAlreadyRunning)};
  }
  auto guard = process::acquire_quarno_runtime_launch_guard();
  if (!guard) return {std::nullopt, guard.error()};
  if (auto staged = check_staged_update(quarno_home::quarno_dir()); !staged) return {std::nullopt, staged.error()};
  auto pipes = spawn_update(update, tool);
  if (!pipes) return {std::nullopt, pipes.error()};

  const ReaderShared shared{app, attempt, diagnostics, failure, progress};
  std::thread out_reader;
  std::thread err_reader;
  if (pipes->out) out_reader = util::spawn_named_thread("update-stdout", [&] { read_stdout(shared, pipes->out.get()); });
  if (pipes->err) err_reader = util::spawn_named_thread("update-stderr", [&] { read_stderr(shared, pipes->err.get()); });
  LoopEnd end = wait_for_update(update);
  // A leader that exits while a descendant still holds a pipe keeps the
  // run (and the runtime lock) until that pipe closes; stop_update is the
  // way out.
  if (out_reader.joinable()) out_reader.join();
  if (err_reader.joinable()) err_reader.join();
  // Until this point the unreaped leader keeps its pid from being reused, so a stop during the
  // joins above cannot hit a stranger's group.
  reap_exited_leader(update);
  return end;
}

Status signal_group_of(spawn::Child& child, int sig) {
  auto sent = install::signal_child_group(child, sig);
  if (!sent) return err(fmt::format("Could not signal update process group {}: {}", child.pid(), sent.error()));
  return ok();
}

}  // namespace

// Claims the repair only when no update and no other repair is under way, testing and setting
// under one lock. The returned object shares ownership of the update state, so the state outlives
// the claim.
std::optional<RepairInFlight> RepairInFlight::try_begin(std::shared_ptr<UpdateProcess> update) {
  auto rec = update->lock();
  if (rec->child || rec->exited_leader || rec->repair_in_flight) return std::nullopt;
  rec->repair_in_flight = true;
  return RepairInFlight(std::move(update));
}

RepairInFlight::~RepairInFlight() {
  // Without an update there is no claim to give back. Otherwise the flag is cleared however the
  // repair ended.
  if (!update_) return;
  auto rec = update_->lock();
  rec->repair_in_flight = false;
}

bool is_update_running(UpdateProcess& update) {
  auto rec = update.lock();
  // A poisoned record reads as not running, and so does a leader that has exited while its pipes
  // are still being read.
  return !rec.poisoned() && rec->child.has_value();
}

bool is_repair_running(UpdateProcess& update) {
  auto rec = update.lock();
  return !rec.poisoned() && rec->repair_in_flight;
}

void clear_current_attempt(UpdateProcess& update) {
  auto rec = update.lock();
  if (!rec.poisoned()) rec->current_attempt.reset();
}

Status signal_process_group(pid_t pid, int signal) {
  // The pid is negated below: 1 would become -1 and address every process the shell may signal, 0
  // would mean the shell's own group, and a negative pid would name a single process.
  if (pid <= 1) return err(fmt::format("Could not signal update process group {}: refusing to signal that group", pid));
  // ESRCH means that the group is already gone, which counts as success.
  if (::kill(-pid, signal) == 0 || errno == ESRCH) return ok();
  return err(fmt::format("Could not signal update process group {}: {}", pid, util::last_os_error()));
}

// Takes the child out of the record, asks the whole group to end with SIGTERM, and uses SIGKILL
// when the polls run out. With nothing running it succeeds.
Status stop_update(UpdateProcess& update) {
  std::optional<spawn::Child> child;
  {
    auto rec = update.lock();
    if (rec.poisoned()) log::warn(kTarget, "Update state mutex poisoned, recovering for cleanup");
    rec->stop_requested = true;
    if (rec->child)
      child = std::move(rec->child);
    else if (rec->exited_leader)
      child = std::move(rec->exited_leader);
    // Both slots must end up truly empty: wait_for_update takes an empty child as its sign to
    // return, and a new spawn needs both empty.
    rec->child.reset();
    rec->exited_leader.reset();
  }
  if (!child) return ok();

  // The lock is released by now, so the polling below, which can take stop_polls times the
  // interval, blocks no one else.
  const auto& settings = update.settings();
  const pid_t pid = child->pid();
  log::info(kTarget, "Stopping update process group (pid {})", pid);
  ZTRY_STATUS(signal_group_of(*child, SIGTERM));
  bool leader_exited = false;
  for (int round = 0; round < settings.stop_polls; ++round) {
    if (!leader_exited) {
      // The exit is noted without reaping, because the group is looked up by the leader's pid,
      // which must not pass to another process meanwhile.
      auto polled = child->try_wait(spawn::Reap::No);
      if (!polled) {
        log::warn(kTarget, "Could not poll update leader: {}", polled.error());
      } else if (*polled) {
        log::info(kTarget, "Update leader exited with status: {}", (*polled)->text());
        leader_exited = true;
      }
    }
    // The leader's exit is not enough, since its descendants may still be working in the runtime
    // tree.
    if (leader_exited && !process::process_group_has_other_running_members(pid)) {
      (void)child->wait();
      log::info(kTarget, "Update process group stopped gracefully");
      return ok();
    }
    std::this_thread::sleep_for(settings.stop_poll_interval);
  }
  log::warn(kTarget, "Update process group did not exit gracefully, force killing");
  ZTRY_STATUS(signal_group_of(*child, SIGKILL));
  (void)child->wait();
  // Killed descendants can take a moment to disappear, so the group gets a second round of polls
  // before this counts as a failure.
  for (int round = 0; round < settings.stop_polls; ++round) {
    if (!process::process_group_has_other_running_members(pid)) {
      log::info(kTarget, "Update process group force stopped");
      return ok();
    }
    std::this_thread::sleep_for(settings.stop_poll_interval);
  }
  return err(fmt::format("Update process group {} is still running after SIGKILL", pid));
}

Status run_update(framework::AppHandle& app, UpdateProcess& update, diagnostics::DiagnosticsSnapshot& diagnostics,
                  const std::optional<std::string>& repair_group_id) {
  // With a repair group id the run is one step of a repair: progress goes to the repair's event,
  // and the final complete and failed events are not sent.
  const bool update_mode = !repair_group_id;
  const std::string_view progress = update_mode ? "update-progress" : "repair-progress";
  const diagnostics::AttemptLog attempt =
      repair_group_id ? diagnostics::begin_repair_child(diagnostics, *repair_group_id, "update")
                      : diagnostics::begin_attempt(diagnostics, "update", std::nullopt, std::nullopt);
  {
    auto rec = update.lock();
    // Each way out below clears this again, so the record does not go on naming a finished
    // attempt.
    if (!rec.poisoned()) rec->current_attempt = attempt;
  }

  const auto tool = process::find_zelvo_binary();
  if (!tool) {
    diagnostics::finish_attempt(diagnostics, attempt, std::nullopt, false, kUpdateBinaryMissing);
    clear_current_attempt(update);
    return err(kUpdateBinaryMissing);
  }
  const std::string quoted = preflight::debug_quoted(tool->string());
  log::info(kTarget, "[update] Starting backend update via {}", quoted);
  diagnostics::append_phase_line(attempt, "meta", "Starting backend update via " + quoted);
  emit_text(app, progress, "Starting backend update...");

  FailureSlot failure;
  const LoopEnd end = run_locked(app, update, diagnostics, attempt, *tool, progress, failure);
  // run_locked has joined the readers, so the text is final. A poisoned slot leaves it empty and
  // the exit code is reported instead.
  std::optional<std::string> failure_text;
  {
    auto slot = failure.lock();
    if (!slot.poisoned()) failure_text = *slot;
  }

  // Closes the attempt before telling the page, so whoever reacts to the event finds it finished.
  // The same text goes to the diagnostics, the log, the page and the caller.
  auto fail = [&](const std::optional<std::string>& status, const std::string& error) -> Status {
    diagnostics::finish_attempt(diagnostics, attempt, status, false, error);
    clear_current_attempt(update);
    log::error(kTarget, "[update] {}", error);
    if (update_mode) emit_text(app, "update-failed", error);
    return err(error);
  };

  // Covers a run that was refused, failed to spawn, was stopped or timed out; the exit code and
  // marker text play no part.
  if (!end.status) return fail(std::nullopt, end.error);
  const spawn::ExitStatus status = *end.status;
  // A successful exit wins, even when an error marker was printed on the way.
  if (status.success()) {
    diagnostics::finish_attempt(diagnostics, attempt, status.text(), false, std::nullopt);
    clear_current_attempt(update);
    log::info(kTarget, "[update] Backend update complete");
    if (update_mode) app.emit("update-complete", nlohmann::json(nullptr));
    return ok();
  }
  // A status without an exit code is shown as -1.
  const int code = status.code().value_or(-1);
  // With exit code 2 and a last error marker "disk full", the error is "disk full"; without a
  // marker it is "Update exited with code 2".
  return fail(status.text(), failure_text ? *failure_text : fmt::format("Update exited with code {}", code));
}

}  // namespace zelvo::update
