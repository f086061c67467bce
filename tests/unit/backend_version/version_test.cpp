/*
 * Checks how backend version texts are parsed, ordered and judged for age. Two rules build on the
 * same order: a lower floor at 2026.8.4 and a stricter one at 2026.10.11 for managed backends.
 * Each rule answers with a reason code, or with no value when the version is acceptable. The last
 * two tests cover the comparison and the suffix parser, where most of the edge cases lie.
 */
#include <gtest/gtest.h>

#include "backend_version/version.hpp"

using namespace zelvo::backend_version;

namespace {
std::optional<std::string> none() { return std::nullopt; }
std::optional<std::string> s(const char* t) { return std::string(t); }
}  // namespace

// The floor itself passes, but its pre-releases do not: 2026.8.4rc1 sorts below 2026.8.4, while
// 2026.8.5rc1 lies above it. A post release does not lift 2026.8.3 over the floor.
TEST(BackendVersion, MinimumRule) {
  struct Case {
    std::optional<std::string> version;
    std::optional<std::string> reason;
  };
  // Surrounding white space is ignored, yet a text of spaces alone is invalid; only an empty or
  // absent one counts as missing. 18446744073709551616 is 2 to the power of 64, one more than 64
  // bits hold, and must be refused rather than wrap round to 0.
  const Case cases[] = {
      {s("2026.8.4"), none()},
      {s(" 2026.8.4\n"), none()},
      {s("2026.8.4+cu128"), none()},
      {s("2026.8.5rc1"), none()},
      {s("2027.1.1"), none()},
      {s("2026.08.04"), none()},
      {s("2026.8.4rc1"), s("desktop_backend_version_too_old")},
      {s("2026.8.4-beta"), s("desktop_backend_version_too_old")},
      {s("2026.8.3.post9"), s("desktop_backend_version_too_old")},
      {s("2026.1.0"), s("desktop_backend_version_too_old")},
      {s("v2026.8.4"), s("desktop_backend_version_invalid")},
      {s("2026.8"), s("desktop_backend_version_invalid")},
      {s("latest"), s("desktop_backend_version_invalid")},
      {s("   "), s("desktop_backend_version_invalid")},
      {s("2026.8.4alpha"), s("desktop_backend_version_invalid")},
      {s("dev"), s("desktop_backend_version_invalid")},
      {s("2026.8.+4"), s("desktop_backend_version_invalid")},
      {s("2026.8.18446744073709551616"), s("desktop_backend_version_invalid")},
      {s(""), s("desktop_backend_version_missing")},
      {none(), s("desktop_backend_version_missing")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(backend_version_stale_reason(c.version), c.reason) << (c.version ? *c.version : "<absent>");
}

// The lower floor takes precedence: 2026.8.1 fails both and is reported as too old, not as
// outdated. Parts compare as numbers, so 2026.9.30 comes before 2026.10.11.
TEST(BackendVersion, ManagedRule) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"2026.10.11", none()},
      {"2026.10.11.post1", none()},
      {"2026.10.11+202612110121.yarv", none()},
      {"2026.10.11rc2", s("desktop_backend_version_outdated")},
      {"2026.10.10.post5", s("desktop_backend_version_outdated")},
      {"2026.9.30", s("desktop_backend_version_outdated")},
      {"2026.8.1", s("desktop_backend_version_too_old")},
  };
  for (const auto& [v, reason] : cases) EXPECT_EQ(managed_backend_version_stale_reason(std::string(v)), reason) << v;
}

TEST(BackendVersion, Order) {
  // Dereferences the parse result unchecked, so use it only with texts that are valid versions.
  auto v = [](const char* t) { return *parse_version(t); };
  const char* chain[] = {"2026.8.4.dev1", "2026.8.4a1", "2026.8.4b1", "2026.8.4rc1", "2026.8.4", "2026.8.4.post1"};
  // Six entries give five neighbouring pairs, each compared both ways to show that the order is
  // antisymmetric.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_EQ(compare_versions(v(chain[i]), v(chain[i + 1])), -1) << chain[i] << " < " << chain[i + 1];
    EXPECT_EQ(compare_versions(v(chain[i + 1]), v(chain[i])), 1);
  }
  // The compact and the dashed form compare as equal even with different numbers, 2 against 1.
  EXPECT_EQ(compare_versions(v("2026.8.4rc2"), v("2026.8.4-rc.1")), 0) << "Rc and PreRelease rank alike";
  EXPECT_EQ(compare_versions(v("2026.8.4-alpha"), v("2026.8.4-beta")), -1);
  EXPECT_EQ(compare_versions(v("2026.8.4-RC"), v("2026.8.4-rc")), 0);
  EXPECT_EQ(compare_versions(v("2026.8.4-rc"), v("2026.8.4-rc.1")), -1) << "a proper prefix orders first";
  // Numeric order: as text, "10" would sort before "9".
  EXPECT_EQ(compare_versions(v("2026.8.4rc10"), v("2026.8.4rc9")), 1);
  EXPECT_EQ(compare_versions(v("2026.10.11"), v("2026.10.11+202612110121.yarv")), 0);
}

TEST(BackendVersion, SuffixForms) {
  using K = VersionSuffix::Kind;
  struct Case {
    const char* text;
    std::optional<VersionSuffix> suffix;
  };
  // A missing number reads as 0, and one plus sign before the digits is accepted, so "rc+3" gives
  // 3 while "rc+" fails. Pre-release text is kept in lower case; local text is checked but not
  // kept. Empty parts, as in "+a..b", and underscores are refused.
  const Case cases[] = {
      {"rc", VersionSuffix{K::Rc, 0, {}}},
      {".post", VersionSuffix{K::Post, 0, {}}},
      {"rc+3", VersionSuffix{K::Rc, 3, {}}},
      {"post2", VersionSuffix{K::Post, 2, {}}},
      {".dev7", VersionSuffix{K::Dev, 7, {}}},
      {"+cu128.x-y", VersionSuffix{K::Local, 0, {}}},
      {"-Beta.2", VersionSuffix{K::PreRelease, 0, "beta.2"}},
      {"rc-3", std::nullopt},
      {"rc+", std::nullopt},
      {"post1.2", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+a..b", std::nullopt},
      {"-a_b", std::nullopt},
      {"alpha", std::nullopt},
      {"x1", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version_suffix(c.text), c.suffix) << c.text;
}
