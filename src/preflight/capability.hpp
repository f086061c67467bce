#pragma once
// The managed backend's desktop capability document (what its command-line
// tool prints for "quarno desktop-capabilities --json"), the rules that judge
// it ready or stale, and the feed-ceiling file that can excuse a backend
// older than this build wants when the package index offers nothing newer.

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::preflight::managed {

inline constexpr std::uint16_t kDesktopProtocolVersion = 1;
inline constexpr std::uint16_t kMinimumManageabilityVersion = 2;
inline constexpr std::string_view kFeedCeilingFileName = "zelvo_feed_ceiling.json";

// Every key is optional; an absent key and a JSON null both mean "not stated".
struct DesktopCapability {
  std::optional<std::uint16_t> desktop_protocol_version;
  std::optional<std::uint16_t> desktop_manageability_version;
  std::optional<bool> supports_api_only;
  std::optional<bool> supports_provision_desktop_auth;
  std::optional<bool> supports_desktop_backend_ownership;
  std::optional<std::string> desktop_auth_stale_reason;
  std::optional<bool> quarno_install_ok;
  std::optional<std::string> quarno_install_reason;
  std::optional<bool> llama_runtime_ok;
  std::optional<std::string> llama_runtime_reason;
  std::optional<std::string> version;
  bool operator==(const DesktopCapability&) const = default;
};

// Reads a document from one JSON value. Unknown keys are ignored; a value
// of the wrong JSON type or an integer outside 0..65535 makes the document
// unreadable (an error naming the key).
Result<DesktopCapability> desktop_capability_from_json(const nlohmann::json& value);
// Reads a whole text: one JSON value, only white space after it, no key
// given twice.
Result<DesktopCapability> parse_desktop_capability(std::string_view text);
// All eleven keys in document order, null for what is not stated.
nlohmann::ordered_json desktop_capability_to_json(const DesktopCapability& capability);

// The content of "zelvo_feed_ceiling.json": an object {requested, available}
// or an array of the two texts in that order.
struct FeedCeiling {
  std::string requested;
  std::string available;
  bool operator==(const FeedCeiling&) const = default;
};
Result<FeedCeiling> parse_feed_ceiling(std::string_view text);

// The capability checks alone; none means acceptable.
std::optional<std::string> desktop_capability_stale_reason(const DesktopCapability& capability);
// The capability checks, then the feed-ceiling exception for an outdated
// backend; `bin_path` (the managed tool) only locates the ceiling file in
// its grandparent folder.
std::optional<std::string> managed_capability_stale_reason(const std::filesystem::path& bin_path,
                                                           const DesktopCapability& capability);
bool managed_capability_ready(const std::filesystem::path& bin_path, const DesktopCapability& capability);

}  // namespace zelvo::preflight::managed
