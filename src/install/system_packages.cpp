/*
 * Turns the user's answer to an elevation request into an elevated apt-get run or a recorded
 * refusal. The install path checks the names against the list in the shared process record, clears
 * the awaiting flag and then runs apt-get; the refusal path acts only while that flag is still
 * set. The record is locked just long enough to read or change it, never across an apt-get run or
 * a diagnostics call. A failed run comes back as an InstallFailure, which the caller uses to
 * settle the attempt and its repair group.
 */
#include "install/system_packages.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "diagnostics/phase_log.hpp"
#include "logging/log.hpp"
#include "util/text.hpp"

namespace zelvo::install {

namespace {


// Builds text for log and phase lines only; apt-get receives the names as separate arguments.
std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += names[i];
  }
  return out;
}

// Explicit ranges keep the answer independent of the locale and turn down every non-ASCII byte.
bool is_alnum_ascii(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

void phase(const std::optional<diagnostics::AttemptLog>& attempt, std::string_view kind, std::string_view text) {
  if (attempt) diagnostics::append_phase_line(*attempt, kind, text);
}

// The three phase lines of one elevated run: status, output, errors.
void record_run(const std::optional<diagnostics::AttemptLog>& attempt, std::string_view prefix,
                const ElevatedRunOutput& run) {
  // The prefix "apt-install" gives the kinds "apt-install-status", "apt-install-stdout" and
  // "apt-install-stderr". Each stream is capped separately.
  phase(attempt, fmt::format("{}-status", prefix), run.status.text());
  phase(attempt, fmt::format("{}-stdout", prefix), capped_output_text(run.stdout_bytes));
  phase(attempt, fmt::format("{}-stderr", prefix), capped_output_text(run.stderr_bytes));
}

// `exit_status` is set only when apt-get install ran and reported failure. It stays empty when a
// check refused the request or the run could not take place.
struct InstallFailure {
  std::optional<std::string> exit_status;
  std::string error;
};

// The elevated part of the install: the package names and apt-get are
// checked before anything runs as root, then the package lists are refreshed
// and the packages installed.
std::optional<InstallFailure> run_elevated_install(InstallProcess& install, diagnostics::DiagnosticsSnapshot& diagnostics,
                                                   const std::optional<diagnostics::AttemptLog>& attempt,
                                                   const std::vector<std::string>& packages) {
  // Every name is checked before the first elevated run, so one bad name stops the whole request,
  // the list update included.
  for (const auto& name : packages)
    if (!is_valid_package_name(name)) return InstallFailure{std::nullopt, fmt::format("Invalid package name: {}", name)};

  const auto& apt_get = install.settings().apt_get;
  std::error_code ec;
  // The error_code overload does not throw; a path that cannot be examined counts as absent and
  // gives the same refusal.
  if (!std::filesystem::exists(apt_get, ec)) return InstallFailure{std::nullopt, std::string(kAptOnly)};

  log::info(kInstallTarget, "[install] Elevated install of apt packages: {}", joined(packages));
  ElevatedRunner& runner = install.elevated_runner();

  // Two kinds of failure are told apart: no result means the run could not take place, a failing
  // status means apt-get ran and reported trouble. Neither one returns from here.
  auto update = runner.run(apt_get, {"update", "-y"});
  if (!update) {
    log::warn(kInstallTarget, "[install] Elevated apt update could not run before install; continuing with apt-get install: {}",
              update.error());
    phase(attempt, "apt-update-error",
          fmt::format("apt-get update could not run; continuing with apt-get install: {}", update.error()));
  } else {
    record_run(attempt, "apt-update", *update);
    if (!update->status.success()) {
      // Stale package lists usually still install; the install run decides.
      log::warn(kInstallTarget, "[install] apt-get update failed before elevated install; continuing with cached package metadata: {}",
                capped_output_text(update->stderr_bytes));
      phase(attempt, "apt-update-warning", "apt-get update failed; continuing with apt-get install");
    }
  }

  std::vector<std::string> args = {"install", "-y"};
  args.insert(args.end(), packages.begin(), packages.end());
  auto run = runner.run(apt_get, args);
  if (!run) return InstallFailure{std::nullopt, fmt::format("Elevated install failed: {}", run.error())};
  // Recorded before the status is tested, so the output is kept for a failed install as well as a
  // successful one.
  record_run(attempt, "apt-install", *run);
  if (!run->status.success())
    return InstallFailure{run->status.text(),
                          fmt::format("Package installation failed: {}", capped_output_text(run->stderr_bytes))};

  // Success settles the attempt here. The failure returns above leave it open for the caller,
  // which has to finish it exactly once.
  if (attempt) diagnostics::finish_attempt(diagnostics, *attempt, run->status.text(), false, std::nullopt);
  log::info(kInstallTarget, "[install] Elevated apt package install succeeded");
  return std::nullopt;
}

}  // namespace

bool is_valid_package_name(std::string_view name) {
  // The first character must be a letter or digit, so a name can never be read as an option such
  // as "-y". "g++" and "libssl1.1" pass; "foo=1.0", "foo:amd64" and "a_b" do not.
  if (name.empty() || !is_alnum_ascii(name.front())) return false;
  for (char c : name.substr(1))
    if (!is_alnum_ascii(c) && c != '.' && c != '+' && c != '-') return false;
  return true;
}

std::string capped_output_text(std::string_view bytes) {
  // Decoding comes first because replacing invalid sequences can change the length; the limit
  // applies to the decoded text. Exactly 65,536 bytes are returned uncut.
  std::string text = util::lossy_utf8(bytes);
  if (text.size() <= kElevatedOutputMax) return text;
  std::string out(util::cut_at_char_boundary(text, kElevatedOutputMax));
  // The note is added on top of the limit, so a truncated result can be longer than
  // kElevatedOutputMax.
  out += kElevatedOutputTruncated;
  return out;
}

void finish_elevation_failure(diagnostics::DiagnosticsSnapshot& diagnostics,
                              const std::optional<diagnostics::AttemptLog>& attempt,
                              const std::optional<std::string>& exit_status, const std::string& error) {
  if (!attempt) return;
  diagnostics::finish_attempt(diagnostics, *attempt, exit_status, false, error);
  if (attempt->group_id) diagnostics::finish_repair_group(diagnostics, *attempt->group_id, "failed", error);
}

Status install_system_packages(InstallProcess& install, diagnostics::DiagnosticsSnapshot& diagnostics,
                               const std::vector<std::string>& packages) {
  std::vector<std::string> requested;
  {
    auto rec = install.lock();
    // Copied so that the comparison below runs without the lock. A poisoned record leaves the list
    // empty, and then every name is refused.
    if (!rec.poisoned()) requested = rec->pending_elevation_packages;
  }
  // Names must match exactly. A refusal here comes before the awaiting flag is cleared, so the
  // request can still be answered.
  for (const auto& name : packages) {
    if (std::find(requested.begin(), requested.end(), name) == requested.end())
      return err(fmt::format("Package '{}' was not requested by the install script", name));
  }

  std::optional<diagnostics::AttemptLog> attempt;
  {
    auto rec = install.lock();
    if (!rec.poisoned()) {
      // A copy: the record keeps its own attempt until the failure path below clears it.
      attempt = rec->current_attempt;
      // The user has answered: a refusal arriving late changes nothing now.
      rec->awaiting_elevation = false;
    }
  }
  // Within a repair group the elevation gets a child attempt of its own, and everything recorded
  // from here on goes to that child.
  if (attempt && attempt->group_id)
    attempt = diagnostics::begin_repair_child(diagnostics, *attempt->group_id, "elevation");
  if (attempt) {
    diagnostics::append_phase_line(*attempt, "meta", fmt::format("Starting elevated apt install for: {}", joined(packages)));
    diagnostics::record_elevation_packages(diagnostics, *attempt, packages);
  }

  auto failure = run_elevated_install(install, diagnostics, attempt, packages);
  // On success the attempt has already been finished inside the call, so nothing more is recorded.
  if (!failure) return ok();
  finish_elevation_failure(diagnostics, attempt, failure->exit_status, failure->error);
  clear_current_attempt(install);
  return err(failure->error);
}

void cancel_pending_elevation(InstallProcess& install, diagnostics::DiagnosticsSnapshot& diagnostics) {
  std::optional<diagnostics::AttemptLog> attempt;
  {
    // The test and the taking of the attempt share one lock, so of two refusals arriving together
    // only one can record anything.
    auto rec = install.lock();
    if (rec.poisoned()) return;
    // The attempt is the install runner's while a script runs, and after an
    // answer it records that answer: a repeated or stale refusal must leave
    // both alone.
    const bool script_running = rec->child || rec->exited_leader;
    if (!rec->awaiting_elevation || script_running) return;
    rec->awaiting_elevation = false;
    attempt = std::move(rec->current_attempt);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset the
    // record would still appear to hold an attempt.
    rec->current_attempt.reset();
  }
  if (!attempt) return;
  diagnostics::finish_attempt(diagnostics, *attempt, std::nullopt, true, "elevation_canceled");
  if (attempt->group_id)
    diagnostics::finish_repair_group(diagnostics, *attempt->group_id, "canceled", "elevation_canceled");
}

void register_commands(framework::CommandTable& table) {
  using framework::CommandContext;
  using framework::CommandResult;
  // Synchronous: the reply comes once apt-get has finished.
  table.add("install_system_packages", framework::CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    auto packages = ctx.arg<std::vector<std::string>>("packages");
    // Arguments that do not convert are answered with the conversion error before any state is
    // touched.
    if (!packages) return std::move(packages).take_error();
    auto done = install_system_packages(*ctx.state<InstallProcess>(), *ctx.state<diagnostics::DiagnosticsSnapshot>(),
                                        *packages);
    if (!done) return std::move(done).take_error();
    return framework::ReplyValue();
  });
  table.add("cancel_pending_elevation", framework::CommandMode::Sync, [](CommandContext& ctx) -> CommandResult {
    // The reply is the same whether the refusal was recorded or ignored.
    cancel_pending_elevation(*ctx.state<InstallProcess>(), *ctx.state<diagnostics::DiagnosticsSnapshot>());
    return framework::ReplyValue();
  });
}

}  // namespace zelvo::install
