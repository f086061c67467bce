/*
 * Signs the desktop user in by sending a locally stored secret to the backend on a loopback port.
 * Under the sign-in lock it checks the signed-out marker, settles on a port, reads the secret and
 * exchanges it. A missing, unreadable or rejected secret leads to one run of the provisioning tool
 * and a second try. A port that fails may be replaced once by a discovered one, but never while
 * the shell holds a backend of its own. The backend record's lock is taken only for short reads
 * and writes, not across probes or requests.
 */
#include "desktop_auth/exchange.hpp"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "desktop_auth/auth_lock.hpp"
#include "desktop_backend_owner/desktop_secret.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "loopback_http/listener_owner.hpp"
#include "preflight/decision.hpp"
#include "preflight/install_probe.hpp"
#include "process/backend_launch.hpp"
#include "process/managed_cli.hpp"
#include "quarno_home/quarno_home.hpp"
#include "util/os_error.hpp"
#include "util/text.hpp"

namespace zelvo::desktop_auth {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kLoginPath = "/api/auth/desktop-login";
// The tool's standard error is only shown as a failure text; more than this
// is drained but not kept.
constexpr std::size_t kProvisionStderrKeep = 64 * 1024;

std::string auth_failed(std::string_view detail) { return fmt::format("{}: {}", kDesktopAuthFailed, detail); }
std::string provisioning_failed(std::string_view detail) {
  return fmt::format("Desktop auth provisioning failed: {}", detail);
}

// Marks failures that suggest the port is stale, which lets authenticate_with_stale_port_retry
// look for another backend.
ExchangeFailure unreachable(std::string detail) {
  return ExchangeFailure{auth_failed(detail), ExchangeFailure::Class::Unreachable};
}

// Why the secret must not go to this port, or none when its listener is ours.
std::optional<std::string> listener_refusal(std::uint16_t port) {
  const auto owner = loopback_http::loopback_listener_owner(port);
  if (owner == loopback_http::ListenerOwner::Own) return std::nullopt;
  return loopback_http::listener_refusal_text(owner, port);
}

// A refused listener is classed as unreachable, so the sign-in may still go on to a port whose
// listener passes the check.
ExchangeFailure refuse_listener(std::uint16_t port, std::string refusal) {
  log::warn(kDesktopAuthLogTarget, "Desktop auth: not sending the desktop secret to port {}: {}", port, refusal);
  return unreachable(std::move(refusal));
}

// Waits for the child's standard error to end and for its exit, both by
// `deadline`. None when the deadline passed first.
struct ProvisionRun {
  // Empty means the deadline passed before the exit was seen; the caller reports that as a timeout
  // and not as a failure of the tool.
  std::optional<spawn::ExitStatus> status;
  std::string error_output;
};

// Reads standard error to its end before waiting for the exit. The other order could hang until
// the deadline, as a child that fills the pipe blocks until someone reads it.
Result<ProvisionRun> wait_for_provisioning(spawn::Child& child, Clock::time_point deadline) {
  ProvisionRun run;
  util::UniqueFd err = child.take_stderr();
  char buf[4096];
  while (err) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return run;
    pollfd p{err.get(), POLLIN, 0};
    // The remaining time was rounded down, so one millisecond is added to make the wait reach the
    // deadline: 250 left gives 251. The cap keeps the value within an int; a poll that ends early
    // just goes round the loop and computes the rest anew.
    const int ready = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 60'000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Error(util::last_os_error());
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(err.get(), buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Error(util::last_os_error());
    }
    if (n == 0) break;
    // With 65,000 bytes kept, room is 536 and a read of 4096 adds only those. At 65,536 room is 0,
    // but reading goes on so that the child is not blocked by a full pipe.
    const std::size_t room = kProvisionStderrKeep - std::min(kProvisionStderrKeep, run.error_output.size());
    run.error_output.append(buf, std::min(room, static_cast<std::size_t>(n)));
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The deadline may have passed since the last check, so a negative remainder becomes zero, which
  // still picks up a child that has already ended.
  auto waited = child.wait_timeout(std::max(left, std::chrono::milliseconds(0)));
  if (!waited.ok()) return Error(waited.error());
  run.status = *waited;
  return run;
}

// Under the record's lock: whether the shell holds a backend of its own.
Result<bool> holds_backend(process::BackendProcess& backend) {
  auto guard = backend.lock();
  if (guard.poisoned()) return err(util::kPoisonedLockText);
  return guard->handle.has_value();
}

}  // namespace

fs::path auth_secret_path(const fs::path& home, std::string_view name) {
  return quarno_home::quarno_root_for_home(home) / "auth" / fs::path(std::string(name));
}

Result<fs::path> signed_out_marker_path() {
  const auto home = quarno_home::home_dir_opt();
  if (!home) return err(quarno_home::kHomeUnknown);
  return auth_secret_path(*home, kSignedOutMarkerName);
}

ExchangeOutcome exchange_desktop_secret(const loopback_http::Client& client, const std::string& secret,
                                        std::uint16_t port) {
  // Checked before the request is built, so a port with a foreign listener never gets as far as a
  // connection carrying the secret.
  if (auto refusal = listener_refusal(port)) return refuse_listener(port, std::move(*refusal));
  nlohmann::json body = nlohmann::json::object();
  body["secret"] = secret;
  // The port may have changed hands since the look above: the connection
  // that carries the secret is checked again before it does.
  auto request = loopback_http::Request::post_json(port, std::string(kLoginPath), body.dump());
  request.listener_check = loopback_http::ListenerCheck::Require;
  const auto result = client.send(request);
  if (!result.ok()) {
    // Connect errors and timeouts mean that nobody answered, which another port may cure. Other
    // transport failures are classed Other and end the sign-in without a search.
    const auto kind = result.failure().kind;
    if (kind == loopback_http::FailureKind::NotOwnListener) return refuse_listener(port, result.error());
    const bool no_answer = kind == loopback_http::FailureKind::Connect || kind == loopback_http::FailureKind::Timeout;
    return ExchangeFailure{auth_failed(result.error()),
                           no_answer ? ExchangeFailure::Class::Unreachable : ExchangeFailure::Class::Other};
  }
  const auto& response = result.response();
  // A rejection is a result of its own and not a failure: it makes sign_in_under_lock provision a
  // new secret, while an ExchangeFailure can only lead to another port or an error.
  if (response.status == 401) return SecretRejected{};
  if (response.status == 404) return ExchangeFailure{kBackendTooOld, ExchangeFailure::Class::HttpStatus};
  if (!response.success()) return ExchangeFailure{kDesktopAuthFailed, ExchangeFailure::Class::HttpStatus};
  // A successful status with a body that cannot be read is classed Other, so it does not start a
  // port search.
  auto answer = read_desktop_auth_response(response.body);
  if (!answer.ok()) return ExchangeFailure{auth_failed(answer.error()), ExchangeFailure::Class::Other};
  return std::move(answer).value();
}

// Probes the managed install on a runtime task while this thread probes the ports, then joins both
// for the decision. The settings are copied into the task, so it does not depend on the caller's
// reference.
std::optional<std::uint16_t> discover_compatible_backend_port(const DesktopAuthSettings& settings) {
  auto managed_task = framework::Runtime::instance().spawn_with_result(
      [settings] { return preflight::managed::probe_managed_install(settings.managed_probe); });
  auto ports = preflight::probe_existing_backends({}, settings.port_probe);
  const auto decision = preflight::choose_preflight(managed_task.get(), std::move(ports));
  // Only a backend that is ready to attach to counts; every other decision is treated as nothing
  // found.
  if (decision.disposition != preflight::DesktopPreflightDisposition::AttachedReady) return std::nullopt;
  return decision.port;
}

// Prefers what the backend record knows and probes only when the record has neither a handle nor a
// port. The lock is released during the probing, which is why the record is looked at again before
// it is written. The discovered flag tells later steps that a fresh search has already been made.
Result<PortInUse> current_backend_port(process::BackendProcess& backend, diagnostics::DiagnosticsSnapshot& diagnostics,
                                       const DesktopAuthSettings& settings) {
  {
    auto guard = backend.lock();
    if (guard.poisoned()) return err(util::kPoisonedLockText);
    const process::BackendState& st = *guard;
    // A held backend settles the matter: an adopted one has its port at hand, a spawned one may
    // not have reported it yet.
    if (st.handle) {
      if (const auto* a = st.handle->adopted()) return PortInUse{a->port, false};
      if (const auto port = st.handle->spawned()->reported_port) return PortInUse{*port, false};
      // The shell's own backend is still starting: never sign in elsewhere meanwhile.
      return err(kBackendNotReady);
    }
    if (st.reported_port) return PortInUse{*st.reported_port, false};
  }

  const auto found = discover_compatible_backend_port(settings);
  if (!found) return err(kBackendNotReady);
  {
    auto guard = backend.lock();
    if (guard.poisoned()) return err(util::kPoisonedLockText);
    // A port reported meanwhile wins.
    if (!guard->reported_port) guard->reported_port = *found;
  }
  // Recorded after the guard's block has ended, so the record's lock is not held while diagnostics
  // is updated.
  diagnostics::record_attached_external_backend(diagnostics, *found);
  return PortInUse{*found, true};
}

// Runs the command line tool that writes the secret and waits for it within the provisioning
// limit. Success means only that the tool ended well; the caller has to read the secret file
// again.
Status provision_desktop_auth(const DesktopAuthSettings& settings) {
  log::info(kDesktopAuthLogTarget, "Desktop auth: provisioning local desktop secret");
  const auto bin = process::find_zelvo_binary();
  if (!bin) return err(process::kBackendBinaryMissing);

  auto command = process::build_managed_cli_command(*bin, {"quarno", "provision-desktop-auth"});
  command.stdin_to(spawn::Stdio::Inherit).stdout_to(spawn::Stdio::Null).stderr_to(spawn::Stdio::Pipe);
  if (Status prepared = preflight::managed::prepare_managed_cli_child(command); !prepared)
    return Error(provisioning_failed(prepared.error()));

  // The launch lock is held only for the instant of the start.
  auto spawned = preflight::managed::spawn_under_runtime_launch_lock(command);
  if (!spawned.ok()) return Error(provisioning_failed(spawned.error()));
  // The clock starts once the child is running, so time spent waiting for the launch lock does not
  // use up the limit.
  const auto deadline = Clock::now() + settings.provisioning_limit;
  spawn::Child child = std::move(spawned).value();

  auto run = wait_for_provisioning(child, deadline);
  if (!run.ok()) return Error(provisioning_failed(run.error()));
  // A tool still writing the secret is left to finish: killing it could
  // leave a half-written secret behind. Its handle reaps it once it ends.
  if (!run->status) return err(kProvisioningTimedOut);
  if (run->status->success()) return ok();
  // The output may be cut in the middle of a character or hold stray bytes, so it is made valid
  // UTF-8 before it goes into the message.
  return Error(provisioning_failed(util::trim_unicode_ws(util::lossy_utf8(run->error_output))));
}

// Makes one further exchange on a newly discovered port. If no other port turns up, the caller
// gets the first failure's message, which tells more than a failed search would; if the second
// exchange fails, its own message is returned.
Result<AuthAttempt> retry_on_discovered_port(const loopback_http::Client& client, process::BackendProcess& backend,
                                             std::uint16_t failed_port, const std::string& secret,
                                             const ExchangeFailure& failure, const DesktopAuthSettings& settings) {
  // The shell's own backend is never swapped for another.
  if (ZTRY(holds_backend(backend))) return Error(failure.message);
  const auto found = discover_compatible_backend_port(settings);
  // Finding the failed port again would only repeat the same exchange.
  if (!found || *found == failed_port) return Error(failure.message);
  {
    auto guard = backend.lock();
    if (guard.poisoned()) return err(util::kPoisonedLockText);
    // Replaces the stale port without a condition, unlike current_backend_port, because the old
    // value has just failed. The guard ends before the exchange, so the request does not hold up
    // other users of the record.
    guard->reported_port = *found;
  }
  auto outcome = exchange_desktop_secret(client, secret, *found);
  if (auto* failed = std::get_if<ExchangeFailure>(&outcome)) return Error(std::move(failed->message));
  if (auto* answer = std::get_if<DesktopAuthResponse>(&outcome)) return AuthAttempt{std::move(*answer), {*found, true}};
  // The rejection carries the new port, so the round after provisioning goes there and not back to
  // the stale one.
  return AuthAttempt{SecretRejected{}, {*found, true}};
}

// An answer or a rejection is returned with the port it came from. Only a failure to reach the
// backend, or an unexpected status such as 404, on a port that was not just discovered leads to
// the retry.
Result<AuthAttempt> authenticate_with_stale_port_retry(const loopback_http::Client& client,
                                                       process::BackendProcess& backend, PortInUse port,
                                                       const std::string& secret, const DesktopAuthSettings& settings) {
  auto outcome = exchange_desktop_secret(client, secret, port.port);
  if (auto* answer = std::get_if<DesktopAuthResponse>(&outcome)) return AuthAttempt{std::move(*answer), port};
  if (std::holds_alternative<SecretRejected>(outcome)) return AuthAttempt{SecretRejected{}, port};
  auto& failure = std::get<ExchangeFailure>(outcome);
  // A port this very sign-in discovered is not stale, and an unreadable
  // answer says nothing about the port.
  if (failure.kind == ExchangeFailure::Class::Other || port.discovered) return Error(std::move(failure.message));
  return retry_on_discovered_port(client, backend, port.port, secret, failure, settings);
}

// Returns tokens, the signed-out answer or an error. The caller must not already hold the sign-in
// lock: it serves tickets in order, so a second call on the same thread would wait for itself.
Result<DesktopAuthResponse> sign_in_under_lock(process::BackendProcess& backend,
                                               diagnostics::DiagnosticsSnapshot& diagnostics,
                                               const DesktopAuthSettings& settings) {
  const auto held = desktop_auth_lock().lock();

  const fs::path marker = ZTRY(signed_out_marker_path());
  std::error_code ec;
  // Any kind of entry counts; an error of the query counts as absent.
  if (fs::exists(marker, ec)) return DesktopAuthResponse{DesktopAuthResponse::SignedOut{}};

  // Settled before the secret is read, so without a reachable backend the sign-in ends here and
  // the tool is not started.
  PortInUse port = ZTRY(current_backend_port(backend, diagnostics, settings));
  auto client = loopback_http::client(settings.exchange_timeout);
  if (!client.ok()) return Error(auth_failed(client.error()));

  // The first round uses the secret as it is; the second provisions first. With no secret file,
  // round 0 continues at once, round 1 runs the tool and reads the new file. A failed provisioning
  // ends the sign-in.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt == 1) ZTRY_STATUS(provision_desktop_auth(settings));
    const auto home = quarno_home::home_dir_opt();
    if (!home) return err(quarno_home::kHomeUnknown);
    const fs::path secret_path = auth_secret_path(*home, kSecretFileName);
    auto secret = desktop_backend_owner::read_desktop_secret_file(secret_path);
    // An unreadable file is treated like a missing one, so provisioning gets the chance to replace
    // it.
    if (!secret.ok()) {
      log::warn(kDesktopAuthLogTarget, "Desktop auth: ignoring unreadable auth secret at {}: {}", secret_path.string(),
                secret.error());
      continue;
    }
    if (!*secret) continue;

    log::info(kDesktopAuthLogTarget, "Desktop auth: exchanging desktop secret");
    AuthAttempt result = ZTRY(authenticate_with_stale_port_retry(**client, backend, port, **secret, settings));
    // Keeps the port that answered for the next round. If the retry discovered it, its flag also
    // stops a second search.
    port = result.port;
    if (port.discovered) diagnostics::record_attached_external_backend(diagnostics, port.port);
    if (auto* answer = std::get_if<DesktopAuthResponse>(&result.answer)) return std::move(*answer);
  }
  // Reached when the second round still had no usable secret or the backend rejected that one as
  // well.
  return err(kDesktopAuthGaveUp);
}

}  // namespace zelvo::desktop_auth
