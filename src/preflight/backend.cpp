/*
 * Looks for a backend already running on the local candidate ports and decides whether this shell
 * can use it. Health requests go to all ports at once; answers from a healthy, known service are
 * then classified one after another by install, listener, owner, capabilities and sign-in route.
 * The results are finally reduced to one, where a conflict outweighs a usable backend.
 * Cancellation discards the whole report, because requests cut short would look like backend
 * failures.
 */
#include "preflight/backend.hpp"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <set>

#include "desktop_backend_owner/metadata.hpp"
#include "desktop_backend_owner/root_id.hpp"
#include "framework/runtime.hpp"
#include "logging/log.hpp"
#include "loopback_http/client.hpp"
#include "loopback_http/listener_owner.hpp"
#include "backend_version/version.hpp"
#include "util/json.hpp"

namespace zelvo::preflight {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace owner = desktop_backend_owner;

// Both ends are included, which makes 21 ports.
constexpr std::uint16_t kFirstCandidatePort = 8888;
constexpr std::uint16_t kLastCandidatePort = 8908;

// Parses a health body as plain JSON: one value, nothing after it but white
// space, a repeated key counting with its last value. Only the owner is
// read more strictly: `desktop_owner` given twice, or a key given twice
// inside it, leaves the owner unreadable (which owner would the backend
// mean?) and never the answer as a whole.
std::optional<json> parse_health_body(std::string_view body, bool& owner_has_repeated_key) {
  // Top is the answer object and Owner the object directly under its "desktop_owner" key.
  // Everything else is Other, whose repeated keys are ignored.
  enum class Frame { Top, Owner, Other };
  struct Open {
    Frame frame;
    std::set<std::string> keys;
  };
  // One entry for each object or array still open, so the back is the container that the next key
  // belongs to. Starts and ends must stay paired, or keys would be credited to the wrong
  // container.
  std::vector<Open> open;
  std::string last_top_key;
  owner_has_repeated_key = false;
  // Only observes: it returns true throughout, so the parser keeps every value. In
  // {"desktop_owner":{"kind":"a","kind":"b"}} the outer key is remembered, the inner object opens
  // as Owner, and the second "kind" sets the flag.
  auto callback = [&](int /*depth*/, json::parse_event_t event, json& parsed) -> bool {
    switch (event) {
      case json::parse_event_t::object_start: {
        Frame frame = Frame::Other;
        if (open.empty()) {
          frame = Frame::Top;
        } else if (open.size() == 1 && open.back().frame == Frame::Top && last_top_key == "desktop_owner") {
          frame = Frame::Owner;
        }
        open.push_back({frame, {}});
        break;
      }
      case json::parse_event_t::object_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::array_start:
        // Objects inside an array are neither the answer nor its owner.
        open.push_back({Frame::Other, {}});
        break;
      case json::parse_event_t::array_end:
        if (!open.empty()) open.pop_back();
        break;
      case json::parse_event_t::key: {
        if (open.empty()) break;
        auto name = parsed.get<std::string>();
        Open& current = open.back();
        // The name is copied into the set here, because it is still needed for the comparison and
        // then moved into last_top_key.
        const bool repeated = !current.keys.insert(name).second;
        if (current.frame == Frame::Top) {
          if (repeated && name == "desktop_owner") owner_has_repeated_key = true;
          last_top_key = std::move(name);
        } else if (current.frame == Frame::Owner && repeated) {
          owner_has_repeated_key = true;
        }
        break;
      }
      default:
        break;
    }
    return true;
  };
  try {
    // Exceptions are enabled so that bad syntax or trailing text lands in the handler below and
    // becomes "no answer".
    return json::parse(body.begin(), body.end(), callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> text_field(const json& object, const char* key) {
  const auto it = object.find(key);
  // A value of the wrong type is treated like a missing key, so one odd field does not spoil the
  // rest of the answer.
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::optional<std::uint16_t> u16_field(const json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return util::json::as_u16(*it);
}

// One owner field: absent for null or a missing key; a value of another
// type makes the owner unreadable.
bool read_owner_field(const json& value, std::optional<std::string>& into) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  // `into` is written only for a string; after null it keeps the empty state it came with.
  into = value.get<std::string>();
  return true;
}

// Accepts an object or a two-element array in the order kind, token hash; any other shape, null
// included, yields no owner. Unknown keys in the object are ignored.
std::optional<DesktopOwnerHealth> read_owner(const json& value, bool has_repeated_key) {
  if (has_repeated_key) return std::nullopt;
  DesktopOwnerHealth owner;
  if (value.is_object()) {
    if (auto it = value.find("kind"); it != value.end() && !read_owner_field(*it, owner.kind)) return std::nullopt;
    if (auto it = value.find("token_sha256"); it != value.end() && !read_owner_field(*it, owner.token_sha256))
      return std::nullopt;
    return owner;
  }
  if (value.is_array() && value.size() == 2) {
    if (!read_owner_field(value[0], owner.kind) || !read_owner_field(value[1], owner.token_sha256)) return std::nullopt;
    return owner;
  }
  return std::nullopt;
}

// NoExpectedId means that this shell has no root id to compare with, Unconfirmed that the
// backend's id is missing or malformed.
enum class RootState { NoExpectedId, Same, OtherInstall, Unconfirmed };

RootState compare_root(const std::optional<std::string>& expected, const std::optional<std::string>& reported) {
  if (!expected) return RootState::NoExpectedId;
  if (reported && *reported == *expected) return RootState::Same;
  // Only a well-formed id of 64 lowercase hex digits proves another install; anything else leaves
  // the question open.
  if (reported && owner::is_lower_hex_64(*reported)) return RootState::OtherInstall;
  return RootState::Unconfirmed;
}

enum class OwnerClass { Unowned, Own, OtherInstance, ForeignOwner };

// Tells whose backend this is by checking the reported owner against the metadata record on disk.
// The record is read anew for each classified answer.
OwnerClass owner_class(const BackendHealth& health) {
  if (!health.desktop_owner) return OwnerClass::Unowned;
  const DesktopOwnerHealth& reported = *health.desktop_owner;
  // An owner whose two fields are both empty counts the same as no owner at all.
  if (!reported.kind && !reported.token_sha256) return OwnerClass::Unowned;

  std::optional<owner::DesktopBackendMetadata> record;
  if (const auto path = owner::metadata_path()) {
    // An unreadable record counts as none: the answer then names an owner
    // this shell cannot confirm.
    if (auto read = owner::read_metadata(*path); read.ok()) record = std::move(*read);
  }
  const auto expected = owner::read_expected_quarno_root_id();
  // All conditions must hold: a well-formed record, a known root id equal to the record's, and an
  // answer that fits the record. One failure makes the owner foreign.
  const bool matches = record && owner::metadata_is_well_formed(*record) && expected &&
                       *expected == record->quarno_root_id &&
                       owner::owner_matches_metadata(*record, health.quarno_root_id, reported.kind,
                                                     reported.token_sha256);
  if (!matches) return OwnerClass::ForeignOwner;
  // `record` is set here, since `matches` requires it. The process id separates this shell from
  // another running instance with the same root.
  return record->app_pid == static_cast<std::uint32_t>(::getpid()) ? OwnerClass::Own : OwnerClass::OtherInstance;
}

// Whether the backend still has the desktop sign-in route: it rejects a
// secret that can never be valid with 401.
std::optional<std::string> login_route_stale_reason(const loopback_http::Client& client, std::uint16_t port,
                                                    const loopback_http::CancellationToken& cancel) {
  const std::string body = json{{"secret", kDesktopLoginProbeSecret}}.dump();
  // The answer decides whether the port is attached: it must come from a
  // listener of this user, whoever answered the health request before.
  auto request = loopback_http::Request::post_json(port, "/api/auth/desktop-login", body);
  request.listener_check = loopback_http::ListenerCheck::Require;
  const auto result = client.send(request, cancel);
  // Tested before the general failure, so that a listener of another user gets its own reason,
  // which the caller singles out.
  if (!result.ok() && result.failure().kind == loopback_http::FailureKind::NotOwnListener)
    return std::string(kBackendPortOtherUser);
  if (!result.ok()) return std::string(kDesktopLoginProbeFailed);
  const auto status = result.response().status;
  // Only the expected rejection counts as success. A 200 falls through to "probe failed", just
  // like a 500.
  if (status == 401) return std::nullopt;
  return std::string(status == 404 ? kDesktopLoginNotFound : kDesktopLoginProbeFailed);
}

// Runs from cheap to costly: the root id, listener and owner come first, and the sign-in request
// is sent only when all else fits. The early returns also keep that request away from backends of
// other installs.
BackendProbe classify(const loopback_http::Client& client, std::uint16_t port, const ListenerHealth& answer,
                      const std::optional<std::string>& expected_root_id,
                      const loopback_http::CancellationToken& cancel) {
  const BackendHealth& health = answer.health;
  switch (compare_root(expected_root_id, health.quarno_root_id)) {
    case RootState::OtherInstall:
      return BackendProbe::Unusable{port, std::string(kQuarnoRootIdMismatch)};
    case RootState::Unconfirmed:
    case RootState::NoExpectedId:
      return BackendProbe::AmbiguousRoot{port, std::string(kAmbiguousRootExternalBackendActive)};
    case RootState::Same:
      break;
  }
  // Our root id is no secret: another user's listener repeating it must
  // neither be used nor replaced.
  if (!answer.from_own_listener) return BackendProbe::Conflict{port, std::string(kBackendPortOtherUser)};

  const OwnerClass cls = owner_class(health);
  // An unowned backend passes this point and can still be attached.
  if (cls == OwnerClass::OtherInstance || cls == OwnerClass::ForeignOwner)
    return BackendProbe::Conflict{port, std::string(kDesktopOwnedBackendActive)};
  const bool own = cls == OwnerClass::Own;

  // This shell's own backend never blocks: it is only unusable.
  auto outcome = [&](std::string reason) -> BackendProbe {
    if (own) return BackendProbe::Unusable{port, std::move(reason)};
    return BackendProbe::Conflict{port, std::move(reason)};
  };
  if (auto reason = backend_capability_stale_reason(health)) return outcome(std::move(*reason));
  // Path leases are demanded of the own backend only; an unowned one without them can still be
  // attached.
  if (own) {
    if (auto reason = backend_native_lease_stale_reason(health.native_path_leases_supported))
      return BackendProbe::Unusable{port, std::move(*reason)};
  }
  if (auto reason = login_route_stale_reason(client, port, cancel)) {
    // Goes past outcome() on purpose: the port is held by another user, so it is a conflict even
    // if the health answer looked like our own backend.
    if (*reason == kBackendPortOtherUser) return BackendProbe::Conflict{port, std::move(*reason)};
    return outcome(std::move(*reason));
  }
  return BackendProbe::Attached{port};
}

}  // namespace

// Gives other code the check that the unnamed namespace above keeps local.
std::optional<std::string> desktop_login_route_stale_reason(const loopback_http::Client& client, std::uint16_t port,
                                                            const loopback_http::CancellationToken& cancel) {
  return login_route_stale_reason(client, port, cancel);
}

bool is_accepted_service(std::string_view service) {
  return service == kZelvoServiceName || service == kLornithServiceName;
}

std::vector<std::uint16_t> default_candidate_ports() {
  std::vector<std::uint16_t> ports;
  // The counter is wider than a port, so the loop would still end if the last port were 65535; a
  // 16-bit counter would wrap to 0.
  for (unsigned p = kFirstCandidatePort; p <= kLastCandidatePort; ++p) ports.push_back(static_cast<std::uint16_t>(p));
  return ports;
}

// Returns nothing only when the body is not valid JSON. Valid JSON of another type, such as [],
// gives a default answer with no fields read.
std::optional<HealthAnswer> read_health_answer(std::string_view body) {
  bool owner_has_repeated_key = false;
  auto doc = parse_health_body(body, owner_has_repeated_key);
  if (!doc) return std::nullopt;
  HealthAnswer answer;
  if (!doc->is_object()) return answer;
  const json& o = *doc;
  // Compared as optionals, so a missing status or one that is not text differs from "healthy".
  answer.healthy = text_field(o, "status") == std::optional<std::string>("healthy");
  const auto service = text_field(o, "service");
  answer.service_ok = service && is_accepted_service(*service);

  BackendHealth& h = answer.health;
  h.quarno_root_id = text_field(o, "quarno_root_id");
  h.version = text_field(o, "version");
  h.desktop_auth_stale_reason = text_field(o, "desktop_auth_stale_reason");
  // The owner stays unset when the key is missing, and also when read_owner cannot read the value.
  if (auto it = o.find("desktop_owner"); it != o.end()) h.desktop_owner = read_owner(*it, owner_has_repeated_key);
  h.desktop_protocol_version = u16_field(o, "desktop_protocol_version");
  h.desktop_manageability_version = u16_field(o, "desktop_manageability_version");
  h.supports_desktop_auth = bool_field(o, "supports_desktop_auth");
  h.supports_desktop_backend_ownership = bool_field(o, "supports_desktop_backend_ownership");
  h.native_path_leases_supported = bool_field(o, "native_path_leases_supported");
  return answer;
}

std::optional<BackendHealth> backend_health(const loopback_http::Client& client, std::uint16_t port,
                                            const loopback_http::CancellationToken& cancel) {
  auto answer = backend_health_with_listener(client, port, cancel);
  if (!answer) return std::nullopt;
  // Drops the listener information; a caller that must know who answered needs
  // backend_health_with_listener.
  return std::move(answer->health);
}

namespace {

// One port's health probe: the counted answer, or whether the request ran
// out of time at a listener of this user.
struct HealthOutcome {
  // Set only for a healthy answer from an accepted service. The flag below is then false, as it
  // belongs to a failed request.
  std::optional<ListenerHealth> answer;
  bool timed_out_at_own_listener = false;
};

HealthOutcome probe_health(const loopback_http::Client& client, std::uint16_t port,
                           const loopback_http::CancellationToken& cancel) {
  const auto started = Clock::now();
  auto request = loopback_http::Request::get(port, "/api/health");
  // The listener's owner is only reported here, not enforced, so that classify() can name another
  // user's listener as a conflict instead of seeing a silent port.
  request.listener_check = loopback_http::ListenerCheck::Report;
  const auto result = client.send(request, cancel);
  if (!result.ok()) {
    const bool timed_out = result.failure().kind == loopback_http::FailureKind::Timeout;
    // The listener is looked up only after a timeout. A refused connection means that nothing
    // hangs there.
    return {std::nullopt, timed_out && loopback_http::listener_belongs_to_current_user(port)};
  }
  if (!result.response().success()) return {};
  auto answer = read_health_answer(result.response().body);
  if (!answer) return {};
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
  log::info(kBackendProbeLogTarget, "Desktop preflight: health probe on port {} healthy={} service={} in {}ms", port,
            answer->healthy, answer->service_ok, elapsed);
  // Logged first and then dropped: an unhealthy or unknown service is treated like a port without
  // an answer.
  if (!answer->healthy || !answer->service_ok) return {};
  // Unknown ownership counts as not ours, which classify() turns into a conflict when the root id
  // matches.
  return {ListenerHealth{std::move(answer->health), result.response().from_own_listener.value_or(false)}};
}

}  // namespace

std::optional<ListenerHealth> backend_health_with_listener(const loopback_http::Client& client, std::uint16_t port,
                                                           const loopback_http::CancellationToken& cancel) {
  return probe_health(client, port, cancel).answer;
}

// Returns the first reason that applies, or nothing when the backend will do. The backend's own
// explanation replaces the standard text for the first two tests only.
std::optional<std::string> backend_capability_stale_reason(const BackendHealth& h) {
  // The protocol must be exactly 1; a missing number fails in the same way as 2.
  if (h.desktop_protocol_version != std::optional<std::uint16_t>(1))
    return h.desktop_auth_stale_reason.value_or(std::string(kDesktopProtocolIncompatible));
  if (h.supports_desktop_auth != std::optional<bool>(true))
    return h.desktop_auth_stale_reason.value_or(std::string(kDesktopAuthUnsupported));
  // Here any version from 1 up is enough.
  if (!h.desktop_manageability_version || *h.desktop_manageability_version == 0)
    return std::string(kDesktopManageabilityUnsupported);
  if (h.supports_desktop_backend_ownership != std::optional<bool>(true))
    return std::string(kDesktopBackendOwnershipUnsupported);
  // A backend that does not say its version passes; one that does must meet the minimum.
  if (h.version && !h.version->empty()) return backend_version::backend_version_stale_reason(h.version);
  return std::nullopt;
}

std::optional<std::string> backend_native_lease_stale_reason(std::optional<bool> supported) {
  // A backend that does not mention leases is treated as one without them.
  if (supported == std::optional<bool>(true)) return std::nullopt;
  return std::string(kNativePathLeasesUnsupported);
}

// Probes in two phases, first health on all ports in parallel, then classification in turn. The
// report is empty when no client can be made or the probe is cancelled.
PortProbeReport probe_backend_ports_with_unanswered(const std::vector<std::uint16_t>& ports_to_leave_out,
                                                    const PortProbeSettings& settings,
                                                    const loopback_http::CancellationToken& cancel) {
  PortProbeReport report;
  auto handle = loopback_http::client(settings.request_timeout);
  if (!handle.ok()) return report;
  const loopback_http::ClientHandle client = *handle;

  // Every port at once: a hung listener costs one time limit, not one per port.
  std::vector<std::pair<std::uint16_t, std::future<HealthOutcome>>> tasks;
  tasks.reserve(settings.ports.size());
  for (const std::uint16_t port : settings.ports) {
    // Client handle, port and token are captured by value, so a task does not rely on this
    // function's local variables.
    tasks.emplace_back(port, framework::Runtime::instance().spawn_with_result(
                                 [client, port, cancel] { return probe_health(*client, port, cancel); }));
  }
  const auto left_out = [&](std::uint16_t port) {
    return std::find(ports_to_leave_out.begin(), ports_to_leave_out.end(), port) != ports_to_leave_out.end();
  };
  std::vector<std::pair<std::uint16_t, ListenerHealth>> answered;
  // Results are collected in the order of settings.ports, whichever port answers first. The choice
  // between probes of one kind depends on that order.
  for (auto& [port, task] : tasks) {
    try {
      // get() waits for the task and rethrows what it threw; catching inside the loop keeps one
      // failed port from losing the others.
      auto outcome = task.get();
      if (outcome.answer) {
        answered.emplace_back(port, std::move(*outcome.answer));
      } else if (outcome.timed_out_at_own_listener && !left_out(port)) {
        report.unanswered_own_ports.push_back(port);
      }
    } catch (...) {
      // A probe that failed inside gives no answer, like a silent port.
    }
  }

  // A cancelled probe's failed requests say nothing about the backends.
  if (cancel.cancelled()) return {};

  // Read once, so that all answers are compared with the same id.
  const auto expected_root_id = owner::read_expected_quarno_root_id();
  for (const auto& [port, health] : answered) {
    // Left-out ports were probed all the same; they are only not reported.
    if (left_out(port)) continue;
    // May send a sign-in request, one port at a time, so several slow backends add up their waits
    // here.
    report.probes.push_back(classify(*client, port, health, expected_root_id, cancel));
  }
  // A cancellation during classification makes the sign-in probe fail and would show up as a false
  // conflict or an unusable backend.
  if (cancel.cancelled()) return {};
  // The ports were gathered in the caller's order; sorting makes the list independent of it.
  std::sort(report.unanswered_own_ports.begin(), report.unanswered_own_ports.end());
  return report;
}

std::vector<BackendProbe> probe_backend_ports(const std::vector<std::uint16_t>& ports_to_leave_out,
                                              const PortProbeSettings& settings,
                                              const loopback_http::CancellationToken& cancel) {
  return probe_backend_ports_with_unanswered(ports_to_leave_out, settings, cancel).probes;
}

// Ranks conflict above attached above unusable and takes the first probe of the winning kind. With
// 8888 attached and 8890 in conflict, the result is the conflict on 8890.
BackendProbe choose_existing_backend(const std::vector<BackendProbe>& probes) {
  const BackendProbe* conflict = nullptr;
  const BackendProbe* attached = nullptr;
  const BackendProbe* unusable = nullptr;
  for (const auto& probe : probes) {
    // An ambiguous backend is logged and left alone; it neither blocks the start nor gets
    // attached.
    if (const auto* ambiguous = probe.get_if<BackendProbe::AmbiguousRoot>()) {
      log::info(kBackendProbeLogTarget, "Desktop preflight: skipping port {} ({})", ambiguous->port, ambiguous->reason);
    } else if (probe.is<BackendProbe::Conflict>()) {
      if (!conflict) conflict = &probe;
    } else if (probe.is<BackendProbe::Attached>()) {
      if (!attached) attached = &probe;
    } else if (probe.is<BackendProbe::Unusable>()) {
      if (!unusable) unusable = &probe;
    }
  }
  if (conflict) return *conflict;
  if (attached) return *attached;
  if (unusable) return *unusable;
  // Also the result when all probes were ambiguous.
  return BackendProbe::NoBackend{};
}

BackendProbe probe_existing_backends(const std::vector<std::uint16_t>& ports_to_leave_out,
                                     const PortProbeSettings& settings,
                                     const loopback_http::CancellationToken& cancel) {
  return choose_existing_backend(probe_backend_ports(ports_to_leave_out, settings, cancel));
}

}  // namespace zelvo::preflight
