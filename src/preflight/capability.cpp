/*
 * Turns the managed tool's capability document into optional fields, then runs them through a
 * fixed ladder of checks whose first failure gives the reason code. Reading stops at the first
 * value of a wrong type, so the ladder sees only typed values or "not stated". The path-aware
 * check runs the ladder first and reads the ceiling file only when the reason is the outdated
 * code, which that file can then cancel. No state is kept between calls, so each such check reads
 * the file afresh.
 */
#include "preflight/capability.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "logging/log.hpp"
#include "backend_version/version.hpp"
#include "util/json.hpp"
#include "util/private_file.hpp"

namespace zelvo::preflight::managed {

namespace {
constexpr std::string_view kTarget = "zelvo_desktop::preflight::managed";

Error wrong_type(std::string_view key, const nlohmann::json& v, std::string_view expected) {
  return Error(fmt::format("invalid desktop capability: `{}` is {}, expected {}", key, util::json::describe_type(v),
                           expected));
}

// A null returns before `out` is touched, so it ends up like an absent key. An integer such as
// 70000 is refused instead of being cut to 4464.
Status read_u16(const nlohmann::json& v, std::string_view key, std::optional<std::uint16_t>& out) {
  if (v.is_null()) return ok();
  const auto n = util::json::as_u16(v);
  if (!n) return wrong_type(key, v, "an integer from 0 to 65535");
  out = *n;
  return ok();
}

Status read_bool(const nlohmann::json& v, std::string_view key, std::optional<bool>& out) {
  if (v.is_null()) return ok();
  if (!v.is_boolean()) return wrong_type(key, v, "a boolean");
  out = v.get<bool>();
  return ok();
}

// An empty text is kept as a stated value, which the stale-reason checks tell apart from an absent
// one.
Status read_text(const nlohmann::json& v, std::string_view key, std::optional<std::string>& out) {
  if (v.is_null()) return ok();
  if (!v.is_string()) return wrong_type(key, v, "a string");
  out = v.get<std::string>();
  return ok();
}

template <class T>
nlohmann::ordered_json or_null(const std::optional<T>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// The parent as a path walk sees it: none for the root or an empty path, the
// empty path for a bare file name (which then resolves in the working folder).
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  // The parent of a root is the root itself, so without this test the walk would never run out.
  // "/tool" gives "/" and then none; "bin/tool" gives "bin" and then the empty path.
  if (p.empty() || p == p.root_path()) return std::nullopt;
  return p.parent_path();
}

// Matched by exact text: if the version check's code were reworded, the ceiling exception would
// stop applying without a compile error.
bool is_outdated(const std::optional<std::string>& reason) {
  return reason && *reason == "desktop_backend_version_outdated";
}
}  // namespace

Result<DesktopCapability> desktop_capability_from_json(const nlohmann::json& value) {
  if (!value.is_object())
    return Error(fmt::format("invalid desktop capability: {}, expected an object", util::json::describe_type(value)));
  DesktopCapability c;
  // The parsed object iterates in key order, so with several bad values the error names the
  // alphabetically first key, not the first in the text.
  for (const auto& [key, v] : value.items()) {
    Status s = ok();
    if (key == "desktop_protocol_version") s = read_u16(v, key, c.desktop_protocol_version);
    else if (key == "desktop_manageability_version") s = read_u16(v, key, c.desktop_manageability_version);
    else if (key == "supports_api_only") s = read_bool(v, key, c.supports_api_only);
    else if (key == "supports_provision_desktop_auth") s = read_bool(v, key, c.supports_provision_desktop_auth);
    else if (key == "supports_desktop_backend_ownership") s = read_bool(v, key, c.supports_desktop_backend_ownership);
    else if (key == "desktop_auth_stale_reason") s = read_text(v, key, c.desktop_auth_stale_reason);
    else if (key == "quarno_install_ok") s = read_bool(v, key, c.quarno_install_ok);
    else if (key == "quarno_install_reason") s = read_text(v, key, c.quarno_install_reason);
    else if (key == "llama_runtime_ok") s = read_bool(v, key, c.llama_runtime_ok);
    else if (key == "llama_runtime_reason") s = read_text(v, key, c.llama_runtime_reason);
    else if (key == "version") s = read_text(v, key, c.version);
    if (!s) return std::move(s).take_error();
  }
  return c;
}

// Repeated keys have to be caught while the text is parsed, since the parsed object holds each key
// once.
Result<DesktopCapability> parse_desktop_capability(std::string_view text) {
  auto json = ZTRY(util::json::parse_strict(text));
  return desktop_capability_from_json(json);
}

// The order of the assignments is the order of the output. Reading the result back gives an equal
// struct, because nulls are read as absent.
nlohmann::ordered_json desktop_capability_to_json(const DesktopCapability& c) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["desktop_protocol_version"] = or_null(c.desktop_protocol_version);
  out["desktop_manageability_version"] = or_null(c.desktop_manageability_version);
  out["supports_api_only"] = or_null(c.supports_api_only);
  out["supports_provision_desktop_auth"] = or_null(c.supports_provision_desktop_auth);
  out["supports_desktop_backend_ownership"] = or_null(c.supports_desktop_backend_ownership);
  out["desktop_auth_stale_reason"] = or_null(c.desktop_auth_stale_reason);
  out["quarno_install_ok"] = or_null(c.quarno_install_ok);
  out["quarno_install_reason"] = or_null(c.quarno_install_reason);
  out["llama_runtime_ok"] = or_null(c.llama_runtime_ok);
  out["llama_runtime_reason"] = or_null(c.llama_runtime_reason);
  out["version"] = or_null(c.version);
  return out;
}

Result<FeedCeiling> parse_feed_ceiling(std::string_view text) {
  auto json = ZTRY(util::json::parse_strict(text));
  const nlohmann::json* requested = nullptr;
  const nlohmann::json* available = nullptr;
  if (json.is_object()) {
    if (auto it = json.find("requested"); it != json.end()) requested = &*it;
    if (auto it = json.find("available"); it != json.end()) available = &*it;
  } else if (json.is_array() && json.size() == 2) {
    requested = &json[0];
    available = &json[1];
  } else {
    return err(fmt::format("invalid feed ceiling: {}, expected an object or an array of two texts",
                           util::json::describe_type(json)));
  }
  if (!requested || !available) return err("invalid feed ceiling: `requested` and `available` are required");
  // A null value is refused here, unlike in the capability document, where it means "not stated".
  if (!requested->is_string() || !available->is_string())
    return err("invalid feed ceiling: `requested` and `available` must be texts");
  return FeedCeiling{requested->get<std::string>(), available->get<std::string>()};
}

std::optional<std::string> desktop_capability_stale_reason(const DesktopCapability& c) {
  // An empty optional compares unequal to any value, so an unstated protocol fails like a wrong
  // one; the `!= true` tests below work the same way.
  if (c.desktop_protocol_version != kDesktopProtocolVersion) return std::string("desktop_protocol_incompatible");
  if (c.supports_api_only != true) return std::string("desktop_api_only_unsupported");
  if (c.supports_provision_desktop_auth != true)
    // The tool's own reason is passed on as it is, an empty text included.
    return c.desktop_auth_stale_reason.value_or("desktop_auth_unsupported");
  // This is a minimum, so version 3 passes, while the protocol above must match exactly.
  if (!c.desktop_manageability_version || *c.desktop_manageability_version < kMinimumManageabilityVersion)
    return std::string("desktop_manageability_unsupported");
  if (c.supports_desktop_backend_ownership != true) return std::string("desktop_backend_ownership_unsupported");
  if (c.quarno_install_ok != true) return c.quarno_install_reason.value_or("quarno_install_incomplete");
  // Only an explicit false counts against the runtime.
  if (c.llama_runtime_ok == false) {
    // An empty reason is replaced by the general code here, whereas the sign-in and install
    // reasons are passed on even when empty.
    if (c.llama_runtime_reason && !c.llama_runtime_reason->empty()) return *c.llama_runtime_reason;
    return std::string("llama_runtime_incomplete");
  }
  // Runs last, so the version is judged only once every other requirement is met.
  return backend_version::managed_backend_version_stale_reason(c.version);
}

std::optional<std::string> managed_capability_stale_reason(const std::filesystem::path& bin_path,
                                                           const DesktopCapability& capability) {
  auto reason = desktop_capability_stale_reason(capability);
  // The version must be present because it is dereferenced below.
  if (!is_outdated(reason) || !capability.version) return reason;
  const auto parent = parent_of(bin_path);
  if (!parent) return reason;
  const auto grandparent = parent_of(*parent);
  if (!grandparent) return reason;

  // Every failure around the ceiling file keeps the install outdated.
  const auto text = util::read_file(*grandparent / kFeedCeilingFileName);
  if (!text) return reason;
  const auto ceiling = parse_feed_ceiling(*text);
  if (!ceiling) return reason;
  const auto installed = backend_version::parse_version(*capability.version);
  const auto available = backend_version::parse_version(ceiling->available);
  if (!installed || !available) return reason;
  // A ceiling recorded for another build's request never excuses anything.
  if (ceiling->requested != backend_version::kBuildBackendVersion) return reason;
  // With 1.4.0 available, an installed 1.4.0 is excused, but 1.3.9 stays outdated because an
  // update could still help.
  if (backend_version::compare_versions(*installed, *available) < 0) return reason;

  log::info(kTarget, "Managed preflight: backend {} is the newest the package index has; not repairing",
            *capability.version);
  return std::nullopt;
}

bool managed_capability_ready(const std::filesystem::path& bin_path, const DesktopCapability& capability) {
  // Tests whether a reason is present, not its text, so an empty reason still means not ready.
  return !managed_capability_stale_reason(bin_path, capability);
}

}  // namespace zelvo::preflight::managed
