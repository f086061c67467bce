#pragma once
// Backends already listening on the candidate loopback ports: started from
// a terminal, left behind by an earlier run of the shell, owned by a second
// running shell, or belonging to another install. Every candidate port is
// asked for its health answer at once; each answering backend is sorted
// into attachable, unusable, conflicting or of an unconfirmed install, and
// one port is chosen out of all answers.
//
// The probes block the calling thread (the health requests themselves run
// as tasks on the shared runtime): call them from a runtime task. Nothing
// here fails: transport errors, time-outs, bad statuses and bodies that are
// not JSON all mean that a port gave no answer.
//
// A listener of another local user can take a free candidate port and
// repeat our install's root id, which our own backend tells every local
// user: such a port is never attached or ready. Who listens is read on the
// very connections that carry the health request and the sign-in route
// probe.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "loopback_http/cancellation.hpp"
#include "preflight/types.hpp"

namespace zelvo::loopback_http {
class Client;
}

namespace zelvo::preflight {

inline constexpr std::string_view kBackendProbeLogTarget = "zelvo_desktop::preflight::backend";

// The two service names a backend of the kind the shell runs reports.
inline constexpr std::string_view kZelvoServiceName = "Zelvo UI Backend";
inline constexpr std::string_view kLornithServiceName = "Lornith UI Backend";
bool is_accepted_service(std::string_view service);

// Reason codes of the port probe.
inline constexpr std::string_view kQuarnoRootIdMismatch = "quarno_root_id_mismatch";
inline constexpr std::string_view kAmbiguousRootExternalBackendActive = "ambiguous_root_external_backend_active";
inline constexpr std::string_view kDesktopOwnedBackendActive = "desktop_owned_backend_active";
inline constexpr std::string_view kDesktopProtocolIncompatible = "desktop_protocol_incompatible";
inline constexpr std::string_view kDesktopAuthUnsupported = "desktop_auth_unsupported";
inline constexpr std::string_view kDesktopManageabilityUnsupported = "desktop_manageability_unsupported";
inline constexpr std::string_view kDesktopBackendOwnershipUnsupported = "desktop_backend_ownership_unsupported";
inline constexpr std::string_view kNativePathLeasesUnsupported = "native_path_leases_unsupported";
inline constexpr std::string_view kDesktopLoginNotFound = "desktop_login_not_found";
inline constexpr std::string_view kDesktopLoginProbeFailed = "desktop_login_probe_failed";
// A listener of another local user answers as a backend of this install.
inline constexpr std::string_view kBackendPortOtherUser = "backend_port_other_user";

// The placeholder secret of the sign-in route probe: 32 characters that can
// never be a desktop secret, so a backend that has the route answers 401 and
// one that lacks it answers 404.
inline constexpr std::string_view kDesktopLoginProbeSecret = "zelvo-desktop-login-route-probe!";

// The `desktop_owner` of a health answer.
struct DesktopOwnerHealth {
  std::optional<std::string> kind;
  std::optional<std::string> token_sha256;
  bool operator==(const DesktopOwnerHealth&) const = default;
};

// What the shell keeps of one health answer. A key that is missing or holds
// another JSON type leaves its field absent. The answer is read as plain
// JSON: a top-level key given twice counts with its last value, except
// `desktop_owner`, which is then absent, as it is when a key inside it is
// given twice (which of the owners would the backend mean?).
struct BackendHealth {
  std::optional<std::string> quarno_root_id;
  std::optional<std::string> version;
  std::optional<std::string> desktop_auth_stale_reason;
  std::optional<DesktopOwnerHealth> desktop_owner;
  std::optional<std::uint16_t> desktop_protocol_version;
  std::optional<std::uint16_t> desktop_manageability_version;
  std::optional<bool> supports_desktop_auth;
  std::optional<bool> supports_desktop_backend_ownership;
  std::optional<bool> native_path_leases_supported;
  bool operator==(const BackendHealth&) const = default;
};

// A health answer's body as read: whether it counts (status "healthy",
// accepted service) and its fields. None for a body that is not one JSON
// value.
struct HealthAnswer {
  bool healthy = false;
  bool service_ok = false;
  BackendHealth health;
};
std::optional<HealthAnswer> read_health_answer(std::string_view body);

// 8888 to 8908, ascending: where a backend of the kind the shell runs listens.
std::vector<std::uint16_t> default_candidate_ports();

// Candidate ports (walked in the order given; the product's are ascending)
// and the time limit of every request.
struct PortProbeSettings {
  std::vector<std::uint16_t> ports = default_candidate_ports();
  std::chrono::nanoseconds request_timeout = std::chrono::seconds(2);
};

// GET /api/health on `port`. The answer's fields when it is a healthy
// backend of an accepted service; none otherwise. Every JSON answer logs
// "Desktop preflight: health probe on port {} healthy={} service={} in {}ms".
std::optional<BackendHealth> backend_health(const loopback_http::Client& client, std::uint16_t port,
                                            const loopback_http::CancellationToken& cancel = {});

// backend_health, and whether the connection that carried it ended at a
// listener of this user.
struct ListenerHealth {
  BackendHealth health;
  bool from_own_listener = false;
};
std::optional<ListenerHealth> backend_health_with_listener(const loopback_http::Client& client, std::uint16_t port,
                                                           const loopback_http::CancellationToken& cancel = {});

// Why a backend falls short of the desktop's requirements, by its health
// answer (protocol, sign-in, manageability, ownership, version), or none.
std::optional<std::string> backend_capability_stale_reason(const BackendHealth& health);
// "native_path_leases_unsupported" unless `supported` is true.
std::optional<std::string> backend_native_lease_stale_reason(std::optional<bool> supported);

// Whether the backend on `port` still has the desktop sign-in route: none
// when it rejects the probe secret with 401, "desktop_login_not_found" for a
// 404, "desktop_login_probe_failed" for any other answer or no answer, and
// "backend_port_other_user" (nothing sent) when the connection reached a
// listener of another user.
std::optional<std::string> desktop_login_route_stale_reason(const loopback_http::Client& client, std::uint16_t port,
                                                            const loopback_http::CancellationToken& cancel = {});

// One outcome per candidate port that gave a counted health answer and is
// not in `ports_to_leave_out`, in ascending port order. A listener of
// another user that answers with this install's root id is a Conflict with
// "backend_port_other_user". All health requests
// run at once, so hung listeners cost one time limit together; the sign-in
// route probes follow one after another. A cancelled probe gives an empty
// list.
std::vector<BackendProbe> probe_backend_ports(const std::vector<std::uint16_t>& ports_to_leave_out,
                                              const PortProbeSettings& settings = {},
                                              const loopback_http::CancellationToken& cancel = {});

// probe_backend_ports, and the ports (ascending, none left out) whose health
// request ran out of time while a listener of this user held them: a
// backend there may only be too busy to answer in time. The guard that
// refuses changes of the install must not take such a port for a free one.
struct PortProbeReport {
  std::vector<BackendProbe> probes;
  std::vector<std::uint16_t> unanswered_own_ports;
};
PortProbeReport probe_backend_ports_with_unanswered(const std::vector<std::uint16_t>& ports_to_leave_out,
                                                    const PortProbeSettings& settings = {},
                                                    const loopback_http::CancellationToken& cancel = {});

// The deciding outcome among `probes` (in port order): the first Conflict,
// else the first Attached, else the first Unusable, else NoBackend. Ports of
// an unconfirmed install are logged as skipped and dropped.
BackendProbe choose_existing_backend(const std::vector<BackendProbe>& probes);

// probe_backend_ports, then choose_existing_backend.
BackendProbe probe_existing_backends(const std::vector<std::uint16_t>& ports_to_leave_out,
                                     const PortProbeSettings& settings = {},
                                     const loopback_http::CancellationToken& cancel = {});

}  // namespace zelvo::preflight
