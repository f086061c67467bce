#pragma once
// Backend version rules: the version grammar, the order on versions, the
// minimum every backend must meet and the build version a managed backend
// must meet. Pure functions of text.
//
// compare_versions is NOT a strict weak order (Rc == PreRelease whatever the
// payloads, while Rc 1 < Rc 2): compare pairs only, never sort with it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::backend_version {

inline constexpr std::string_view kMinimumDesktopBackendVersion = "2026.8.4";
inline constexpr std::string_view kBuildBackendVersion = "2026.10.11+202612110121.yarv";

struct VersionSuffix {
  enum class Kind { Dev, Alpha, Beta, Rc, PreRelease, Release, Local, Post };
  Kind kind = Kind::Release;
  std::uint64_t number = 0;  // Dev, Alpha, Beta, Rc, Post
  std::string text;          // PreRelease: ASCII-lowercased text after "-"
  bool operator==(const VersionSuffix&) const = default;
};

struct BackendVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  VersionSuffix suffix;
  bool operator==(const BackendVersion&) const = default;
};

std::optional<VersionSuffix> parse_version_suffix(std::string_view text);
std::optional<BackendVersion> parse_version(std::string_view text);
// -1, 0 or 1.
int compare_versions(const BackendVersion& a, const BackendVersion& b);

// The minimum rule: "desktop_backend_version_missing", "..._invalid",
// "..._too_old", or none.
std::optional<std::string> backend_version_stale_reason(const std::optional<std::string>& version);
// The minimum rule, then "desktop_backend_version_outdated" below the build version.
std::optional<std::string> managed_backend_version_stale_reason(const std::optional<std::string>& version);

// Standard unsigned decimal conversion: optional single "+", then one or
// more ASCII digits, fitting 64 bits.
std::optional<std::uint64_t> parse_u64_decimal(std::string_view text);

}  // namespace zelvo::backend_version
