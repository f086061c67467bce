#pragma once
// Stopping the held backend.
//
//   * A backend this shell spawned is stopped through its process group:
//     SIGTERM to the group, a bounded wait, then SIGKILL to the group.
//   * A backend adopted from an earlier shell process is never signalled by
//     process id (the id may name another process by now). It is asked to
//     shut down over HTTP on its exact port, only after its liveness answer
//     proved that it is the backend of the held ownership record and the
//     listener on that port belongs to this user, and it counts as stopped
//     only once that port stops accepting connections.
//
// Both block for up to several seconds: call them on a thread that may block.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "desktop_backend_owner/metadata.hpp"
#include "diagnostics/state.hpp"
#include "process/backend_process.hpp"
#include "spawn/child.hpp"
#include "util/result.hpp"

namespace zelvo::process {

inline constexpr const char* kAdoptedOwnershipUnverified =
    "Refusing to stop adopted backend because ownership could not be verified";
inline constexpr const char* kAdoptedDidNotStop =
    "Adopted backend did not stop via exact-port HTTP shutdown; refusing PID fallback without verified port-to-PID "
    "binding";

// Whether the caller announces the stop: the shutdown flag is raised before
// the stop (and put back when it fails), or only after a successful stop.
enum class AnnounceStop { No, Yes };

// Stops whatever backend the record holds. Marks the diagnostics session (when
// given) as intentionally stopped, sets the record's `stop_requested`, and
// leaves the shutdown flag raised after any successful stop. Fails only for
// an adopted backend that could not be stopped; the error is one of the two
// texts above.
Status stop_backend_record(BackendProcess& record, ShutdownFlag& shutdown, diagnostics::DiagnosticsSnapshot* diagnostics,
                          AnnounceStop announce);

// Stops a process group this shell spawned; never fails. With an owner
// record, the ownership file is removed once the group has ended (unless it
// names a newer backend by then). When the leader ends but other members of
// its group are still running, they get the same bounded wait and then
// SIGKILL, so nothing of the group is left behind.
void stop_spawned_backend(std::shared_ptr<spawn::Child> child, std::optional<desktop_backend_owner::BackendOwnerState> owner,
                          std::uint32_t pid, const GroupStopSettings& settings = {});

// The HTTP part of stopping an adopted backend: ownership proof, desktop
// sign-in, the shutdown request, and the wait for the port to close.
// Success once the port is closed; otherwise the error text to return
// (details are only logged).
Status exact_port_http_shutdown_blocking(std::string_view label, std::uint16_t port,
                                         const desktop_backend_owner::BackendOwnerState& owner,
                                         const AdoptedStopSettings& settings = {});

// Whether a process other than the leader `pgid`, and not a zombie, is
// still in process group `pgid`.
bool process_group_has_other_running_members(pid_t pgid);

// Whether 127.0.0.1:`port` accepts a TCP connection within `timeout`.
bool loopback_port_accepts(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace zelvo::process
