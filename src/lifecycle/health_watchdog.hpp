#pragma once
// The health watchdog: one task per watched backend generation that notices
// a backend which hung, stopped answering, or never reported a validated
// port, and then declares it dead. A backend this run spawned is stopped
// through its process group, an adopted one is forgotten; the verdict goes
// into diagnostics and the web interface hears "server-crashed".
//
// It tolerates slow answers while the backend is busy: a backend last seen
// generating whose probes time out gets 12 failures instead of 3, and any
// backend whose failing probe timed out gets one last-chance probe with a
// longer limit before it is declared dead.
//
// The task holds the backend record's lock only for short reads, never
// across a pause or a probe. A watchdog acts on its own generation only and
// exits at its next cycle once the generation changed, the backend was
// stopped or the shutdown flag was raised.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string_view>

#include "desktop_backend_owner/owned_probe.hpp"
#include "lifecycle/health_probe.hpp"
#include "diagnostics/state.hpp"
#include "framework/app_handle.hpp"
#include "process/backend_process.hpp"

namespace zelvo::lifecycle {

// Verdicts recorded in the backend session of diagnostics.
inline constexpr std::string_view kVerdictAdoptedPortMissing = "adopted_port_missing";
inline constexpr std::string_view kVerdictMissingValidatedPort = "missing_validated_port";
inline constexpr std::string_view kVerdictUnresponsive = "unresponsive_health_check";

// Every time limit and count of the watchdog; the defaults are the product's.
struct WatchdogSettings {
  // Pause before every cycle, the first one included.
  std::chrono::milliseconds interval{std::chrono::seconds(15)};
  // Measured from the task's start; over once this much has passed.
  std::chrono::milliseconds start_grace{std::chrono::seconds(300)};
  std::chrono::milliseconds probe_limit{std::chrono::seconds(10)};
  std::chrono::milliseconds last_chance_limit{std::chrono::seconds(30)};
  std::uint32_t failure_threshold = 3;
  // While the backend was last seen generating and the probe timed out.
  std::uint32_t generating_threshold = 12;
  // The ownership check of an adopted backend (only the watched port is asked).
  desktop_backend_owner::OwnedProbeSettings owned_probe{};
};

// One watchdog probe: the lifecycle health probe, extended by whether it
// failed on its time limit.
struct WatchdogHealth {
  bool healthy = false;
  bool warming_up = false;
  bool generating = false;
  bool timed_out = false;
  bool operator==(const WatchdogHealth&) const = default;
};

// A spawned backend: the plain health probe. An adopted one must also still
// prove, without signing in, that it is the backend of the held ownership
// record; a healthy answer whose ownership cannot be confirmed counts as a
// probe that timed out, one that names another owner as a plain failure.
// Blocks for up to twice `time_limit` plus the ownership check.
WatchdogHealth check_watchdog_health(std::chrono::milliseconds time_limit, process::BackendProcess& backend,
                                     std::uint64_t generation, std::uint16_t port, bool adopted,
                                     const WatchdogSettings& settings = {});

// The combination rule for an adopted backend: the plain probe's answer and
// the ownership check's outcome.
WatchdogHealth combine_adopted_health(const HealthProbe& plain, const desktop_backend_owner::OwnedBackendProbe& owned);

// The watchdog loop for `generation`; returns when it exits. Blocks the
// calling thread for the watchdog's whole life: run it as a runtime task
// (see spawn_health_watchdog). `app` must outlive the task, as the
// application does until supervision is silenced.
void health_watchdog(framework::AppHandle& app, process::BackendProcessHandle backend,
                     std::shared_ptr<process::ShutdownFlag> shutdown_flag, diagnostics::SnapshotHandle diagnostics,
                     std::uint64_t generation, bool grace_already_over, const WatchdogSettings& settings = {});

// Runs health_watchdog as a task of the shared runtime.
void spawn_health_watchdog(framework::AppHandle& app, process::BackendProcessHandle backend,
                           std::shared_ptr<process::ShutdownFlag> shutdown_flag,
                           diagnostics::SnapshotHandle diagnostics, std::uint64_t generation,
                           bool grace_already_over, const WatchdogSettings& settings = {});

}  // namespace zelvo::lifecycle
