/*
 * Asks a backend on a loopback port for its state, reads the answer into a DesktopLiveness and
 * judges it. fetch_liveness does the request and the parsing; liveness_verifies_metadata checks
 * that the answer matches the given metadata, and lifecycle_control_block_reason whether the
 * reported features allow control. The two judgements do no I/O and neither calls the other, so a
 * caller that needs both must make both calls.
 */
#include "desktop_backend_owner/liveness.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "desktop_backend_owner/json_fields.hpp"
#include "loopback_http/client.hpp"
#include "util/json.hpp"

namespace zelvo::desktop_backend_owner {

using nlohmann::json;

namespace {

// The order counts when an answer comes as an array: fields_object pairs elements with these names
// by position and wants exactly as many, so adding a name changes the accepted length.
constexpr std::string_view kLivenessFields[] = {
    "status",
    "service",
    "desktop_protocol_version",
    "desktop_manageability_version",
    "supports_desktop_auth",
    "supports_desktop_backend_ownership",
    "desktop_owner",
    "quarno_root_id",
};
constexpr std::string_view kOwnerFields[] = {"kind", "token_sha256"};

Result<HealthDesktopOwner> read_owner(const json& value) {
  auto object = ZTRY(detail::fields_object(value, kOwnerFields, "HealthDesktopOwner"));
  HealthDesktopOwner owner;
  owner.kind = ZTRY(detail::text_opt(object, "kind"));
  owner.token_sha256 = ZTRY(detail::text_opt(object, "token_sha256"));
  return owner;
}

}  // namespace

// Absent or null fields stay unset, but one field of the wrong type or range fails the whole read,
// such as a desktop_protocol_version of 70000, which does not fit u16.
Result<DesktopLiveness> parse_desktop_liveness(std::string_view body) {
  auto doc = ZTRY(util::json::parse_strict(body));
  auto object = ZTRY(detail::fields_object(doc, kLivenessFields, "DesktopLiveness"));
  DesktopLiveness l;
  l.status = ZTRY(detail::text_opt(object, "status"));
  l.service = ZTRY(detail::text_opt(object, "service"));
  l.desktop_protocol_version = ZTRY(detail::u16_opt(object, "desktop_protocol_version"));
  l.desktop_manageability_version = ZTRY(detail::u16_opt(object, "desktop_manageability_version"));
  l.supports_desktop_auth = ZTRY(detail::bool_opt(object, "supports_desktop_auth"));
  l.supports_desktop_backend_ownership = ZTRY(detail::bool_opt(object, "supports_desktop_backend_ownership"));
  // Null is sorted out by hand because read_owner would pass it to fields_object, which refuses it
  // as an invalid type.
  if (auto it = object.find("desktop_owner"); it != object.end() && !it->is_null()) l.desktop_owner = ZTRY(read_owner(*it));
  l.quarno_root_id = ZTRY(detail::text_opt(object, "quarno_root_id"));
  return l;
}

LivenessOutcome fetch_liveness(std::uint16_t port, std::chrono::nanoseconds timeout,
                               const loopback_http::CancellationToken& cancel) {
  auto client = loopback_http::client(timeout);
  if (!client.ok()) return LivenessError{client.error()};
  for (const std::string_view path : {std::string_view("/api/liveness"), std::string_view("/api/health")}) {
    auto result = (*client)->get(port, std::string(path), cancel);
    if (!result.ok()) return LivenessError{result.error()};
    const auto& response = result.response();
    // Only a 404 from the first path leads to the second. A transport error or another failing
    // status ends the search at once, and a 404 from both gives LivenessNothing.
    if (response.status == 404 && path == "/api/liveness") continue;
    if (!response.success()) return LivenessNothing{};
    auto parsed = parse_desktop_liveness(response.body);
    if (!parsed.ok()) return LivenessError{fmt::format("error decoding response body: {}", parsed.error())};
    return std::move(parsed).value();
  }
  return LivenessNothing{};
}

// An unset field counts as a mismatch, and each optional is tested before it is read. A healthy
// status and a known service name are not enough: the root id, owner kind and token hash must all
// match too.
bool liveness_verifies_metadata(const DesktopLiveness& l, const DesktopBackendMetadata& m) {
  if (!l.status || (*l.status != "healthy" && *l.status != "alive")) return false;
  if (!l.service || (*l.service != "Zelvo UI Backend" && *l.service != "Lornith UI Backend")) return false;
  if (!l.desktop_owner) return false;
  if (!l.quarno_root_id || *l.quarno_root_id != m.quarno_root_id) return false;
  if (!l.desktop_owner->kind || *l.desktop_owner->kind != kOwnerKind) return false;
  if (!l.desktop_owner->token_sha256 || *l.desktop_owner->token_sha256 != m.token_sha256) return false;
  return true;
}

// Gives the first reason in this order, so a backend with several gaps reports just one. Comparing
// against a filled optional makes an unset field block as well: an absent supports_desktop_auth
// has the same effect as false. For manageability, 0 blocks and any higher version passes.
std::optional<std::string> lifecycle_control_block_reason(const DesktopLiveness& l) {
  if (l.desktop_protocol_version != std::optional<std::uint16_t>(1)) return "desktop_protocol_incompatible";
  if (l.supports_desktop_auth != std::optional<bool>(true)) return "desktop_auth_unsupported";
  if (!l.desktop_manageability_version || *l.desktop_manageability_version == 0)
    return "desktop_manageability_unsupported";
  if (l.supports_desktop_backend_ownership != std::optional<bool>(true)) return "desktop_backend_ownership_unsupported";
  return std::nullopt;
}

}  // namespace zelvo::desktop_backend_owner
