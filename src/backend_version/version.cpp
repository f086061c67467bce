/*
 * Turns version text into three numbers and one suffix, orders two such versions, and names the
 * reason when a backend is too old. parse_version splits at the first two dots and hands whatever
 * follows the patch digits to parse_version_suffix, which goes through the numbered prefix lists.
 * The managed check runs the minimum check first and compares against the build version only when
 * that passes.
 */
#include "backend_version/version.hpp"

#include <array>

#include "util/text.hpp"

namespace zelvo::backend_version {

std::optional<std::uint64_t> parse_u64_decimal(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying: at v = 1844674407370955161 a final digit 5 still fits
    // and gives the 64-bit maximum, while 6 is turned down.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

std::optional<std::size_t> find_patch_end(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] < '0' || text[i] > '9') return i;
  return std::nullopt;
}

bool valid_dotted_identifiers(std::string_view t) {
  if (t.empty()) return false;
  std::size_t start = 0;
  for (;;) {
    const auto dot = t.find('.', start);
    // A trailing dot leaves start equal to the size, which substr allows; it yields an empty
    // identifier, so "a." fails just as "a..b" does.
    const auto id = t.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (id.empty()) return false;
    for (char c : id) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return false;
    }
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

NumberedSuffix parse_numbered_suffix(std::string_view text, std::span<const std::string_view> prefixes) {
  using O = NumberedSuffix::Outcome;
  for (const auto prefix : prefixes) {
    if (!util::starts_with(text, prefix)) continue;
    const auto rest = text.substr(prefix.size());
    if (rest.empty()) return {O::Matched, 0};
    // Once a prefix matches, no later one is tried: "alpha1" matches "a", leaves "lpha1" and is
    // Invalid.
    const auto n = parse_u64_decimal(rest);
    if (!n) return {O::Invalid, 0};
    return {O::Matched, *n};
  }
  return {O::NoMatch, 0};
}

const std::array<NumberedSuffixList, 5>& numbered_suffix_lists() {
  // The lists keep spans into these arrays, so the arrays must be static to outlive the call.
  static constexpr std::string_view post[] = {".post", "post"};
  static constexpr std::string_view dev[] = {".dev", "dev"};
  static constexpr std::string_view rc[] = {".rc", "rc"};
  static constexpr std::string_view alpha[] = {"a"};
  static constexpr std::string_view beta[] = {"b"};
  static const std::array<NumberedSuffixList, 5> lists = {{
      {NumberedKind::Post, post},
      {NumberedKind::Dev, dev},
      {NumberedKind::Rc, rc},
      {NumberedKind::Alpha, alpha},
      {NumberedKind::Beta, beta},
  }};
  return lists;
}

namespace {
// Decides between versions with the same three numbers: 2026.8.4rc1 ranks below 2026.8.4, and
// 2026.8.4.post1 above it.
int rank(VersionSuffix::Kind k) {
  using K = VersionSuffix::Kind;
  switch (k) {
    case K::Dev: return 0;
    case K::Alpha: return 1;
    case K::Beta: return 2;
    case K::Rc:
    case K::PreRelease: return 3;
    case K::Release:
    case K::Local: return 4;
    case K::Post: return 5;
  }
  return 4;
}

int cmp_u64(std::uint64_t a, std::uint64_t b) { return a < b ? -1 : (a > b ? 1 : 0); }

VersionSuffix::Kind numbered_kind(NumberedKind kind) {
  using K = VersionSuffix::Kind;
  switch (kind) {
    case NumberedKind::Post: return K::Post;
    case NumberedKind::Dev: return K::Dev;
    case NumberedKind::Rc: return K::Rc;
    case NumberedKind::Alpha: return K::Alpha;
    case NumberedKind::Beta: return K::Beta;
  }
  return K::Release;
}
}  // namespace

std::optional<VersionSuffix> parse_version_suffix(std::string_view s) {
  using K = VersionSuffix::Kind;
  if (s.empty()) return VersionSuffix{K::Release, 0, {}};
  if (s.front() == '+') {
    if (!valid_dotted_identifiers(s.substr(1))) return std::nullopt;
    // The text after "+" is checked but not kept, so versions that differ only there compare
    // equal.
    return VersionSuffix{K::Local, 0, {}};
  }
  if (s.front() == '-') {
    if (!valid_dotted_identifiers(s.substr(1))) return std::nullopt;
    // Lowercased here so that compare_versions can compare bytes and still treat "-RC1" and "-rc1"
    // alike.
    return VersionSuffix{K::PreRelease, 0, util::to_lower_ascii(s.substr(1))};
  }
  for (const auto& list : numbered_suffix_lists()) {
    const auto found = parse_numbered_suffix(s, list.prefixes);
    if (found.outcome == NumberedSuffix::Outcome::NoMatch) continue;
    if (found.outcome == NumberedSuffix::Outcome::Invalid) return std::nullopt;
    return VersionSuffix{numbered_kind(list.kind), found.number, {}};
  }
  return std::nullopt;
}

std::optional<BackendVersion> parse_version(std::string_view text) {
  const std::string_view t = util::trim_unicode_ws(text);
  const auto d1 = t.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  const auto d2 = t.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  const auto major = parse_u64_decimal(t.substr(0, d1));
  const auto minor = parse_u64_decimal(t.substr(d1 + 1, d2 - d1 - 1));
  if (!major || !minor) return std::nullopt;
  const std::string_view rest = t.substr(d2 + 1);
  // For "2026.8.4rc1" the rest is "4rc1", digits is 1 and the suffix is "rc1". For "1.2." the rest
  // is empty, so digits is 0 and the text is turned down.
  const std::size_t digits = find_patch_end(rest).value_or(rest.size());
  if (digits == 0) return std::nullopt;
  const auto suffix = parse_version_suffix(rest.substr(digits));
  if (!suffix) return std::nullopt;
  // This part holds only digits, so it fails only when the number overflows 64 bits.
  const auto patch = parse_u64_decimal(rest.substr(0, digits));
  if (!patch) return std::nullopt;
  return BackendVersion{*major, *minor, *patch, *suffix};
}

int compare_versions(const BackendVersion& a, const BackendVersion& b) {
  using K = VersionSuffix::Kind;
  if (int c = cmp_u64(a.major, b.major)) return c;
  if (int c = cmp_u64(a.minor, b.minor)) return c;
  if (int c = cmp_u64(a.patch, b.patch)) return c;
  const int ra = rank(a.suffix.kind), rb = rank(b.suffix.kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  const K ka = a.suffix.kind, kb = b.suffix.kind;
  if (ka == K::PreRelease && kb == K::PreRelease) {
    // Bytes are compared, not numbers: "beta.10" comes before "beta.2".
    const int c = a.suffix.text.compare(b.suffix.text);
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  if (ka == kb && (ka == K::Dev || ka == K::Alpha || ka == K::Beta || ka == K::Rc || ka == K::Post))
    return cmp_u64(a.suffix.number, b.suffix.number);
  // Rc against PreRelease, Release against Local: equal.
  return 0;
}

std::optional<std::string> backend_version_stale_reason(const std::optional<std::string>& version) {
  if (!version) return std::string("desktop_backend_version_missing");
  // The dereference relies on the constant being valid version text; one that does not parse would
  // be undefined behaviour here.
  static const BackendVersion minimum = *parse_version(kMinimumDesktopBackendVersion);
  const auto parsed = parse_version(*version);
  if (parsed && compare_versions(*parsed, minimum) >= 0) return std::nullopt;
  if (*version == "dev") return std::string("desktop_backend_version_invalid");
  if (version->empty()) return std::string("desktop_backend_version_missing");
  if (!parsed) return std::string("desktop_backend_version_invalid");
  return std::string("desktop_backend_version_too_old");
}

std::optional<std::string> managed_backend_version_stale_reason(const std::optional<std::string>& version) {
  if (auto reason = backend_version_stale_reason(version)) return reason;
  static const BackendVersion build = *parse_version(kBuildBackendVersion);
  // The version is known to parse here, because the check above gives no reason only for text that
  // parsed. A backend at 2026.8.4 meets the minimum but is outdated, since minor 8 is below the
  // build's 10; plain 2026.10.11 passes, as the build's "+" suffix ranks equal to a release.
  if (compare_versions(*parse_version(*version), build) < 0) return std::string("desktop_backend_version_outdated");
  return std::nullopt;
}

}  // namespace zelvo::backend_version
