/*
 * Parses version texts and orders them for the update check. parse_version cuts the text at its
 * first two dots, separates the patch number from what follows it and hands the rest to
 * parse_version_suffix, which reduces it to a kind with a number or a lower-case text.
 * compare_update_versions goes from major to patch, then by the rank of the kind, and looks at
 * numbers or texts only when the ranks are equal. A text that breaks the form gives none instead
 * of a partial version, so the comparison sees only complete ones.
 */
#include "desktop_update_policy/version.hpp"

#include <array>

#include "util/text.hpp"

namespace zelvo::desktop_update_policy {

namespace {

using Kind = VersionSuffix::Kind;

// Indexed by Kind: Rc shares its rank with Text, Release with Local.
constexpr std::array<std::uint8_t, 8> kSuffixRank = {0, 1, 2, 3, 3, 4, 4, 5};

// The table is indexed by the enumerator's value, so adding or reordering a Kind means changing
// the table with it.
std::uint8_t rank(Kind kind) { return kSuffixRank[static_cast<std::size_t>(kind)]; }

Kind kind_of(backend_version::NumberedKind kind) {
  using N = backend_version::NumberedKind;
  switch (kind) {
    case N::Post: return Kind::Post;
    case N::Dev: return Kind::Dev;
    case N::Rc: return Kind::Rc;
    case N::Alpha: return Kind::Alpha;
    case N::Beta: return Kind::Beta;
  }
  // Reached only by a value outside the enumerators handled above.
  return Kind::Release;
}

// A numeric identifier: only ASCII digits, and a value that fits 64 bits.
std::optional<std::uint64_t> numeric_identifier(std::string_view id) {
  // The plus sign is refused here so that "+5" counts as text, not as the number 5.
  if (id.empty() || id.front() == '+') return std::nullopt;
  return backend_version::parse_u64_decimal(id);
}

std::strong_ordering compare_bytes(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

std::strong_ordering compare_identifiers(std::string_view a, std::string_view b) {
  const auto na = numeric_identifier(a);
  const auto nb = numeric_identifier(b);
  // Two numbers compare by value, so 9 comes before 10. A number against text is always the
  // lesser, whatever the text.
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  const auto sa = split_alpha_numeric(a);
  const auto sb = split_alpha_numeric(b);
  // With the same leading letters the numbers decide: "rc9" comes before "rc10", where a plain
  // byte comparison would reverse them. Different letters, as in "alpha2" and "beta1", fall
  // through to bytes.
  if (sa && sb && sa->first == sb->first) return sa->second <=> sb->second;
  return compare_bytes(a, b);
}

// Dot-separated identifiers pair by pair; with every pair equal, more
// identifiers are greater.
std::strong_ordering compare_text(std::string_view a, std::string_view b) {
  for (;;) {
    const std::size_t da = a.find('.');
    const std::size_t db = b.find('.');
    // Without a dot the position is npos, and substr then takes the whole remainder as the last
    // identifier.
    if (const auto c = compare_identifiers(a.substr(0, da), b.substr(0, db)); c != 0) return c;
    const bool more_a = da != std::string_view::npos;
    const bool more_b = db != std::string_view::npos;
    // True counts as greater than false, so "beta.1" comes after "beta", and two texts that end
    // together are equal.
    if (!more_a || !more_b) return more_a <=> more_b;
    a.remove_prefix(da + 1);
    b.remove_prefix(db + 1);
  }
}

// Rc(n) against Text(t): only a text "rc<m>" carries a number to compare.
std::strong_ordering compare_rc_with_text(std::uint64_t n, std::string_view text) {
  const auto split = split_alpha_numeric(text);
  // "rc" is matched in lower case only, which works because parse_version_suffix has already
  // lowered the text. rc2 against "-RC3" thus compares 2 with 3.
  if (split && split->first == "rc") return n <=> split->second;
  return std::strong_ordering::equal;
}

}  // namespace

std::optional<VersionSuffix> parse_version_suffix(std::string_view text) {
  if (text.empty()) return VersionSuffix{Kind::Release, 0, {}};
  if (text.front() == '+') {
    if (!backend_version::valid_dotted_identifiers(text.substr(1))) return std::nullopt;
    // The text after the plus sign is checked but not kept, so 1.2.3+a and 1.2.3+b compare equal.
    return VersionSuffix{Kind::Local, 0, {}};
  }
  if (text.front() == '-') {
    if (!backend_version::valid_dotted_identifiers(text.substr(1))) return std::nullopt;
    return VersionSuffix{Kind::Text, 0, util::to_lower_ascii(text.substr(1))};
  }
  // The first list with a matching prefix decides. A match with an invalid number rejects the
  // whole version; later lists are not tried.
  for (const auto& list : backend_version::numbered_suffix_lists()) {
    const auto found = parse_numbered_suffix(text, list.prefixes);
    if (found.outcome == NumberedSuffix::Outcome::NoMatch) continue;
    if (found.outcome == NumberedSuffix::Outcome::Invalid) return std::nullopt;
    return VersionSuffix{kind_of(list.kind), found.number, {}};
  }
  return std::nullopt;
}

// "1.2.3-beta.4" gives major 1, minor 2, patch 3 and the text "beta.4": only the first two dots
// separate numbers, and later ones belong to the rest.
std::optional<ParsedVersion> parse_version(std::string_view text) {
  const std::size_t d1 = text.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const std::size_t d2 = text.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = backend_version::parse_u64_decimal(text.substr(0, d1));
  const auto minor = backend_version::parse_u64_decimal(text.substr(d1 + 1, d2 - d1 - 1));
  if (!major || !minor) return std::nullopt;
  const std::string_view rest = text.substr(d2 + 1);
  // With no patch end found, the whole rest is the patch number and the suffix is empty, which
  // makes it a Release.
  const std::size_t patch_end = find_patch_end(rest).value_or(rest.size());
  if (patch_end == 0) return std::nullopt;
  const auto patch = backend_version::parse_u64_decimal(rest.substr(0, patch_end));
  if (!patch) return std::nullopt;
  auto suffix = parse_version_suffix(rest.substr(patch_end));
  if (!suffix) return std::nullopt;
  return ParsedVersion{*major, *minor, *patch, std::move(*suffix)};
}

// "rc10" gives "rc" and 10. There is no result for "beta" (no digit), "10" (no letters before it)
// or "rc1a" (more than digits after the first one). The returned prefix is a view into
// `identifier`.
std::optional<std::pair<std::string_view, std::uint64_t>> split_alpha_numeric(std::string_view identifier) {
  const std::size_t digits = identifier.find_first_of("0123456789");
  if (digits == std::string_view::npos || digits == 0) return std::nullopt;
  const std::string_view number = identifier.substr(digits);
  const auto value = numeric_identifier(number);
  if (!value) return std::nullopt;
  return std::pair{identifier.substr(0, digits), *value};
}

std::strong_ordering compare_update_versions(const ParsedVersion& a, const ParsedVersion& b) {
  if (const auto c = a.major <=> b.major; c != 0) return c;
  if (const auto c = a.minor <=> b.minor; c != 0) return c;
  if (const auto c = a.patch <=> b.patch; c != 0) return c;
  const Kind ka = a.suffix.kind;
  const Kind kb = b.suffix.kind;
  if (const auto c = rank(ka) <=> rank(kb); c != 0) return c;
  // Text, Release and Local carry no number, so only the numbered kinds are decided here.
  if (ka == kb && ka != Kind::Text && ka != Kind::Release && ka != Kind::Local) return a.suffix.number <=> b.suffix.number;
  if (ka == Kind::Rc && kb == Kind::Text) return compare_rc_with_text(a.suffix.number, b.suffix.text);
  // compare_rc_with_text expects the Rc side first; comparing 0 with its result turns the answer
  // round for the swapped operands.
  if (ka == Kind::Text && kb == Kind::Rc) return 0 <=> compare_rc_with_text(b.suffix.number, a.suffix.text);
  if (ka == Kind::Text && kb == Kind::Text) return compare_text(a.suffix.text, b.suffix.text);
  // Release and Local, in any combination.
  return std::strong_ordering::equal;
}

}  // namespace zelvo::desktop_update_policy
