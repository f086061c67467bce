#pragma once
// The shell's own version order: which version named by the update feed is
// newer than the running build. The grammar is a numeric triple followed by
// semantic-version text ("-" pre-release or "+" local part) or a numbered
// suffix (post, dev, rc, a, b), and the order ranks
//   dev < alpha < beta < rc = "-text" < release = "+local" < post.
// Distinct texts may compare equal ("1.0.0rc5" and "1.0.0-beta"), so compare
// pairs only and never sort with it.
//
// Nothing here trims the input: callers trim where they need to.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "backend_version/version.hpp"

namespace zelvo::desktop_update_policy {

// The numbered-suffix reader and the patch-end finder are the backend
// version rules' own; both grammars read suffixes the same way.
using backend_version::find_patch_end;
using backend_version::NumberedSuffix;
using backend_version::parse_numbered_suffix;

struct VersionSuffix {
  enum class Kind : std::uint8_t { Dev, Alpha, Beta, Rc, Text, Release, Local, Post };
  Kind kind = Kind::Release;
  std::uint64_t number = 0;  // Dev, Alpha, Beta, Rc, Post (an absent number is 0)
  std::string text;          // Text: the identifiers after "-", ASCII-lowercased
  bool operator==(const VersionSuffix&) const = default;
};

struct ParsedVersion {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  VersionSuffix suffix;
  bool operator==(const ParsedVersion&) const = default;
};

// None when the text is not a version of this grammar.
std::optional<ParsedVersion> parse_version(std::string_view text);
// The text after the patch digits; the empty text is Release.
std::optional<VersionSuffix> parse_version_suffix(std::string_view text);
// "rc10" -> ("rc", 10), "rc.1" -> ("rc.", 1); none without a non-empty
// non-digit prefix followed only by digits that fit 64 bits.
std::optional<std::pair<std::string_view, std::uint64_t>> split_alpha_numeric(std::string_view identifier);

std::strong_ordering compare_update_versions(const ParsedVersion& a, const ParsedVersion& b);

}  // namespace zelvo::desktop_update_policy
