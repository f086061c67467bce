#pragma once
// Backend version rules: the version grammar, the order on versions, the
// minimum every backend must meet and the build version a managed backend
// must meet. Pure functions of text.
//
// compare_versions is NOT a strict weak order (Rc == PreRelease whatever the
// payloads, while Rc 1 < Rc 2): compare pairs only, never sort with it.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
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

// The pieces below are shared with the shell's own update order, which reads
// versions by the same grammar but orders them differently.

// Where the patch number ends: the byte position of the first character that
// is not an ASCII digit, or none when every character is one.
std::optional<std::size_t> find_patch_end(std::string_view text);

// One or more dot-separated identifiers, each a non-empty run of ASCII
// letters, digits and "-".
bool valid_dotted_identifiers(std::string_view text);

// The answer of one list of numbered-suffix prefixes.
struct NumberedSuffix {
  enum class Outcome {
    Matched,  // a prefix matched and the rest is a number (absent = 0)
    NoMatch,  // no prefix of this list starts the text: try the next list
    Invalid,  // a prefix matched but the rest is not a number
  };
  Outcome outcome = Outcome::NoMatch;
  std::uint64_t number = 0;
};

// Tries `prefixes` in order (byte-exact); the first one the text starts with
// decides.
NumberedSuffix parse_numbered_suffix(std::string_view text, std::span<const std::string_view> prefixes);

// The five numbered kinds' prefix lists, in the order they are tried:
// post-release, development, release candidate, alpha, beta.
enum class NumberedKind { Post, Dev, Rc, Alpha, Beta };
struct NumberedSuffixList {
  NumberedKind kind;
  std::span<const std::string_view> prefixes;
};
const std::array<NumberedSuffixList, 5>& numbered_suffix_lists();

}  // namespace zelvo::backend_version
