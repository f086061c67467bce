#pragma once
// The desktop preflight run: everything the shell knows about backends (the
// backend it holds, the ownership record an earlier run left, listeners on
// the candidate ports, the managed install) turned into one answer for the
// web interface. On the way it mends the shell's own bookkeeping: it adopts
// a backend an earlier run left behind, forgets an adopted backend that no
// longer proves to be ours or a spawned one whose process has exited,
// records a port it learns, asks for the health watchdog of an adopted
// backend, and leaves a summary for the support report.
//
// Blocking: the three probes run at once as runtime tasks and the run waits
// for all of them. Call it from a runtime task, never from the GTK thread.
// It takes no lock of its own, so runs may overlap; the generation checks
// make a repeated run harmless.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop_backend_owner/owned_probe.hpp"
#include "diagnostics/state.hpp"
#include "preflight/backend.hpp"
#include "preflight/cli_probe.hpp"
#include "preflight/types.hpp"
#include "process/backend_process.hpp"
#include "util/result.hpp"

namespace zelvo::preflight {

inline constexpr std::string_view kPreflightLogTarget = "zelvo_desktop::preflight";
// While an install, update or repair runs, the managed install is in flux.
inline constexpr std::string_view kManagedEnvironmentUpdating = "managed_environment_updating";
// Why an adopted or spawned backend that no longer verifies is forgotten.
inline constexpr std::string_view kOwnerProbeNoLongerVerifies = "state owner probe no longer verifies";
inline constexpr std::string_view kAdoptedSessionPrefix = "adopted-backend";

// The probes' settings; the defaults are the product's.
struct PreflightRunSettings {
  managed::ManagedProbeSettings managed_probe{};
  PortProbeSettings port_probe{};
  desktop_backend_owner::OwnedProbeSettings owned_probe{};
  // Each request of the probe of a spawned backend without ownership record.
  std::chrono::milliseconds ownerless_probe_limit{std::chrono::seconds(2)};
};

// What the run asks of the rest of the shell.
struct PreflightHooks {
  // Whether an install, update or repair runs now (asked in that order, a
  // later one only while the earlier ones are false). Empty: none can run.
  std::function<bool()> mutation_in_progress;
  // Starts the health watchdog of an adopted backend's generation with the
  // start grace already over. Called at most once per run, after the run
  // has marked the generation as watched.
  std::function<void(std::uint64_t generation)> start_watchdog;
};

// The run. Fails only when the backend record's lock is poisoned at the
// second look ("poisoned lock: another task failed inside") or when the
// adoption of a verified backend fails ("Backend is already running.");
// a failed run writes no summary.
Result<DesktopPreflightResult> desktop_preflight(process::BackendProcess& backend, process::ShutdownFlag& shutdown_flag,
                                                 diagnostics::DiagnosticsSnapshot& diagnostics,
                                                 const PreflightHooks& hooks,
                                                 const PreflightRunSettings& settings = {});

// ---- Steps of the run, exposed for tests ----

// What the probe of a spawned backend without ownership record found on its port.
struct OwnerlessProbe {
  // OtherUser: the port has passed to a listener of another local user.
  enum class Kind { NothingFound, Attached, Unusable, OtherUser };
  Kind kind = Kind::NothingFound;
  std::string reason;  // Unusable only
  bool operator==(const OwnerlessProbe&) const = default;
};

// The shell spawned this backend itself, so no root id or owner checks are
// made: its health answer, its capability and path-lease support, and its
// sign-in route, each over a connection to a listener of this user.
OwnerlessProbe probe_ownerless_spawned_backend(std::uint16_t port, std::chrono::milliseconds limit);

// owned_ready on an attached port, owned_stale for an unusable one,
// external_conflict "backend_port_other_user" for another user's listener,
// and "still starting" when nothing answered.
DesktopPreflightResult choose_ownerless_preflight(const ManagedProbe& managed, std::uint16_t port,
                                                  const OwnerlessProbe& probe);

// While an install, update or repair runs: managed and owned_stale answers
// become "managed_environment_updating" without auto repair; ready and
// conflict answers stay.
DesktopPreflightResult apply_mutation_rule(DesktopPreflightResult result);

// When the held backend of `generation` is a spawned child that has exited:
// takes it out of the record (its ownership record file deleted, the port,
// the session's phase log and the watchdog mark cleared), stops whatever it
// left running in its process group, reaps it and gives true.
// A running child, another generation or another kind of backend: false.
bool clear_spawned_backend_if_exited(process::BackendProcess& backend, std::uint64_t generation);

}  // namespace zelvo::preflight
