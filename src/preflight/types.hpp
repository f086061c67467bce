#pragma once
// What the preflight's probes report and what the preflight answers: the
// managed install probe's outcome, one port's outcome of the existing-backend
// probe, the view of a verified owned backend that the decision reads, and
// the result the web interface receives (dispositions and reason codes).

#include <cstdint>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "util/result.hpp"

namespace zelvo::preflight {

// The managed install probe met the runtime launch lock held elsewhere.
inline constexpr std::string_view kManagedEnvironmentBusy = "managed_environment_busy";
// The managed working directory or a path setting cannot be used.
inline constexpr std::string_view kWorkingDirectoryUnavailable = "working_directory_unavailable";
inline constexpr std::string_view kPathSettingUnresolvable = "path_setting_unresolvable";

// Exactly "managed_environment_busy" (a longer text starting with it is not).
bool is_busy_reason(std::string_view reason);
// The part before the first ":" is "working_directory_unavailable" or
// "path_setting_unresolvable".
bool is_context_reason(std::string_view reason);

// The managed install: no tool, a usable tool, a tool that must be repaired
// or waited for, or no tool and no usable home folder.
struct ManagedProbe {
  struct Missing {
    bool operator==(const Missing&) const = default;
  };
  struct Ready {
    std::filesystem::path bin;
    bool operator==(const Ready&) const = default;
  };
  struct Stale {
    std::filesystem::path bin;
    std::string reason;
    bool operator==(const Stale&) const = default;
  };
  struct Unavailable {
    std::string reason;
    bool operator==(const Unavailable&) const = default;
  };
  using Variant = std::variant<Missing, Ready, Stale, Unavailable>;

  Variant value;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, ManagedProbe>>>
  ManagedProbe(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }

  // The tool of a Ready or Stale probe.
  const std::filesystem::path* bin() const;
  // The reason of a Stale or Unavailable probe.
  const std::string* reason() const;
  // Stale or Unavailable with a busy or context reason: never repaired
  // automatically, and its reason wins over a running owned backend's.
  bool is_held() const;

  // `Missing`, `Ready { bin: "/p" }`, `Stale { bin: "/p", reason: "r" }`,
  // `Unavailable { reason: "r" }`.
  std::string debug_string() const;

  bool operator==(const ManagedProbe&) const = default;
};

// One listening backend port, or none found. Every outcome but NoBackend
// carries its port; the last three also a reason code.
struct BackendProbe {
  struct NoBackend {
    bool operator==(const NoBackend&) const = default;
  };
  struct Attached {
    std::uint16_t port = 0;
    bool operator==(const Attached&) const = default;
  };
  struct Unusable {
    std::uint16_t port = 0;
    std::string reason;
    bool operator==(const Unusable&) const = default;
  };
  struct Conflict {
    std::uint16_t port = 0;
    std::string reason;
    bool operator==(const Conflict&) const = default;
  };
  struct AmbiguousRoot {
    std::uint16_t port = 0;
    std::string reason;
    bool operator==(const AmbiguousRoot&) const = default;
  };
  using Variant = std::variant<NoBackend, Attached, Unusable, Conflict, AmbiguousRoot>;

  Variant value;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V&&> &&
                                              !std::is_same_v<std::decay_t<V>, BackendProbe>>>
  BackendProbe(V&& v) : value(std::forward<V>(v)) {}

  template <class V>
  bool is() const { return std::holds_alternative<V>(value); }
  template <class V>
  const V* get_if() const { return std::get_if<V>(&value); }

  std::optional<std::uint16_t> port() const;
  const std::string* reason() const;

  // `NoBackend`, `Attached { port: 8888 }`, `Conflict { port: 8888, reason: "r" }`, ...
  std::string debug_string() const;

  bool operator==(const BackendProbe&) const = default;
};

// What the decision reads of a backend whose ownership by this shell, its
// liveness and its credentials were verified: its port and why it falls
// short of the desktop's requirements, if it does.
struct VerifiedOwnedBackendView {
  std::uint16_t port = 0;
  std::optional<std::string> stale_reason;
  bool operator==(const VerifiedOwnedBackendView&) const = default;
};

enum class DesktopPreflightDisposition {
  NotInstalled,
  ManagedReady,
  ManagedStale,
  OwnedReady,
  OwnedStale,
  AttachedReady,
  ExternalConflict,
};

// "not_installed", "managed_ready", ... as the web interface reads them.
std::string_view json_name(DesktopPreflightDisposition disposition);
// The variant name used in log lines: "NotInstalled", "AttachedReady", ...
std::string_view debug_name(DesktopPreflightDisposition disposition);

struct DesktopPreflightResult {
  DesktopPreflightDisposition disposition = DesktopPreflightDisposition::NotInstalled;
  std::optional<std::string> reason;
  std::optional<std::uint16_t> port;
  bool can_auto_repair = false;
  std::optional<std::filesystem::path> managed_bin;
  bool operator==(const DesktopPreflightResult&) const = default;
};

// The reply object with its five keys always present, in the order
// "disposition", "reason", "port", "can_auto_repair", "managed_bin"; absent
// values are null. Fails with "path contains invalid UTF-8 characters" when
// managed_bin cannot be written as JSON text.
Result<nlohmann::ordered_json> preflight_result_json(const DesktopPreflightResult& result);
// The same as compact JSON text.
Result<std::string> serialize_preflight_result(const DesktopPreflightResult& result);

// A text in quoted debug form: double quotes, with backslash escapes for
// quotes, backslashes and control characters, and \xNN for bytes that are
// not UTF-8.
std::string debug_quoted(std::string_view text);

std::ostream& operator<<(std::ostream& os, const ManagedProbe& probe);
std::ostream& operator<<(std::ostream& os, const BackendProbe& probe);
std::ostream& operator<<(std::ostream& os, DesktopPreflightDisposition disposition);

}  // namespace zelvo::preflight
