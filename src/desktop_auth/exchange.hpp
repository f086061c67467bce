#pragma once
// The desktop sign-in exchange: the shell reads the local desktop secret
// that the backend's tool keeps in the quarno home, posts it to the
// backend's sign-in route on the loopback interface and hands the answer
// back unchanged. A missing or rejected secret makes the tool provision a
// new one before one more try. Without a backend of its own the shell looks
// for a compatible backend already running and attaches to it; when the
// remembered port of such a backend stops answering, it looks again.
//
// The secret is sent only to a listener that belongs to this user: another
// local user could otherwise answer on a backend port to collect it. The
// secret and the tokens never reach a log line, diagnostics or an error
// text.
//
// Everything here blocks (requests, probes, the provisioning run): call it
// from a runtime task, never from the GTK thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_auth/response.hpp"
#include "diagnostics/state.hpp"
#include "preflight/backend.hpp"
#include "preflight/cli_probe.hpp"
#include "process/backend_process.hpp"
#include "util/result.hpp"

namespace zelvo::loopback_http {
class Client;
}

namespace zelvo::desktop_auth {

inline constexpr std::string_view kDesktopAuthLogTarget = "zelvo_desktop::desktop_auth";
inline constexpr const char* kSecretFileName = ".desktop_secret";
inline constexpr const char* kSignedOutMarkerName = ".desktop_signed_out";

inline constexpr const char* kBackendNotReady = "Backend is not ready";
inline constexpr const char* kBackendTooOld =
    "Running Yarv Bot backend is too old for this desktop app. Update that backend and restart.";
inline constexpr const char* kDesktopAuthFailed = "Desktop auth failed";
inline constexpr const char* kDesktopAuthGaveUp =
    "Desktop auth failed. Update or repair the managed Yarv Bot install, then restart Yarv Bot.";
inline constexpr const char* kProvisioningTimedOut = "Desktop auth provisioning timed out after 30s";

// Every time limit of a sign-in; the defaults are the product's.
struct DesktopAuthSettings {
  // One sign-in request, from connecting until the answer's body is read.
  std::chrono::milliseconds exchange_timeout{std::chrono::seconds(30)};
  // The provisioning run, counted from just after it started.
  std::chrono::milliseconds provisioning_limit{std::chrono::seconds(30)};
  // Discovery of a compatible backend already running.
  preflight::managed::ManagedProbeSettings managed_probe{};
  preflight::PortProbeSettings port_probe{};
};

// <quarno root of `home`>/auth/<name>
std::filesystem::path auth_secret_path(const std::filesystem::path& home, std::string_view name);
// The marker of the current user's home; "Could not determine home directory".
Result<std::filesystem::path> signed_out_marker_path();

// The backend rejected the secret (401).
struct SecretRejected {
  bool operator==(const SecretRejected&) const = default;
};

struct ExchangeFailure {
  enum class Class {
    Unreachable,  // no connection, the time limit, or a listener that is not ours
    HttpStatus,   // a status other than 401 outside 200 to 299
    Other,        // anything else, decoding the answer included
  };
  std::string message;
  Class kind = Class::Other;
  bool operator==(const ExchangeFailure&) const = default;
};

using ExchangeOutcome = std::variant<DesktopAuthResponse, SecretRejected, ExchangeFailure>;

// One POST of the secret to the sign-in route on `port`. The secret is not
// sent when the listener on the port is not this user's.
ExchangeOutcome exchange_desktop_secret(const loopback_http::Client& client, const std::string& secret,
                                        std::uint16_t port);

// The port one sign-in uses, and whether this sign-in found it by discovery.
struct PortInUse {
  std::uint16_t port = 0;
  bool discovered = false;
  bool operator==(const PortInUse&) const = default;
};

// The held backend's port, else a port remembered from an earlier attach,
// else a compatible backend found now (remembered from then on and recorded
// in diagnostics). "Backend is not ready" while the shell's own backend has
// no port yet, or when nothing compatible answers.
Result<PortInUse> current_backend_port(process::BackendProcess& backend, diagnostics::DiagnosticsSnapshot& diagnostics,
                                       const DesktopAuthSettings& settings = {});

// The attached_ready port of a preflight decision over the managed install
// and the listening backends, or none.
std::optional<std::uint16_t> discover_compatible_backend_port(const DesktopAuthSettings& settings = {});

// Has the managed tool write a new desktop secret.
Status provision_desktop_auth(const DesktopAuthSettings& settings = {});

// What one exchange (with the retry on a rediscovered port) ended with.
struct AuthAttempt {
  std::variant<DesktopAuthResponse, SecretRejected> answer;
  PortInUse port;
};

// The exchange on `port`; when that fails for a port not discovered in this
// sign-in (no connection, or an HTTP status), the port may be stale:
// retry_on_discovered_port.
Result<AuthAttempt> authenticate_with_stale_port_retry(const loopback_http::Client& client,
                                                       process::BackendProcess& backend, PortInUse port,
                                                       const std::string& secret,
                                                       const DesktopAuthSettings& settings = {});
// Never swaps the shell's own backend for another; otherwise one more
// exchange on a newly discovered port (which becomes the remembered port).
Result<AuthAttempt> retry_on_discovered_port(const loopback_http::Client& client, process::BackendProcess& backend,
                                             std::uint16_t failed_port, const std::string& secret,
                                             const ExchangeFailure& failure, const DesktopAuthSettings& settings = {});

// The whole sign-in under DESKTOP_AUTH_LOCK: the signed-out marker, the
// port, then up to two exchanges with one provisioning run between them.
Result<DesktopAuthResponse> sign_in_under_lock(process::BackendProcess& backend,
                                               diagnostics::DiagnosticsSnapshot& diagnostics,
                                               const DesktopAuthSettings& settings = {});

}  // namespace zelvo::desktop_auth
