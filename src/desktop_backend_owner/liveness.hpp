#pragma once
// What a backend on a loopback port says about itself on its
// unauthenticated liveness route, whether that proves an ownership record,
// and whether the backend can be managed by this shell.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "desktop_backend_owner/metadata.hpp"
#include "loopback_http/cancellation.hpp"
#include "util/result.hpp"

namespace zelvo::desktop_backend_owner {

struct HealthDesktopOwner {
  std::optional<std::string> kind;
  std::optional<std::string> token_sha256;
  bool operator==(const HealthDesktopOwner&) const = default;
};

// Fields in declaration order (an array answer holds them in this order).
struct DesktopLiveness {
  std::optional<std::string> status;
  std::optional<std::string> service;
  std::optional<std::uint16_t> desktop_protocol_version;
  std::optional<std::uint16_t> desktop_manageability_version;
  std::optional<bool> supports_desktop_auth;
  std::optional<bool> supports_desktop_backend_ownership;
  std::optional<HealthDesktopOwner> desktop_owner;
  std::optional<std::string> quarno_root_id;
  bool operator==(const DesktopLiveness&) const = default;
};

// Reads a liveness answer's body. A key given twice, a wrong type, a number
// outside u16 or text after the document makes it unreadable.
Result<DesktopLiveness> parse_desktop_liveness(std::string_view body);

// The outcome of fetch_liveness: an answer; nothing (a backend answered, but
// not with a usable liveness answer); or the HTTP client's error text.
struct LivenessNothing {};
struct LivenessError {
  std::string message;
};
using LivenessOutcome = std::variant<DesktopLiveness, LivenessNothing, LivenessError>;

// GET /api/liveness, and /api/health only when that answered 404, with the
// shared loopback client for `timeout`. Blocks: run it on a runtime task.
LivenessOutcome fetch_liveness(std::uint16_t port, std::chrono::nanoseconds timeout,
                               const loopback_http::CancellationToken& cancel = loopback_http::CancellationToken());

// True when the answer is of a working backend of an accepted service and
// names exactly the record's root id, kind and token hash.
bool liveness_verifies_metadata(const DesktopLiveness& liveness, const DesktopBackendMetadata& metadata);

// The first reason the backend cannot be managed by this shell, or none:
// "desktop_protocol_incompatible", "desktop_auth_unsupported",
// "desktop_manageability_unsupported", "desktop_backend_ownership_unsupported".
std::optional<std::string> lifecycle_control_block_reason(const DesktopLiveness& liveness);

}  // namespace zelvo::desktop_backend_owner
