/*
 * Brings what the shell knows about backends together into one preflight result and corrects the
 * shell's backend record along the way. desktop_preflight takes a snapshot of the held backend,
 * gathers the install probe, the port probe and the ownership record side by side, and then takes
 * a second snapshot that picks one of three deciders. The deciders probe without holding the
 * backend lock, so their later changes to the shared record go by the snapshot's generation. They
 * return a Decision, and the summary, the diagnostics session and the watchdog follow from it,
 * after the mutation rule has been applied.
 */
#include "preflight/run.hpp"

#include <fmt/format.h>

#include <future>
#include <utility>
#include <variant>

#include "desktop_backend_owner/root_id.hpp"
#include "diagnostics/ids.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "preflight/decision.hpp"
#include "preflight/install_probe.hpp"
#include "process/backend_stop.hpp"
#include "util/clock.hpp"

namespace zelvo::preflight {

namespace {

namespace dbo = desktop_backend_owner;
using Clock = std::chrono::steady_clock;
using OwnedRecord = Result<dbo::VerifiedOwnedBackendMetadata>;

// The completion line of a run goes to the first target and the clearing of an exited child to the
// second; a failed ownership record is logged under kPreflightLogTarget instead.
constexpr std::string_view kCommandsLogTarget = "zelvo_desktop::commands";
constexpr std::string_view kProcessLogTarget = "zelvo_desktop::process";

// Copies the path out of the probe, so the result does not depend on the probe's lifetime. Missing
// and Unavailable probes give nullopt.
std::optional<std::filesystem::path> probed_bin_of(const ManagedProbe& managed) {
  if (const auto* bin = managed.bin()) return *bin;
  return std::nullopt;
}

// Calling an empty std::function throws, so the hook is tested first; without a hook the answer is
// false.
bool mutation_in_progress(const PreflightHooks& hooks) { return hooks.mutation_in_progress && hooks.mutation_in_progress(); }

// The ownership record an earlier run may have left. While the shell holds
// a backend only the file is examined (the shell already supervises one);
// otherwise the recorded backend is also probed live.
OwnedRecord examine_owned_record(bool live_probe, const PreflightRunSettings& settings) {
  // Without a metadata path the outcome is a decided NoRecord and not an error, so decide_unheld
  // goes on to the ordinary choice without a warning.
  const auto path = dbo::metadata_path();
  if (!path) return dbo::VerifiedOwnedBackendMetadata::decided({dbo::OwnedBackendProbe::NoRecord{}});
  const auto expected = dbo::read_expected_quarno_root_id();
  auto verified = dbo::verified_owned_backend_metadata_at_path_with_expected(*path, expected);
  // Errors pass through untouched. Without a live probe the record is returned unfinished, and
  // decide_unheld finishes it if the backend turns out to be gone by then.
  if (!verified.ok() || !live_probe) return verified;
  auto outcome = std::move(verified).value().finish_blocking(loopback_http::CancellationToken(), settings.owned_probe);
  return dbo::VerifiedOwnedBackendMetadata::decided(std::move(outcome));
}

// An empty not_ready_reason becomes an empty stale_reason, which means that the backend meets the
// desktop's requirements.
VerifiedOwnedBackendView view_of(const dbo::VerifiedOwnedBackend& verified) {
  return VerifiedOwnedBackendView{verified.port, verified.readiness.not_ready_reason};
}

// A reported port is the sole candidate: 8888 gives {8888}. The default ports are tried only while
// the port is still unknown.
std::vector<std::uint16_t> owned_probe_ports(std::optional<std::uint16_t> reported, const PreflightRunSettings& settings) {
  if (reported) return {*reported};
  return dbo::default_backend_ports(settings.owned_probe);
}

// What the decision asks for besides the result.
struct Decision {
  // An unset generation means that the matching follow-up is skipped. decide_owned can set only
  // the watchdog generation, decide_unheld can set both, and decide_ownerless sets neither.
  DesktopPreflightResult result;
  std::optional<std::uint64_t> watchdog_generation;
  std::optional<std::uint64_t> new_session_generation;
};

// A: the shell holds a backend with an ownership record (spawned or adopted).
Decision decide_owned(process::BackendProcess& backend, const process::OwnedBackendSnapshot& snap, ManagedProbe managed,
                      BackendProbe ports, const PreflightRunSettings& settings) {
  // Dereferencing the owner relies on the caller having checked it. Credentials are verified only
  // for an adopted backend, not for one this shell spawned.
  const auto outcome = dbo::probe_owned_backend_state_on_ports_blocking(
      *snap.owner, owned_probe_ports(snap.reported_port, settings), settings.owned_probe.default_timeout,
      /*verify_credentials=*/snap.adopted, loopback_http::CancellationToken(), settings.owned_probe);

  Decision d;
  if (const auto* verified = outcome.get_if<dbo::VerifiedOwnedBackend>()) {
    // The port found by probing is recorded only if none was reported. The snapshot's generation
    // goes along because the held backend may have changed while the probe ran.
    if (!snap.reported_port) process::record_owned_backend_port_if_current(backend, snap.generation, verified->port);
    d.result = choose_owned_preflight(managed, view_of(*verified));
    // A spawned backend never gets a watchdog from here, and neither does an adopted one that is
    // found but not ready.
    if (snap.adopted && d.result.disposition == DesktopPreflightDisposition::OwnedReady)
      d.watchdog_generation = snap.generation;
    return d;
  }
  // An unmanageable backend stays in the shell's record; only the answer changes.
  if (const auto* unmanageable = outcome.get_if<dbo::OwnedBackendProbe::Unmanageable>()) {
    d.result = choose_unmanageable_owned_preflight(managed, unmanageable->port, unmanageable->reason);
    return d;
  }
  // The probe neither verified the backend nor found it unmanageable. An adopted one is dropped,
  // and the choice is then made from the install and port probes, as if the shell held nothing.
  if (snap.adopted) {
    process::clear_adopted_backend_if_current(backend, snap.generation, snap.reported_port, kOwnerProbeNoLongerVerifies);
    d.result = choose_preflight(std::move(managed), std::move(ports));
    return d;
  }
  // For a spawned backend a failed probe is not proof of its end, since it may still be starting.
  // Only an exited child is cleared and leads to the ordinary choice; otherwise the transitional
  // answer is given.
  if (clear_spawned_backend_if_exited(backend, snap.generation)) {
    d.result = choose_preflight(std::move(managed), std::move(ports));
  } else {
    d.result = choose_owned_transitional_preflight(managed, snap.reported_port);
  }
  return d;
}

// B: the shell holds a spawned backend without ownership record.
Decision decide_ownerless(const process::OwnedBackendSnapshot& snap, const ManagedProbe& managed,
                          const PreflightRunSettings& settings) {
  Decision d;
  // Without a reported port there is nothing to connect to, so the answer is transitional and no
  // request is made.
  if (!snap.reported_port) {
    d.result = choose_owned_transitional_preflight(managed, std::nullopt);
    return d;
  }
  const auto probe = probe_ownerless_spawned_backend(*snap.reported_port, settings.ownerless_probe_limit);
  d.result = choose_ownerless_preflight(managed, *snap.reported_port, probe);
  return d;
}

// C: the shell holds no backend; the record of an earlier run may name one to adopt.
Result<Decision> decide_unheld(process::BackendProcess& backend, OwnedRecord record, ManagedProbe managed,
                               BackendProbe ports, const PreflightRunSettings& settings) {
  Decision d;
  // A record that cannot be examined does not fail the run: it costs the chance of adoption, and
  // the install and port probes decide.
  if (!record.ok()) {
    log::warn(kPreflightLogTarget, "Desktop-owned backend probe failed; continuing without adoption: {}", record.error());
    d.result = choose_preflight(std::move(managed), std::move(ports));
    return d;
  }
  // A record examined without its live probe (the backend held then has
  // gone since) gets that probe now; a decided outcome passes unchanged.
  const auto outcome = std::move(record).value().finish_blocking(loopback_http::CancellationToken(), settings.owned_probe);

  if (const auto* verified = outcome.get_if<dbo::VerifiedOwnedBackend>()) {
    // The answer is chosen before the adoption, but a failed adoption discards it and fails the
    // whole run. A verified backend is adopted even when it is stale; only the watchdog and the
    // session depend on OwnedReady.
    d.result = choose_owned_preflight(managed, view_of(*verified));
    auto adopted = process::adopt_verified_backend(backend, *verified);
    if (!adopted.ok()) return Error(adopted.error());
    if (d.result.disposition == DesktopPreflightDisposition::OwnedReady) {
      d.watchdog_generation = adopted->generation;
      // A backend that was already adopted, for instance by an overlapping run, keeps its session
      // and is only offered for watching.
      if (adopted->newly_adopted) d.new_session_generation = adopted->generation;
    }
    return d;
  }
  // Unlike a verified backend, an unmanageable one is reported but not adopted.
  if (const auto* unmanageable = outcome.get_if<dbo::OwnedBackendProbe::Unmanageable>()) {
    d.result = choose_unmanageable_owned_preflight(managed, unmanageable->port, unmanageable->reason);
    return d;
  }
  // Reached when there is no record, and for every other outcome that names no verified or
  // unmanageable backend.
  d.result = choose_preflight(std::move(managed), std::move(ports));
  return d;
}

// The summary is filled in before the lock is taken, so the lock covers only the final move.
void write_summary(diagnostics::DiagnosticsSnapshot& diagnostics, const DesktopPreflightResult& result) {
  diagnostics::PreflightSummary summary;
  summary.disposition = std::string(json_name(result.disposition));
  summary.reason = result.reason;
  summary.managed_bin = result.managed_bin;
  summary.recorded_at_ms = util::unix_ms();
  summary.port = result.port;
  summary.can_auto_repair = result.can_auto_repair;
  auto guard = diagnostics.lock();  // a poisoned lock is used all the same
  guard->preflight = std::move(summary);
}

std::string debug_port(std::optional<std::uint16_t> port) {
  return port ? fmt::format("Some({})", *port) : std::string("None");
}

// Marks the adopted backend's generation as watched and starts its
// watchdog, unless the generation moved on or already has one.
void start_watchdog_if_unwatched(process::BackendProcess& backend, process::ShutdownFlag& shutdown_flag,
                                 const PreflightHooks& hooks, std::uint64_t generation) {
  {
    // The check and the mark share one lock. When two overlapping runs bring the same generation,
    // the second finds the mark set and returns before it reaches the hook.
    auto guard = backend.lock();
    process::BackendState& st = *guard;
    if (st.generation != generation || !st.handle || !st.handle->adopted() ||
        st.watchdog_generation == std::optional<std::uint64_t>(generation))
      return;
    st.watchdog_generation = generation;
  }
  // The flag is cleared before the hook runs, so that the new watchdog does not start with a value
  // left from earlier. Both steps come after the guard's scope, so the hook may take the backend
  // lock itself.
  shutdown_flag.swap(false);
  if (hooks.start_watchdog) hooks.start_watchdog(generation);
}

}  // namespace

// Runs the checks in a fixed order and stops at the first one that fails, so the reason names only
// that one.
OwnerlessProbe probe_ownerless_spawned_backend(std::uint16_t port, std::chrono::milliseconds limit) {
  auto client = loopback_http::client(limit);
  // If there is no client or no health answer, the default value is returned, which is
  // NothingFound; choose_ownerless_preflight turns it into the transitional answer.
  if (!client.ok()) return {};
  const auto answer = backend_health_with_listener(**client, port);
  if (!answer) return {};
  // Whose listener answered is settled before the answer's content is judged. The reason is filled
  // in here as well, because choose_ownerless_preflight passes it on for OtherUser.
  if (!answer->from_own_listener) return {OwnerlessProbe::Kind::OtherUser, std::string(kBackendPortOtherUser)};
  const BackendHealth* health = &answer->health;
  if (auto reason = backend_capability_stale_reason(*health)) return {OwnerlessProbe::Kind::Unusable, std::move(*reason)};
  if (auto reason = backend_native_lease_stale_reason(health->native_path_leases_supported))
    return {OwnerlessProbe::Kind::Unusable, std::move(*reason)};
  // This check asks the port again, and the listener may have changed since the health answer. The
  // other-user code is therefore told apart from reasons that make the backend merely unusable.
  if (auto reason = desktop_login_route_stale_reason(**client, port)) {
    if (*reason == kBackendPortOtherUser) return {OwnerlessProbe::Kind::OtherUser, std::move(*reason)};
    return {OwnerlessProbe::Kind::Unusable, std::move(*reason)};
  }
  return {OwnerlessProbe::Kind::Attached, {}};
}

DesktopPreflightResult choose_ownerless_preflight(const ManagedProbe& managed, std::uint16_t port,
                                                  const OwnerlessProbe& probe) {
  switch (probe.kind) {
    case OwnerlessProbe::Kind::Attached:
      return DesktopPreflightResult{DesktopPreflightDisposition::OwnedReady, std::nullopt, port, false,
                                    probed_bin_of(managed)};
    case OwnerlessProbe::Kind::Unusable:
      // Repair is offered only if the managed install is not held: with a probe reason of
      // "managed_environment_busy", can_auto_repair is false.
      return DesktopPreflightResult{DesktopPreflightDisposition::OwnedStale, stale_reason(managed, probe.reason), port,
                                    !managed.is_held(), probed_bin_of(managed)};
    case OwnerlessProbe::Kind::OtherUser:
      return DesktopPreflightResult{DesktopPreflightDisposition::ExternalConflict, probe.reason, port, false,
                                    probed_bin_of(managed)};
    case OwnerlessProbe::Kind::NothingFound:
      break;
  }
  // NothingFound ends here with the port still passed on, unlike the case in decide_ownerless
  // where none was reported.
  return choose_owned_transitional_preflight(managed, port);
}

DesktopPreflightResult apply_mutation_rule(DesktopPreflightResult result) {
  using D = DesktopPreflightDisposition;
  switch (result.disposition) {
    // All three become ManagedStale, so even NotInstalled is answered as a stale install while a
    // change runs. The port and managed_bin stay as they were.
    case D::NotInstalled:
    case D::ManagedReady:
    case D::ManagedStale:
      result.disposition = D::ManagedStale;
      break;
    case D::OwnedStale:
      break;
    // Returning here skips the lines below, so these answers keep their own reason and repair
    // flag.
    case D::OwnedReady:
    case D::AttachedReady:
    case D::ExternalConflict:
      return result;
  }
  result.reason = std::string(kManagedEnvironmentUpdating);
  result.can_auto_repair = false;
  return result;
}

// Works in two stages: the record is cleared under the lock, then the process group is dealt with
// after the lock is released.
bool clear_spawned_backend_if_exited(process::BackendProcess& backend, std::uint64_t generation) {
  std::shared_ptr<spawn::Child> child;
  {
    auto guard = backend.lock();  // a poisoned lock is taken over
    process::BackendState& st = *guard;
    if (st.generation != generation || !st.handle || !st.handle->spawned()) return false;
    // Takes shared ownership of the child, because the handle is given away below while the child
    // is still needed after the lock.
    child = st.handle->spawned()->child;
    // Only looks: the leader stays unreaped so that its group can still be reached.
    const auto status = child->try_wait(spawn::Reap::No);
    // An unreadable status counts as still running, so the record is kept.
    if (!status.ok()) {
      log::warn(kProcessLogTarget, "Could not read the spawned backend's exit status: {}", status.error());
      return false;
    }
    if (!*status) return false;
    log::warn(kProcessLogTarget, "Clearing spawned backend state after {}; the child had exited: {}",
              kOwnerProbeNoLongerVerifies, (*status)->text());
    // Moving from an optional's value leaves the optional engaged, so the reset is needed to make
    // the record read as empty. The generation itself is not changed.
    process::OwnedBackendHandle handle = std::move(*st.handle);
    st.handle.reset();
    st.reported_port.reset();
    st.backend_log.reset();
    st.watchdog_generation.reset();
    // Under the lock, so that a launch cannot write its new record first.
    process::OwnedBackendHandle::remove_owner_metadata(std::move(handle));
  }
  // What the leader left running in its group would be left behind for
  // good once the leader is reaped: it is stopped first.
  const pid_t pid = child->pid();
  // The unreaped child keeps its pid from being reused, so the number still means this process and
  // its group. A stop that takes its time does not hold up others waiting for the backend lock.
  if (process::process_group_has_other_running_members(pid))
    process::stop_spawned_backend(child, std::nullopt, static_cast<std::uint32_t>(pid), backend.timings().group_stop);
  else
    (void)child->try_wait(spawn::Reap::Yes);
  return true;
}

Result<DesktopPreflightResult> desktop_preflight(process::BackendProcess& backend, process::ShutdownFlag& shutdown_flag,
                                                 diagnostics::DiagnosticsSnapshot& diagnostics,
                                                 const PreflightHooks& hooks, const PreflightRunSettings& settings) {
  const auto started = Clock::now();
  // Asked here and again after the decision: a change that ended while the probes ran may still
  // have altered what they saw.
  const bool mutation_at_start = mutation_in_progress(hooks);

  // A failed first look counts as holding nothing, so the record gets its live probe. Only the
  // second look can fail the run.
  bool holds_backend = false;
  if (auto first = process::owned_backend_snapshot(backend); first.ok()) holds_backend = first->has_value();

  // The three probes at once; all three are awaited.
  auto& runtime = framework::Runtime::instance();
  // Each task captures its own copy of the settings and does not refer to the caller's object.
  auto managed_task = runtime.spawn_with_result([settings] { return managed::probe_managed_install(settings.managed_probe); });
  auto ports_task = runtime.spawn_with_result([settings] { return probe_existing_backends({}, settings.port_probe); });
  // Runs on the calling thread while the two tasks work, so the waiting time is roughly that of
  // the slowest probe and not the sum.
  OwnedRecord record = examine_owned_record(!holds_backend, settings);
  ManagedProbe managed = managed_task.get();
  BackendProbe ports = ports_task.get();

  // The probes take time, so the state after them decides. If a backend appeared meanwhile, the
  // examined record goes unused; if one disappeared, decide_unheld completes the record's live
  // probe.
  auto second = process::owned_backend_snapshot(backend);
  if (!second.ok()) return Error(second.error());

  Decision decision;
  if (const auto& snap = *second; snap && snap->owner) {
    decision = decide_owned(backend, *snap, std::move(managed), std::move(ports), settings);
  } else if (snap) {
    decision = decide_ownerless(*snap, managed, settings);
  } else {
    auto decided = decide_unheld(backend, std::move(record), std::move(managed), std::move(ports), settings);
    if (!decided.ok()) return Error(decided.error());
    decision = std::move(decided).value();
  }

  DesktopPreflightResult result = std::move(decision.result);
  if (mutation_at_start || mutation_in_progress(hooks)) result = apply_mutation_rule(std::move(result));

  // Written after the mutation rule, so the support report shows the same answer that the caller
  // receives.
  write_summary(diagnostics, result);
  if (result.disposition == DesktopPreflightDisposition::AttachedReady && result.port)
    diagnostics::record_attached_external_backend(diagnostics, *result.port);

  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::info(kCommandsLogTarget, "desktop_preflight completed disposition={} port={} in {}ms",
            debug_name(result.disposition), debug_port(result.port), elapsed);

  // A new session generation comes only with OwnedReady, which the mutation rule leaves alone, so
  // a running install does not suppress the session. The port test guards the dereference below.
  if (decision.new_session_generation && result.port) {
    std::string session_id = diagnostics::new_id(kAdoptedSessionPrefix);
    const std::uint64_t now = util::unix_ms();
    auto guard = diagnostics.lock();  // a poisoned lock is used all the same
    diagnostics::begin_adopted_backend_session(*guard, std::move(session_id), *decision.new_session_generation,
                                               *result.port, now);
  }
  if (decision.watchdog_generation)
    start_watchdog_if_unwatched(backend, shutdown_flag, hooks, *decision.watchdog_generation);
  return result;
}

}  // namespace zelvo::preflight
