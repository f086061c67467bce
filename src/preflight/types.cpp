/*
 * Gives the preflight's value types their behaviour: access to the path, port or reason inside a
 * probe's variant, the tests that sort reason codes, and the text forms. Dispositions have two
 * sets of names, one for the JSON reply and one for logs. The JSON path runs from the result
 * through preflight_result_json to serialize_preflight_result, and text that is not UTF-8 ends it
 * with an error. The debug path uses debug_quoted, which accepts any bytes.
 */
#include "preflight/types.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "util/text.hpp"

namespace zelvo::preflight {

bool is_busy_reason(std::string_view reason) { return reason == kManagedEnvironmentBusy; }

bool is_context_reason(std::string_view reason) {
  // Without a colon, find gives npos and substr keeps the whole text, so a bare code matches as
  // well as one with detail such as "path_setting_unresolvable: HOME".
  const auto code = reason.substr(0, reason.find(':'));
  return code == kWorkingDirectoryUnavailable || code == kPathSettingUnresolvable;
}

// The pointer refers into this probe, so it is valid only while the probe lives and its value is
// not replaced. Missing and Unavailable give null.
const std::filesystem::path* ManagedProbe::bin() const {
  if (const auto* r = get_if<Ready>()) return &r->bin;
  if (const auto* s = get_if<Stale>()) return &s->bin;
  return nullptr;
}

// Null for Missing and Ready; the pointer's lifetime is bound to the probe, as with bin().
const std::string* ManagedProbe::reason() const {
  if (const auto* s = get_if<Stale>()) return &s->reason;
  if (const auto* u = get_if<Unavailable>()) return &u->reason;
  return nullptr;
}

// Missing and Ready are never held, since they have no reason. A Stale probe with any other reason
// is not held either and stays open to repair.
bool ManagedProbe::is_held() const {
  const std::string* r = reason();
  return r && (is_busy_reason(*r) || is_context_reason(*r));
}

std::string ManagedProbe::debug_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, Missing>) {
          return "Missing";
        } else if constexpr (std::is_same_v<V, Ready>) {
          // Doubled braces are fmt's escape for literal ones, so only the single pair is a
          // placeholder.
          return fmt::format("Ready {{ bin: {} }}", debug_quoted(v.bin.native()));
        } else if constexpr (std::is_same_v<V, Stale>) {
          return fmt::format("Stale {{ bin: {}, reason: {} }}", debug_quoted(v.bin.native()), debug_quoted(v.reason));
        } else {
          return fmt::format("Unavailable {{ reason: {} }}", debug_quoted(v.reason));
        }
      },
      value);
}

std::optional<std::uint16_t> BackendProbe::port() const {
  return std::visit(
      [](const auto& v) -> std::optional<std::uint16_t> {
        // Every alternative except NoBackend must have a port member, or this visitor does not
        // compile.
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, NoBackend>)
          return std::nullopt;
        else
          return v.port;
      },
      value);
}

const std::string* BackendProbe::reason() const {
  if (const auto* u = get_if<Unusable>()) return &u->reason;
  if (const auto* c = get_if<Conflict>()) return &c->reason;
  if (const auto* a = get_if<AmbiguousRoot>()) return &a->reason;
  return nullptr;
}

std::string BackendProbe::debug_string() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, NoBackend>) {
          return "NoBackend";
        } else if constexpr (std::is_same_v<V, Attached>) {
          return fmt::format("Attached {{ port: {} }}", v.port);
        } else {
          // The three alternatives with a reason share this branch. A new alternative with a port
          // and a reason would compile and be printed as AmbiguousRoot unless it is named here.
          const char* name = std::is_same_v<V, Unusable> ? "Unusable" : std::is_same_v<V, Conflict> ? "Conflict" : "AmbiguousRoot";
          return fmt::format("{} {{ port: {}, reason: {} }}", name, v.port, debug_quoted(v.reason));
        }
      },
      value);
}

std::string_view json_name(DesktopPreflightDisposition d) {
  using D = DesktopPreflightDisposition;
  switch (d) {
    case D::NotInstalled: return "not_installed";
    case D::ManagedReady: return "managed_ready";
    case D::ManagedStale: return "managed_stale";
    case D::OwnedReady: return "owned_ready";
    case D::OwnedStale: return "owned_stale";
    case D::AttachedReady: return "attached_ready";
    case D::ExternalConflict: return "external_conflict";
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new disposition lacks its case.
  return "not_installed";
}

std::string_view debug_name(DesktopPreflightDisposition d) {
  using D = DesktopPreflightDisposition;
  switch (d) {
    case D::NotInstalled: return "NotInstalled";
    case D::ManagedReady: return "ManagedReady";
    case D::ManagedStale: return "ManagedStale";
    case D::OwnedReady: return "OwnedReady";
    case D::OwnedStale: return "OwnedStale";
    case D::AttachedReady: return "AttachedReady";
    case D::ExternalConflict: return "ExternalConflict";
  }
  return "NotInstalled";
}

Result<nlohmann::ordered_json> preflight_result_json(const DesktopPreflightResult& r) {
  // ordered_json keeps insertion order, so the order of the assignments below is the order of keys
  // in the reply.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["disposition"] = std::string(json_name(r.disposition));
  // Both branches are wrapped because the conditional operator needs a common type for text and
  // null.
  out["reason"] = r.reason ? nlohmann::ordered_json(*r.reason) : nlohmann::ordered_json(nullptr);
  out["port"] = r.port ? nlohmann::ordered_json(*r.port) : nlohmann::ordered_json(nullptr);
  out["can_auto_repair"] = r.can_auto_repair;
  if (r.managed_bin) {
    const std::string& text = r.managed_bin->native();
    // A native path can hold arbitrary bytes. Checking here gives the path its own error message,
    // before dump() would throw on it.
    if (!util::is_valid_utf8(text)) return err("path contains invalid UTF-8 characters");
    out["managed_bin"] = text;
  } else {
    out["managed_bin"] = nullptr;
  }
  return out;
}

Result<std::string> serialize_preflight_result(const DesktopPreflightResult& result) {
  auto json = ZTRY(preflight_result_json(result));
  try {
    // Without an indent argument dump() writes compact text, and it throws on strings that are not
    // UTF-8.
    return json.dump();
  } catch (const nlohmann::json::exception& e) {
    // A reason that is not UTF-8 cannot be written as JSON text either.
    return err(e.what());
  }
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = 0;
    const std::size_t n = util::decode_utf8(text, pos, cp);
    // No character decodes at this position, so a single byte is escaped and decoding resumes at
    // the next one: byte 0xFF becomes \xFF, and the text after it stays readable.
    if (n == 0) {
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(text[pos]));
      ++pos;
      continue;
    }
    switch (cp) {
      case U'"': out += "\\\""; break;
      case U'\\': out += "\\\\"; break;
      case U'\n': out += "\\n"; break;
      case U'\r': out += "\\r"; break;
      case U'\t': out += "\\t"; break;
      case U'\0': out += "\\0"; break;
      default:
        if (cp < 0x20 || (cp >= 0x7F && cp < 0xA0))
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        else
          out.append(text.substr(pos, n));
    }
    pos += n;
  }
  out += '"';
  return out;
}

std::ostream& operator<<(std::ostream& os, const ManagedProbe& probe) { return os << probe.debug_string(); }
std::ostream& operator<<(std::ostream& os, const BackendProbe& probe) { return os << probe.debug_string(); }
// Streams the log name and not the JSON one: OwnedReady, not owned_ready.
std::ostream& operator<<(std::ostream& os, DesktopPreflightDisposition d) { return os << debug_name(d); }

}  // namespace zelvo::preflight
