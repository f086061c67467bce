/*
 * Probes a port candidate until a deadline and, once it proves to be the owned backend's, records
 * and announces it. validate_candidate_port reads the owner under the record lock, then drives
 * run_validation_attempts through hooks for clock, sleep, probe and relevance. The record's
 * generation and reported port decide whether a result still matters, and both are checked again
 * just before writing. Probing and logging need an open supervision_gate::Voice, so a closed gate
 * silences the task.
 */
#include "process/port_validation.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "desktop_backend_owner/owned_probe.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "process/supervision_gate.hpp"

namespace zelvo::process {

namespace dbo = desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

namespace {

milliseconds left_until(Clock::time_point deadline, Clock::time_point now) {
  // Rounded up, so a deadline 0.3 ms away gives 1 ms instead of a zero limit.
  return std::chrono::ceil<milliseconds>(deadline - now);
}

}  // namespace

// Probes at least once unless the deadline has already passed, then waits and tries again. With an
// initial backoff of 100 ms and a maximum of 500 ms the waits are 100, 200, 400, 500, each cut to
// the time left.
ValidationAttempts run_validation_attempts(Clock::time_point deadline, const SupervisionTimings& timings,
                                           const ValidationAttemptHooks& hooks) {
  ValidationAttempts result;
  milliseconds backoff = timings.backoff_initial;
  for (;;) {
    if (hooks.now() >= deadline) {
      result.outcome = ValidationAttempts::Outcome::DeadlinePassed;
      return result;
    }
    ++result.attempts;
    const milliseconds limit = std::min(left_until(deadline, hooks.now()), timings.probe_limit_max);
    if (hooks.probe(limit)) {
      result.outcome = ValidationAttempts::Outcome::Verified;
      return result;
    }
    const milliseconds left = left_until(deadline, hooks.now());
    if (left <= milliseconds::zero()) {
      result.outcome = ValidationAttempts::Outcome::DeadlinePassed;
      return result;
    }
    hooks.sleep(std::min(backoff, left));
    backoff = std::min(backoff * 2, timings.backoff_max);
    // Asked after the sleep, as the record may have moved on meanwhile and another probe would be
    // pointless.
    if (!hooks.still_wanted()) {
      result.outcome = ValidationAttempts::Outcome::Abandoned;
      return result;
    }
  }
}

void validate_candidate_port(PortValidation task) {
  const auto started = Clock::now();
  BackendProcess& record = *task.record;
  const SupervisionTimings& timings = record.timings();

  dbo::BackendOwnerState owner;
  {
    auto guard = record.lock();
    if (guard.poisoned()) {
      if (supervision_gate::Voice voice; voice)
        log::warn(kProcessLogTarget, "Backend state unavailable for port validation: {}", util::kPoisonedLockText);
      return;
    }
    const BackendState& st = *guard;
    if (st.generation != task.generation || st.reported_port || !st.handle || !st.handle->spawned()) return;
    // Taken under the lock so that the probes can run without holding it.
    owner = st.handle->spawned()->owner;
  }

  ValidationAttemptHooks hooks;
  hooks.now = [] { return Clock::now(); };
  hooks.sleep = [](milliseconds d) { std::this_thread::sleep_for(d); };
  hooks.probe = [&](milliseconds limit) {
    // The probe logs; closing the gate cancels it, so the closer never waits long.
    supervision_gate::Voice voice;
    if (!voice) return false;
    // No credentials: the probe neither reads the desktop secret nor signs in.
    const dbo::OwnedBackendProbe outcome = dbo::probe_owned_backend_state_on_ports_blocking(
        owner, {task.candidate}, limit, false, supervision_gate::token().child());
    const auto* verified = outcome.get_if<dbo::VerifiedOwnedBackend>();
    return verified && verified->port == task.candidate;
  };
  hooks.still_wanted = [&] {
    if (supervision_gate::closed()) return false;
    auto guard = record.lock();
    return !guard.poisoned() && guard->generation == task.generation && !guard->reported_port;
  };
  const ValidationAttempts attempts = run_validation_attempts(task.deadline, timings, hooks);
  // Ends without a log line: the gate closed, the record became unusable, or a newer generation or
  // another recorded port made this candidate irrelevant.
  if (attempts.outcome == ValidationAttempts::Outcome::Abandoned) return;

  bool verified_late = false;
  if (attempts.outcome == ValidationAttempts::Outcome::Verified) {
    // A probe begun in time can still finish after the deadline; such a port is logged but not
    // recorded.
    if (Clock::now() >= task.deadline) {
      verified_late = true;
    } else {
      // Held from here on: recording the port writes the ownership file and may log.
      supervision_gate::Voice voice;
      if (!voice) return;
      bool announce = false;
      {
        auto guard = record.lock();
        if (guard.poisoned()) {
          log::warn(kProcessLogTarget, "Backend state unavailable after port validation: {}", util::kPoisonedLockText);
          return;
        }
        BackendState& st = *guard;
        // Checked again because the probes ran without the lock: the first verified candidate
        // wins, and a start already marked as timed out gets no port.
        if (st.generation == task.generation && !st.reported_port && !st.start_timed_out && st.handle &&
            st.handle->spawned()) {
          st.reported_port = task.candidate;
          st.handle->set_reported_port(task.candidate);
          announce = true;
        }
      }
      const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - started).count();
      log::info(kProcessLogTarget, "Validated backend port candidate {} valid={} emit={} in {}ms", task.candidate, true,
                announce, took);
      if (!announce) return;
      {
        // The record lock is released by now, so the two are not held together. The session id
        // keeps an older task from writing into a newer backend's entry.
        auto diag = task.diagnostics->lock();  // a poisoned lock is used as it is
        if (diag->backend && diag->backend->session_id == task.session_id) diag->backend->reported_port = task.candidate;
      }
      log::info(kProcessLogTarget, "Validated backend port: {}", task.candidate);
      // Sent last, so a listener that reacts at once finds the port already in the record.
      task.app->emit("server-port", nlohmann::json(task.candidate));
      return;
    }
  }

  supervision_gate::Voice voice;
  if (!voice) return;
  // Zero attempts means the deadline had passed before the first probe.
  if (verified_late)
    log::warn(kProcessLogTarget, "Backend port {} verified after the start deadline; not emitting", task.candidate);
  else if (attempts.attempts > 0)
    log::warn(kProcessLogTarget, "Ignoring unverified TAURI_PORT candidate {} after {} attempts", task.candidate,
              attempts.attempts);
  else
    log::warn(kProcessLogTarget, "TAURI_PORT candidate {} arrived after the start deadline", task.candidate);
}

void spawn_port_validation(PortValidation task) {
  // The closure is mutable so that it can move its task on into validate_candidate_port, which
  // blocks its thread while it sleeps and probes.
  framework::Runtime::instance().spawn([task = std::move(task)]() mutable { validate_candidate_port(std::move(task)); });
}

}  // namespace zelvo::process
