/*
 * A loop sleeps, copies a few fields of the backend record under its lock, probes the reported
 * port and turns the result into one running failure count. That count, the end of the startup
 * grace and whether generation was last seen carry over between cycles. A healthy answer resets
 * the count; a failure after the grace raises it, and at the threshold the verdict is recorded
 * before the backend is stopped or forgotten and the crash announced. The record is read again
 * after probing, because it can change while no lock is held.
 */
#include "lifecycle/health_watchdog.hpp"

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "process/backend_stop.hpp"
#include "process/supervision_gate.hpp"

namespace zelvo::lifecycle {

namespace {

namespace dbo = desktop_backend_owner;
namespace gate = process::supervision_gate;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kOwnerMismatch = "owned_backend_owner_mismatch";
constexpr std::string_view kGeneratingSuffix = " (backend last seen generating, probe timed out)";

WatchdogHealth from_plain(const HealthProbeOutcome& outcome) {
  // A refused or reset connection leaves all four flags false, so it earns neither the longer
  // allowance nor the last-chance probe; both require timed_out.
  if (!outcome.answered()) return WatchdogHealth{false, false, false, outcome.timed_out()};
  const HealthProbe& p = outcome.probe();
  return WatchdogHealth{p.healthy, p.warming_up, p.generating, false};
}

// What one cycle reads of the record.
struct CycleView {
  std::uint64_t generation = 0;
  bool held = false;
  bool adopted = false;
  std::optional<std::uint16_t> port;
};

// None when the lock is poisoned: the watchdog then ends without a word.
std::optional<CycleView> read_cycle_view(process::BackendProcess& backend) {
  auto guard = backend.lock();
  if (guard.poisoned()) return std::nullopt;
  const process::BackendState& st = *guard;
  CycleView view;
  view.generation = st.generation;
  view.held = st.handle.has_value();
  // Testing held first keeps the handle from being read when there is none, so adopted implies
  // held.
  view.adopted = view.held && st.handle->adopted() != nullptr;
  view.port = st.reported_port;
  return view;
}

// Clears `watchdog_generation` when it still names this watchdog's
// generation, on every way out of the task, so that a later preflight can
// start a new watchdog for the same adopted backend.
class ExitBookkeeping {
 public:
  ExitBookkeeping(process::BackendProcess& backend, std::uint64_t generation)
      : backend_(backend), generation_(generation) {}
  ~ExitBookkeeping() {
    auto guard = backend_.lock();  // a poisoned lock is taken over
    process::BackendState& st = *guard;
    // Both comparisons are needed: once the record has moved to another generation, or the mark
    // names another watchdog, the mark is not this task's to clear.
    if (st.generation == generation_ && st.watchdog_generation == std::optional<std::uint64_t>(generation_))
      st.watchdog_generation.reset();
  }
  ExitBookkeeping(const ExitBookkeeping&) = delete;
  ExitBookkeeping& operator=(const ExitBookkeeping&) = delete;

 private:
  process::BackendProcess& backend_;
  std::uint64_t generation_;
};

void announce_crash(framework::AppHandle& app) {
  // The voice stays in scope until emit has returned. When it is not granted, the crash goes
  // unannounced, but the caller's verdict and cleanup have already been carried out.
  gate::Voice voice;
  if (!voice) return;
  try {
    app.emit("server-crashed", nullptr);
  } catch (...) {
    // A failed emission changes nothing about the verdict.
  }
}

}  // namespace

// A verified owner counts as healthy whatever the plain probe said, and a named mismatch drops
// every flag. Anything else passes plain.healthy on as timed_out: a plain answer of healthy and
// generating with unconfirmed ownership becomes healthy false, generating true, timed_out true,
// which the last-chance test in health_watchdog accepts as a reason to spare the backend.
WatchdogHealth combine_adopted_health(const HealthProbe& plain, const dbo::OwnedBackendProbe& owned) {
  if (owned.is<dbo::VerifiedOwnedBackend>()) return WatchdogHealth{true, plain.warming_up, plain.generating, false};
  if (const auto* n = owned.get_if<dbo::OwnedBackendProbe::NotAdoptable>(); n && n->reason == kOwnerMismatch)
    return WatchdogHealth{};
  // Our backend may simply be too busy to prove itself: treat it like a
  // probe that timed out, so a generating backend keeps its allowance.
  return WatchdogHealth{false, false, plain.generating, plain.healthy};
}

WatchdogHealth check_watchdog_health(std::chrono::milliseconds time_limit, process::BackendProcess& backend,
                                     std::uint64_t generation, std::uint16_t port, bool adopted,
                                     const WatchdogSettings& settings) {
  const auto& cancel = gate::token();
  if (!adopted) return from_plain(probe_health(time_limit, port, cancel));

  auto snapshot = process::owned_backend_snapshot(backend);
  if (!snapshot.ok() || !*snapshot) return {};
  const process::OwnedBackendSnapshot& snap = **snapshot;
  // The record may have changed since the cycle read it. A differing generation or port, or a
  // missing owner, gives a plain failure, and the checks also guarantee that snap.owner holds a
  // value when it is dereferenced below.
  if (!snap.adopted || snap.generation != generation || snap.reported_port != std::optional<std::uint16_t>(port) ||
      !snap.owner)
    return {};

  const auto plain = probe_health(time_limit, port, cancel);
  // Without an HTTP answer the ownership check is skipped, and a time-out keeps its timed_out
  // flag.
  if (!plain.answered()) return from_plain(plain);
  const auto owned = dbo::probe_owned_backend_state_on_ports_blocking(*snap.owner, {port}, time_limit,
                                                                       /*verify_credentials=*/false, cancel,
                                                                       settings.owned_probe);
  return combine_adopted_health(plain.probe(), owned);
}

void health_watchdog(framework::AppHandle& app, process::BackendProcessHandle backend,
                     std::shared_ptr<process::ShutdownFlag> shutdown_flag, diagnostics::SnapshotHandle diagnostics,
                     std::uint64_t generation, bool grace_already_over, const WatchdogSettings& settings) {
  // Declared before the loop so that its destructor runs on every return below. It takes the
  // record's lock itself, so no guard on that record may still be held by this thread when the
  // function returns.
  ExitBookkeeping bookkeeping(*backend, generation);
  const auto start = Clock::now();
  std::uint32_t failure_count = 0;
  bool grace_over = grace_already_over;
  bool last_seen_generating = false;

  for (;;) {
    std::this_thread::sleep_for(settings.interval);
    // The shell is quitting: nothing may touch the application any more.
    if (gate::closed()) return;

    if (shutdown_flag->is_set()) {
      log::info(kCommandsLogTarget, "Health watchdog: shutdown flag set, exiting");
      return;
    }
    const auto view = read_cycle_view(*backend);
    if (!view) return;
    if (view->generation != generation) {
      log::info(kCommandsLogTarget, "Health watchdog: backend generation changed, exiting");
      return;
    }
    if (!view->held) {
      log::info(kCommandsLogTarget, "Health watchdog: backend stopped, exiting");
      return;
    }
    const bool adopted = view->adopted;
    // A clock that went backwards reads as "not yet".
    const auto elapsed = Clock::now() - start;
    // Either a warm healthy answer or elapsed time ends the grace. With the defaults and no port
    // ever reported, cycles come about every 15 s, so the 20th, at about 300 s, is the first to
    // count a failure, and the third failure falls at about 330 s.
    const bool grace_now = grace_over || elapsed >= settings.start_grace;

    if (!view->port) {
      // An adopted backend without a port is given up at once, with neither grace nor count. No
      // port can be named to the clearing call, hence nullopt.
      if (adopted) {
        diagnostics::record_backend_watchdog(*diagnostics, generation, std::string(kVerdictAdoptedPortMissing));
        log::error(kCommandsLogTarget, "Health watchdog: adopted backend lost its port, declaring dead");
        process::clear_adopted_backend_if_current(*backend, generation, std::nullopt, "watchdog adopted port missing");
        announce_crash(app);
        return;
      }
      if (!grace_now) {
        log::info(kCommandsLogTarget, "Health watchdog: backend has not reported a validated port yet");
        continue;
      }
      // Missing ports and failed probes share this counter, so two missing-port failures followed
      // by one refused probe reach a threshold of 3.
      ++failure_count;
      log::warn(kCommandsLogTarget, "Health watchdog: missing validated port failure {}/{}", failure_count,
                settings.failure_threshold);
      if (failure_count < settings.failure_threshold) continue;
      diagnostics::record_backend_watchdog(*diagnostics, generation, std::string(kVerdictMissingValidatedPort));
      log::error(kCommandsLogTarget,
                 "Health watchdog: backend never reported a validated port, killing and declaring dead");
      // The verdict stands whatever the stop gives.
      (void)process::stop_backend_record(*backend, *shutdown_flag, diagnostics.get(), process::AnnounceStop::Yes);
      announce_crash(app);
      return;
    }

    const std::uint16_t port = *view->port;
    const WatchdogHealth health = check_watchdog_health(settings.probe_limit, *backend, generation, port, adopted, settings);

    if (health.healthy) {
      if (health.warming_up)
        log::info(kCommandsLogTarget,
                  "Health watchdog: backend on port {} is alive but still warming up, holding the startup grace period",
                  port);
      // A fully warm answer ends the grace early, so the very next failure counts. A warming
      // answer reopens it, even when the caller passed grace_already_over, but only until
      // start_grace has elapsed.
      grace_over = !health.warming_up;
      // Failed probes leave this value alone, so a run of time-outs keeps the allowance earned by
      // the last healthy answer.
      last_seen_generating = health.generating;
      failure_count = 0;
      continue;
    }
    if (!grace_now) {
      log::info(kCommandsLogTarget, "Health watchdog: startup health check failed on port {} before grace period elapsed",
                port);
      continue;
    }

    // The threshold is chosen anew in each cycle while the count carries on. Five time-outs of a
    // generating backend read 5/12; a refused connection next reads 6/3 and leads to the verdict
    // in that same cycle, without a last-chance probe.
    const bool extended = health.timed_out && last_seen_generating;
    const std::uint32_t threshold = extended ? settings.generating_threshold : settings.failure_threshold;
    ++failure_count;
    log::warn(kCommandsLogTarget, "Health watchdog: failure {}/{} on port {}{}", failure_count, threshold, port,
              extended ? kGeneratingSuffix : std::string_view());

    if (health.timed_out && failure_count >= threshold) {
      const WatchdogHealth last =
          check_watchdog_health(settings.last_chance_limit, *backend, generation, port, adopted, settings);
      // The timed_out alternative applies to adopted backends whose ownership stayed unconfirmed:
      // from_plain never sets generating together with timed_out.
      if (last.generating && (last.healthy || last.timed_out)) {
        log::warn(kCommandsLogTarget,
                  "Health watchdog: backend on port {} answered the last-chance probe and is still generating, not "
                  "declaring it dead",
                  port);
        // Only a healthy answer says anything reliable about warm-up, so a timed-out one leaves
        // the grace as it was.
        if (last.healthy) grace_over = !last.warming_up;
        last_seen_generating = true;
        failure_count = 0;
        continue;
      }
    }

    // The backend may have been stopped or replaced while the probe ran.
    const auto after = read_cycle_view(*backend);
    if (!after) return;
    // This runs before the threshold test, so the watchdog also ends here after a failure that
    // would not have been decisive.
    if (!after->held || after->generation != generation || shutdown_flag->is_set()) {
      log::info(kCommandsLogTarget,
                "Health watchdog: backend changed while the health probe was in flight, exiting without declaring it "
                "dead");
      return;
    }
    if (failure_count < threshold) continue;

    diagnostics::record_backend_watchdog(*diagnostics, generation, std::string(kVerdictUnresponsive));
    if (adopted) {
      log::error(kCommandsLogTarget, "Health watchdog: adopted backend unresponsive, clearing state and declaring dead");
      // Generation and port are both passed along to name the record that was probed. The adopted
      // process itself is not stopped on this path.
      process::clear_adopted_backend_if_current(*backend, generation, port, "watchdog health check failures");
    } else {
      log::error(kCommandsLogTarget, "Health watchdog: backend unresponsive, killing and declaring dead");
      (void)process::stop_backend_record(*backend, *shutdown_flag, diagnostics.get(), process::AnnounceStop::Yes);
    }
    announce_crash(app);
    return;
  }
}

void spawn_health_watchdog(framework::AppHandle& app, process::BackendProcessHandle backend,
                           std::shared_ptr<process::ShutdownFlag> shutdown_flag,
                           diagnostics::SnapshotHandle diagnostics, std::uint64_t generation,
                           bool grace_already_over, const WatchdogSettings& settings) {
  // The settings are copied into the task because the reference may be bound to the temporary
  // default argument, which is gone once this call returns. Only app is held by reference.
  framework::Runtime::instance().spawn([&app, backend = std::move(backend), shutdown_flag = std::move(shutdown_flag),
                                        diagnostics = std::move(diagnostics), generation, grace_already_over,
                                        settings] {
    health_watchdog(app, backend, shutdown_flag, diagnostics, generation, grace_already_over, settings);
  });
}

}  // namespace zelvo::lifecycle
