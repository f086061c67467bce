/*
 * Finds out whether a backend left by an earlier shell process is still listening and can be
 * adopted. The record is judged first from the file and the state of the process that wrote it;
 * only a pending result goes on to the network. The probe then asks the candidate ports for
 * liveness at the same time, and walks the answers in port order through ownership, listener,
 * sign-in and health checks. Exactly one surviving port gives a verified backend; otherwise the
 * outcome carries a reason. Blocking and task forms share this one probe, and a tree of
 * cancellation tokens ties the fetches and requests to the caller.
 */
#include "desktop_backend_owner/owned_probe.hpp"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_backend_owner/desktop_secret.hpp"
#include "desktop_backend_owner/json_fields.hpp"
#include "desktop_backend_owner/liveness.hpp"
#include "desktop_backend_owner/root_id.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "loopback_http/listener_owner.hpp"
#include "loopback_http/status_text.hpp"
#include "backend_version/version.hpp"
#include "util/json.hpp"

namespace zelvo::desktop_backend_owner {

using loopback_http::CancellationToken;
using nlohmann::json;

namespace {

// Sent to the sign-in route to learn whether it exists: a provisioned secret
// never has this form, so a real backend must answer 401.
constexpr std::string_view kRouteCheckSecret = "zelvo-desktop-route-check-never-valid";
static_assert(kRouteCheckSecret.size() == 37);

constexpr std::string_view kLoginPath = "/api/auth/desktop-login";
// Only callers that cancel a probe themselves ever see this outcome.
constexpr std::string_view kCancelled = "owned_backend_probe_cancelled";

OwnedBackendProbe not_adoptable(std::string reason) { return {OwnedBackendProbe::NotAdoptable{std::move(reason)}}; }
OwnedBackendProbe unmanageable(std::string reason, std::uint16_t port) {
  return {OwnedBackendProbe::Unmanageable{std::move(reason), port}};
}

// One liveness fetch running on the runtime; dropping it cancels the fetch.
class AbortOnDrop {
 public:
  AbortOnDrop(std::future<LivenessOutcome> future, CancellationToken token)
      : future_(std::move(future)), token_(std::move(token)) {}
  // The moved-from object is still destroyed and still calls cancel() on its moved-from token. The
  // class relies on that call not reaching the fetch that has moved on.
  AbortOnDrop(AbortOnDrop&&) = default;
  // A defaulted assignment would overwrite the token of a running fetch without cancelling it, so
  // moving is limited to construction.
  AbortOnDrop& operator=(AbortOnDrop&&) = delete;
  // Also runs for fetches that were already awaited; their result has been taken by then, so the
  // cancel no longer affects it.
  ~AbortOnDrop() { token_.cancel(); }
  // Call once only: std::future::get gives up the shared state, and the future is not valid
  // afterwards.
  LivenessOutcome get() { return future_.get(); }

 private:
  std::future<LivenessOutcome> future_;
  CancellationToken token_;
};

// The candidate checks end with a candidate, with the probe, or (when the
// port has passed to another user's listener meanwhile) with a port that is
// not ours after all.
struct CheckResult {
  std::optional<OwnedBackendReadiness> candidate;
  std::string end_reason;  // when no candidate
  // When set, the other two fields are empty. The probe loop therefore tests it before
  // `candidate`; otherwise the port would be reported as unmanageable with a blank reason.
  bool foreign_listener = false;
};
CheckResult candidate(OwnedBackendReadiness r) { return {std::move(r), {}}; }
CheckResult end_probe(std::string reason) { return {std::nullopt, std::move(reason)}; }
CheckResult not_ours() { return {std::nullopt, {}, true}; }

// Singles out one kind of failure. Other failures return false here, so callers still have to test
// ok() themselves.
bool is_foreign_peer(const loopback_http::HttpResult& result) {
  return !result.ok() && result.failure().kind == loopback_http::FailureKind::NotOwnListener;
}

// Every request of the checks goes only to this user's listener: the port
// was looked at before they began, and it may have changed hands since.
loopback_http::Request own_listener_post(std::uint16_t port, std::string body) {
  auto request = loopback_http::Request::post_json(port, std::string(kLoginPath), std::move(body));
  request.listener_check = loopback_http::ListenerCheck::Require;
  return request;
}

enum class RouteCheck { Compatible, Incompatible, ForeignListener };

// Tests the route with a secret that must be refused before the real one is sent. Only 401 counts:
// 404 means there is no such route, and a 200 would mean that the backend accepted a wrong secret.
// A client that cannot be created, a timeout and a refused connection also end as Incompatible.
RouteCheck desktop_login_route_compatible(std::uint16_t port, std::chrono::nanoseconds timeout, const CancellationToken& cancel) {
  auto client = loopback_http::client(timeout);
  if (!client.ok()) return RouteCheck::Incompatible;
  const auto result =
      (*client)->send(own_listener_post(port, DesktopLoginPayload{std::string(kRouteCheckSecret)}.to_json()), cancel);
  if (is_foreign_peer(result)) return RouteCheck::ForeignListener;
  return result.ok() && result.response().status == 401 ? RouteCheck::Compatible : RouteCheck::Incompatible;
}

// The sign-in with the real secret: a credential, or how the checks end.
struct LoginOutcome {
  std::optional<DesktopCredential> credential;
  // Meaningful only when `credential` is empty; after a successful sign-in it stays default and
  // must not be read as a verdict.
  CheckResult ended;
};

LoginOutcome desktop_secret_login(std::uint16_t port, const std::string& secret, const CancellationToken& cancel,
                                  const OwnedProbeSettings& settings) {
  auto client = loopback_http::client(settings.credential_timeout);
  if (!client.ok()) return {std::nullopt, end_probe(client.error())};
  const auto result = (*client)->send(own_listener_post(port, DesktopLoginPayload{secret}.to_json()), cancel);
  // Has to come before the general failure test, because a foreign listener is a failure too and
  // would otherwise end the whole probe instead of just ruling out this port.
  if (is_foreign_peer(result)) return {std::nullopt, not_ours()};
  if (!result.ok()) return {std::nullopt, end_probe("desktop_auth_secret_probe_failed")};
  const auto& response = result.response();
  // The opposite meaning of 401 in the route check: there it is the wanted answer, here the stored
  // secret was refused.
  if (response.status == 401) return {std::nullopt, end_probe("desktop_auth_secret_rejected")};
  if (!response.success())
    return {std::nullopt, end_probe("desktop_auth_secret_probe_http_" + loopback_http::status_line_text(response.status))};
  // A success status is not enough; the body must also yield a credential, or the checks end with
  // the parser's reason.
  auto credential = probe_credential(response.body, secret);
  if (!credential.ok()) return {std::nullopt, end_probe(credential.error())};
  return {std::move(*credential), {}};
}

// Both fields are optional so that an answer lacking one still parses, and the caller can give a
// more exact reason than a decoding error.
struct HealthResponse {
  std::optional<std::string> version;
  std::optional<bool> native_path_leases_supported;
};

Result<HealthResponse> parse_health_response(std::string_view body) {
  static constexpr std::string_view kFields[] = {"version", "native_path_leases_supported"};
  auto doc = ZTRY(util::json::parse_strict(body));
  auto object = ZTRY(detail::fields_object(doc, kFields, "HealthResponse"));
  HealthResponse h;
  h.version = ZTRY(detail::text_opt(object, "version"));
  h.native_path_leases_supported = ZTRY(detail::bool_opt(object, "native_path_leases_supported"));
  return h;
}

// GET /api/health with the credential, on this user's listener only.
loopback_http::HttpResult fetch_health(std::uint16_t port, const DesktopCredential& credential,
                                       const CancellationToken& cancel, const OwnedProbeSettings& settings) {
  auto client = loopback_http::client(settings.credential_timeout);
  // Shaped as a failed request so that the caller handles it on the same path as a send that went
  // wrong.
  if (!client.ok()) return loopback_http::Failure{loopback_http::FailureKind::InvalidRequest, client.error()};
  auto request = loopback_http::Request::get(port, "/api/health");
  request.headers.push_back(credential.header());
  request.listener_check = loopback_http::ListenerCheck::Require;
  return (*client)->send(request, cancel);
}

// Goes from the credential to the status, the body, the version and last the path leases; the
// first failing step names the reason. Reaching the end is the only way to Ready here.
CheckResult authenticated_health_ready_status(std::uint16_t port, const DesktopCredential& credential,
                                              const CancellationToken& cancel, const OwnedProbeSettings& settings) {
  auto result = fetch_health(port, credential, cancel, settings);
  if (is_foreign_peer(result)) return not_ours();
  if (!result.ok()) return end_probe(result.error());
  const loopback_http::Response* response = &result.response();
  if (response->status == 401 || response->status == 403) return end_probe("desktop_auth_token_rejected");
  if (!response->success()) return end_probe("desktop_auth_health_unverified");
  auto health = parse_health_response(response->body);
  if (!health.ok()) return end_probe(fmt::format("error decoding response body: {}", health.error()));
  // An empty version is treated like a missing one, so the version comparison below is given some
  // text to work with.
  if (!health->version || health->version->empty()) return end_probe("desktop_auth_health_unverified");
  if (auto stale = backend_version::backend_version_stale_reason(health->version)) {
    // A backend that is merely too old stays a candidate, so the probe can return it as verified
    // but not ready. Other version reasons end the checks. The path lease test is skipped for the
    // old backend.
    if (*stale == "desktop_backend_version_too_old") return candidate(OwnedBackendReadiness::NotReady(*stale));
    return end_probe(*stale);
  }
  // Only an explicit true passes; a missing field and false both end the checks.
  if (health->native_path_leases_supported != std::optional<bool>(true)) return end_probe("native_path_leases_unsupported");
  return candidate(OwnedBackendReadiness::Ready());
}

// Runs from the least to the most revealing step: the liveness answer already at hand, then a
// request with a dummy secret, and only then the real secret and the credential it yields.
// Changing the order could send the real secret to a backend that does not qualify.
CheckResult candidate_checks(std::uint16_t port, const DesktopLiveness& liveness, std::chrono::nanoseconds timeout,
                             bool verify_credentials, const CancellationToken& cancel,
                             const OwnedProbeSettings& settings) {
  if (auto reason = lifecycle_control_block_reason(liveness)) return end_probe(*reason);
  switch (desktop_login_route_compatible(port, timeout, cancel)) {
    case RouteCheck::Compatible:
      break;
    case RouteCheck::Incompatible:
      return end_probe("desktop_login_probe_failed");
    case RouteCheck::ForeignListener:
      return not_ours();
  }
  // Without credential checks, Ready means only that the liveness flags and the sign-in route fit;
  // version and path leases have not been looked at.
  if (!verify_credentials) return candidate(OwnedBackendReadiness::Ready());
  // Avoids reading the secret for a probe that has already been given up.
  if (cancel.cancelled()) return end_probe(std::string(kCancelled));
  auto secret = read_desktop_secret();
  if (!secret.ok()) return end_probe(secret.error());
  // Two levels of absence: the test above is a read that failed, this one a read that worked but
  // found no secret.
  if (!*secret) return end_probe("desktop_auth_secret_missing");
  auto login = desktop_secret_login(port, **secret, cancel, settings);
  if (!login.credential) return std::move(login.ended);
  return authenticated_health_ready_status(port, *login.credential, cancel, settings);
}

}  // namespace

// Empty for the other outcomes, including a verified backend that is not ready; its reason sits in
// `readiness`.
std::string OwnedBackendProbe::reason() const {
  if (const auto* n = get_if<NotAdoptable>()) return n->reason;
  if (const auto* u = get_if<Unmanageable>()) return u->reason;
  return {};
}

// Gives reasons, ports, the generation and the backend's process id. It leaves out the owner
// record that a verified result holds, because that contains the token.
std::string OwnedBackendProbe::describe() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, NoRecord>) return "NoRecord";
        else if constexpr (std::is_same_v<T, RecordDiscarded>) return "RecordDiscarded";
        else if constexpr (std::is_same_v<T, NotAdoptable>) return fmt::format("NotAdoptable({})", v.reason);
        else if constexpr (std::is_same_v<T, Unmanageable>) return fmt::format("Unmanageable({}, port {})", v.reason, v.port);
        else
          return fmt::format("Verified(port {}, {}, generation {}, backend pid {})", v.port,
                             v.readiness.ready() ? std::string("Ready") : "NotReady(" + *v.readiness.not_ready_reason + ")",
                             v.generation, v.backend_pid);
      },
      value);
}

std::vector<std::uint16_t> default_backend_ports(const OwnedProbeSettings& settings) {
  std::vector<std::uint16_t> ports;
  // Both ends are included, so 5000 to 5002 gives three ports. The counter is wider than 16 bits
  // because a uint16_t would wrap from 65535 to 0 and the loop would not end when the last port is
  // 65535. A first port above the last gives an empty list.
  for (unsigned p = settings.first_default_port; p <= settings.last_default_port; ++p)
    ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

// Blocks until the verdict is known. `ports` should hold no duplicates: the same backend found
// twice would count as two candidates and make the result ambiguous.
OwnedBackendProbe probe_owned_backend_state_on_ports_blocking(const BackendOwnerState& owner,
                                                              const std::vector<std::uint16_t>& ports,
                                                              std::chrono::nanoseconds timeout, bool verify_credentials,
                                                              const CancellationToken& cancel,
                                                              const OwnedProbeSettings& settings) {
  // Everything this probe starts hangs off one token, so the caller's cancel
  // reaches it all; leaving the probe by any way drops the fetches not yet
  // awaited, which cancels them.
  const CancellationToken probe_token = cancel.child();

  std::vector<std::pair<std::uint16_t, AbortOnDrop>> fetches;
  // Room for all entries up front, so the vector does not reallocate and move running fetches
  // around.
  fetches.reserve(ports.size());
  for (const std::uint16_t port : ports) {
    // A token of its own for the fetch, so dropping one entry cancels that fetch and leaves its
    // siblings running.
    CancellationToken token = probe_token.child();
    auto future = framework::Runtime::instance().spawn_with_result([port, timeout, token]() -> LivenessOutcome {
      // The task may start only after its entry was dropped or the probe was cancelled; it then
      // sends nothing.
      if (token.cancelled()) return LivenessError{std::string(kCancelled)};
      return fetch_liveness(port, timeout, token);
    });
    // The task captured its own copy of the token above, so this one can be moved into the guard.
    fetches.emplace_back(port, AbortOnDrop(std::move(future), std::move(token)));
  }

  std::vector<std::pair<std::uint16_t, OwnedBackendReadiness>> candidates;
  bool mismatch = false;
  for (auto& [port, fetch] : fetches) {
    LivenessOutcome outcome = fetch.get();
    // Tested before the outcome is read: a cancelled fetch can come back as a liveness error,
    // which would be logged as a skipped port and could end in "owned_backend_not_found".
    if (cancel.cancelled()) return not_adoptable(std::string(kCancelled));
    if (const auto* e = std::get_if<LivenessError>(&outcome)) {
      log::warn(kLogTarget, "Desktop-owned backend probe skipped port {} after liveness error: {}", port, e->message);
      continue;
    }
    if (std::holds_alternative<LivenessNothing>(outcome)) continue;
    const auto& liveness = std::get<DesktopLiveness>(outcome);
    if (!liveness_verifies_metadata(liveness, owner.metadata)) {
      // Remembers that some backend answered but was not ours. This affects only the final reason
      // and does not stop the search.
      mismatch = true;
      continue;
    }
    // A listener of another local user could replay our backend's answer to
    // collect the desktop secret: only our own user's listener is ours (and
    // each request of the checks asks again on its own connection).
    auto ignore_foreign = [&] {
      log::warn(kLogTarget, "Desktop-owned backend probe ignored port {}: its listener belongs to another user", port);
      mismatch = true;
    };
    if (!loopback_http::listener_belongs_to_current_user(port)) {
      ignore_foreign();
      continue;
    }
    auto checked = candidate_checks(port, liveness, timeout, verify_credentials, probe_token, settings);
    // Must precede the result: requests cut short by a cancel look like failed checks and would be
    // reported as an unmanageable backend.
    if (cancel.cancelled()) return not_adoptable(std::string(kCancelled));
    if (checked.foreign_listener) {
      ignore_foreign();
      continue;
    }
    // This port has proved to be ours, so a failed check settles the probe at once and later ports
    // are not consulted. When several ports would fail, the first in the order of `ports` gives
    // the reason.
    if (!checked.candidate) return unmanageable(std::move(checked.end_reason), port);
    candidates.emplace_back(port, std::move(*checked.candidate));
  }

  // With one silent port and one answering for another install, the reason is the mismatch; when
  // no port gives a usable answer, it is "owned_backend_not_found".
  if (candidates.empty()) return not_adoptable(mismatch ? "owned_backend_owner_mismatch" : "owned_backend_not_found");
  // Two backends with the same proof cannot be told apart by their answers, so neither is adopted.
  if (candidates.size() > 1) return not_adoptable("owned_backend_ambiguous");
  auto& [port, readiness] = candidates.front();
  // The port is the one where the backend was found, while generation and process id come from the
  // record.
  return {VerifiedOwnedBackend{owner, std::move(readiness), owner.metadata.generation, owner.metadata.backend_pid, port}};
}

ProbeTask probe_owned_backend_state_on_ports(BackendOwnerState owner, std::vector<std::uint16_t> ports,
                                             std::chrono::nanoseconds timeout, bool verify_credentials,
                                             OwnedProbeSettings settings) {
  CancellationToken token;
  auto future = framework::Runtime::instance().spawn_with_result(
      [owner = std::move(owner), ports = std::move(ports), timeout, verify_credentials, token, settings] {
        if (token.cancelled()) return not_adoptable(std::string(kCancelled));
        return probe_owned_backend_state_on_ports_blocking(owner, ports, timeout, verify_credentials, token, settings);
      });
  return ProbeTask(std::move(future), std::move(token));
}

ProbeTask probe_owned_backend_state_with_timeout(BackendOwnerState owner, std::chrono::nanoseconds timeout,
                                                 std::optional<std::uint16_t> reported_port, bool verify_credentials,
                                                 OwnedProbeSettings settings) {
  // A reported port is the only one tried; there is no fallback to the default range when it does
  // not answer.
  std::vector<std::uint16_t> ports = reported_port ? std::vector<std::uint16_t>{*reported_port} : default_backend_ports(settings);
  return probe_owned_backend_state_on_ports(std::move(owner), std::move(ports), timeout, verify_credentials, settings);
}

ProbeTask probe_owned_backend_state(BackendOwnerState owner, std::optional<std::uint16_t> reported_port,
                                    bool verify_credentials, OwnedProbeSettings settings) {
  const auto timeout = settings.default_timeout;
  return probe_owned_backend_state_with_timeout(std::move(owner), timeout, reported_port, verify_credentials, settings);
}

// Consumes the object, because the stored outcome or owner is moved out. An outcome already
// decided is wrapped in a future that is ready at once, so callers handle both cases alike; its
// token is tied to no work.
ProbeTask VerifiedOwnedBackendMetadata::finish(OwnedProbeSettings settings) && {
  if (auto* outcome = std::get_if<OwnedBackendProbe>(&value_)) {
    std::promise<OwnedBackendProbe> ready;
    ready.set_value(std::move(*outcome));
    return ProbeTask(ready.get_future(), CancellationToken());
  }
  auto& pending = std::get<Pending>(value_);
  return probe_owned_backend_state(std::move(pending.owner), pending.port, /*verify_credentials=*/true,
                                   std::move(settings));
}

// Runs the checks on the calling thread, while the liveness fetches still go to the runtime and
// are waited for here. Like finish, it asks for credential verification and may be called only
// once.
OwnedBackendProbe VerifiedOwnedBackendMetadata::finish_blocking(const CancellationToken& cancel,
                                                                const OwnedProbeSettings& settings) && {
  if (auto* outcome = std::get_if<OwnedBackendProbe>(&value_)) return std::move(*outcome);
  auto& pending = std::get<Pending>(value_);
  const auto ports = pending.port ? std::vector<std::uint16_t>{*pending.port} : default_backend_ports(settings);
  return probe_owned_backend_state_on_ports_blocking(pending.owner, ports, settings.default_timeout, true, cancel, settings);
}

// Decides what it can from the record and the process table, without touching the network. The
// tests run from the record's form, to the app that wrote it, to the install it belongs to; only a
// record that passes them all is left pending for the port probe.
Result<VerifiedOwnedBackendMetadata> verified_owned_backend_metadata_at_path_with_expected(
    const fs::path& path, const std::optional<std::string>& expected_root_id) {
  using Decided = VerifiedOwnedBackendMetadata;
  auto read = read_metadata(path);
  // A file that cannot be read or parsed is an error and stays in place; only a record that parses
  // but is not well formed is deleted below.
  if (!read.ok()) return err("read owner metadata: " + read.error());
  if (!*read) return Decided::decided({OwnedBackendProbe::NoRecord{}});
  DesktopBackendMetadata metadata = std::move(**read);
  if (!metadata_is_well_formed(metadata)) {
    remove_metadata_file(path);
    return Decided::decided({OwnedBackendProbe::RecordDiscarded{}});
  }
  const std::uint32_t app_pid = metadata.app_pid;
  // Answered without asking the system: to kill, 0 means the caller's own process group, and this
  // process's own id plainly exists.
  if (app_pid == 0 || app_pid == static_cast<std::uint32_t>(::getpid()))
    return Decided::decided(not_adoptable("previous_desktop_app_still_running"));
  // A larger value would turn negative as a pid_t: 4294967295 becomes -1, which kill takes as a
  // broadcast to many processes rather than one.
  if (app_pid > static_cast<std::uint32_t>(INT_MAX)) return Decided::decided(not_adoptable("previous_desktop_app_liveness_uncertain"));
  // Signal 0 delivers nothing and only tests for existence. EPERM also proves that the process
  // exists, merely under another user. An id since reused by an unrelated program counts as
  // running too, which leads to a refusal and not to a wrong adoption.
  if (::kill(static_cast<pid_t>(app_pid), 0) == 0 || errno == EPERM)
    return Decided::decided(not_adoptable("previous_desktop_app_still_running"));
  // errno still holds the result of kill here, so no call may be put in between. Only ESRCH shows
  // that the old app is gone.
  if (errno != ESRCH) return Decided::decided(not_adoptable("previous_desktop_app_liveness_uncertain"));
  // An unknown expected id is refused like a different one, since nothing then ties the record to
  // this install.
  if (!expected_root_id || *expected_root_id != metadata.quarno_root_id)
    return Decided::decided(not_adoptable("quarno_root_id_mismatch"));
  // Copied out first because the record is moved in the same call that passes the port.
  const auto port = metadata.port;
  return Decided::pending(BackendOwnerState{path, std::move(metadata)}, port);
}

Result<OwnedBackendProbe> probe_verified_owned_backend_blocking(const CancellationToken& cancel,
                                                                 const OwnedProbeSettings& settings) {
  const auto path = metadata_path();
  if (!path) return OwnedBackendProbe{OwnedBackendProbe::NoRecord{}};
  // May be empty. That is not an error at this point and matters only if a record exists and gets
  // as far as the root id test.
  const auto expected = read_expected_quarno_root_id();
  auto verified = ZTRY(verified_owned_backend_metadata_at_path_with_expected(*path, expected));
  return std::move(verified).finish_blocking(cancel, settings);
}

}  // namespace zelvo::desktop_backend_owner
