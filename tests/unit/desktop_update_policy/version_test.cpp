/*
 * Pins down which version texts parse, what they parse into and how two parsed versions compare. A
 * parsed version is three 64-bit numbers plus a suffix with a kind, a number and a text. The
 * ordering test sends its texts through the same parser before comparing them, so it depends on
 * the parsing rules. The last test calls the smaller helpers on their own: numbered suffixes, the
 * end of the patch digits, and the split between a label and its number.
 */
#include <gtest/gtest.h>

#include <string>

#include "desktop_update_policy/version.hpp"

using namespace zelvo::desktop_update_policy;
using Kind = VersionSuffix::Kind;

namespace {

// The largest 64-bit value also has twenty digits but begins with 18, so this run of nines cannot
// be held as a number.
const std::string k20Nines(20, '9');
// One more than UINT64_MAX, the smallest value that overflows.
const std::string kBeyond64 = "18446744073709551616";

// The defaults describe a plain release, so a table row spells out only what its suffix adds.
ParsedVersion v(std::uint64_t major, std::uint64_t minor, std::uint64_t patch, Kind kind = Kind::Release,
                std::uint64_t number = 0, std::string text = {}) {
  return ParsedVersion{major, minor, patch, VersionSuffix{kind, number, std::move(text)}};
}

// Orderings are compared as words so that a failed check prints something readable.
const char* name(std::strong_ordering o) { return o < 0 ? "less" : (o > 0 ? "greater" : "equal"); }

}  // namespace

TEST(UpdateVersion, Parsing) {
  struct Case {
    std::string text;
    std::optional<ParsedVersion> parsed;
  };
  const std::optional<ParsedVersion> invalid;
  // Leading zeros and a plus before the major number are accepted, but not a plus before the
  // patch. The rc and post suffixes may follow a dot, while a and b may not, and a suffix without
  // digits counts as number 0. Text after a hyphen is lowercased, so -RC.1 is kept as rc.1. Text
  // after a plus is checked and then dropped, leaving only the kind Local.
  const Case cases[] = {
      {"1.2.3", v(1, 2, 3)},
      {"1.2", invalid},
      {"1.2.3.4", invalid},
      {"01.002.3", v(1, 2, 3)},
      {"+1.2.3", v(1, 2, 3)},
      {"1.-2.3", invalid},
      {"1..3", invalid},
      {"1.2.3 ", invalid},
      {"1.2.3rc", v(1, 2, 3, Kind::Rc, 0)},
      {"1.2.3.rc4", v(1, 2, 3, Kind::Rc, 4)},
      {"1.2.3rc4", v(1, 2, 3, Kind::Rc, 4)},
      {"1.2.3rc+4", v(1, 2, 3, Kind::Rc, 4)},
      {"1.2.3rc+", invalid},
      {"1.2.3rc-1", invalid},
      {"1.2.3post", v(1, 2, 3, Kind::Post, 0)},
      {"1.2.3.post2", v(1, 2, 3, Kind::Post, 2)},
      {"1.2.3a", v(1, 2, 3, Kind::Alpha, 0)},
      {"1.2.3b7", v(1, 2, 3, Kind::Beta, 7)},
      {"1.2.3alpha1", invalid},
      {"1.2.3beta", invalid},
      {"1.2.3RC1", invalid},
      {"1.2.3.a1", invalid},
      {"1.2.3-RC.1", v(1, 2, 3, Kind::Text, 0, "rc.1")},
      {"1.2.3-rc.1+build.5", invalid},
      {"1.2.3+build.5", v(1, 2, 3, Kind::Local)},
      {"1.2.3-", invalid},
      {"1.2.3+", invalid},
      {"1.2.3-a..b", invalid},
      {"1.2.3-a.", invalid},
      {"1.2.3-x_y", invalid},
      {kBeyond64 + ".2.3", invalid},
      {"1." + kBeyond64 + ".3", invalid},
      {"1.2." + kBeyond64, invalid},
      {"1.2.3rc" + kBeyond64, invalid},
      {"18446744073709551615.0.0", v(UINT64_MAX, 0, 0)},
      // Callers trim: nothing here does.
      {" 1.2.3", invalid},
      {"v1.2.3", invalid},
      {"1.2.+3", invalid},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.parsed) << c.text;
}

TEST(UpdateVersion, Ordering) {
  struct Case {
    std::string left;
    std::string right;
    std::strong_ordering result;
  };
  using std::strong_ordering;
  // Numeric parts of a hyphen suffix compare as numbers, so yarv.10 is above yarv.2, and they rank
  // below parts with letters even when too long for 64 bits. A release is above its own hyphen
  // suffixes. Equal does not mean the same text: rc2 and -rc10 compare by number, but rc5 ties
  // with -rc.1 and with -beta.
  const Case cases[] = {
      {"2026.10.11-yarv.3", "2026.10.11-yarv.2", strong_ordering::greater},
      {"2026.10.11-yarv.10", "2026.10.11-yarv.2", strong_ordering::greater},
      {"2026.10.11", "2026.10.11-yarv.2", strong_ordering::greater},
      {"2026.10.12-yarv.1", "2026.10.11", strong_ordering::greater},
      {"1.0.0dev", "1.0.0.dev0", strong_ordering::equal},
      {"1.0.0+abc", "1.0.0", strong_ordering::equal},
      {"1.0.0+abc", "1.0.0+xyz", strong_ordering::equal},
      {"1.0.0rc2", "1.0.0-rc2", strong_ordering::equal},
      {"1.0.0rc2", "1.0.0-rc10", strong_ordering::less},
      {"1.0.0rc5", "1.0.0-rc.1", strong_ordering::equal},
      {"1.0.0rc5", "1.0.0-beta", strong_ordering::equal},
      {"1.0.0-1", "1.0.0-a", strong_ordering::less},
      {"1.0.0-alpha", "1.0.0-alpha.1", strong_ordering::less},
      {"1.0.0-beta2", "1.0.0-beta10", strong_ordering::less},
      {"1.0.0-b", "1.0.0-a1", strong_ordering::greater},
      {"1.0.0-" + k20Nines, "1.0.0-5", strong_ordering::greater},
      {"1.0.0-" + k20Nines, "1.0.0-a", strong_ordering::less},
      // Beyond the table: the running build against what a feed may say.
      {"2026.10.11+build", "2026.10.11-yarv.2", strong_ordering::greater},
      {"2026.10.11-YARV.2", "2026.10.11-yarv.2", strong_ordering::equal},
  };
  for (const auto& c : cases) {
    const auto a = parse_version(c.left);
    const auto b = parse_version(c.right);
    ASSERT_TRUE(a && b) << c.left << " / " << c.right;
    // In the mirrored check further down, 0 <=> c.result swaps less and greater and leaves equal
    // as it is.
    EXPECT_EQ(name(compare_update_versions(*a, *b)), name(c.result)) << c.left << " against " << c.right;
    // Every case read the other way round gives the mirrored answer.
    EXPECT_EQ(name(compare_update_versions(*b, *a)), name(0 <=> c.result)) << c.right << " against " << c.left;
  }

  // Each text is compared with its right-hand neighbour only, which makes five comparisons for the
  // six texts.
  const char* ascending[] = {"1.0.0.dev1", "1.0.0a1", "1.0.0b1", "1.0.0rc1", "1.0.0", "1.0.0.post1"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i)
    EXPECT_STREQ(name(compare_update_versions(*parse_version(ascending[i]), *parse_version(ascending[i + 1]))), "less")
        << ascending[i] << " < " << ascending[i + 1];
}

TEST(UpdateVersion, SharedPiecesKeepTheirOwnContracts) {
  using O = NumberedSuffix::Outcome;
  static constexpr std::string_view rc[] = {".rc", "rc"};
  struct Case {
    std::string_view text;
    O outcome;
    std::uint64_t number;
  };
  // NoMatch means that the text starts with neither spelling; Invalid means that it does, but what
  // follows is not a number. A bare rc is a match with number 0.
  const Case numbered[] = {
      {"rc", O::Matched, 0},     {".rc7", O::Matched, 7}, {"rc+7", O::Matched, 7}, {"rc+", O::Invalid, 0},
      {"rc-", O::Invalid, 0},    {"rcx", O::Invalid, 0},  {"post1", O::NoMatch, 0}, {"", O::NoMatch, 0},
  };
  for (const auto& c : numbered) {
    const auto got = parse_numbered_suffix(c.text, rc);
    EXPECT_EQ(got.outcome, c.outcome) << c.text;
    // The number has a meaning only after a match; the zeros in the other rows are not checked.
    if (c.outcome == O::Matched) {
      EXPECT_EQ(got.number, c.number) << c.text;
    }
  }

  // The result is the index of the first byte that is not a digit, or no value when the text is
  // all digits. In the last check a two-byte UTF-8 character follows the 7, and the index is that
  // of its first byte.
  EXPECT_EQ(find_patch_end("12rc1"), 2u);
  EXPECT_EQ(find_patch_end("-1"), 0u);
  EXPECT_EQ(find_patch_end("123"), std::nullopt);
  EXPECT_EQ(find_patch_end("7\xc3\xa9"), 1u);

  using Split = std::optional<std::pair<std::string_view, std::uint64_t>>;
  // The text is cut before its final digits, so a dot stays with the label: rc.1 gives "rc." and
  // 1. There is no value when letters follow the digits, when either half is missing, or when the
  // number overflows.
  EXPECT_EQ(split_alpha_numeric("rc10"), Split(std::pair{"rc", 10}));
  EXPECT_EQ(split_alpha_numeric("rc.1"), Split(std::pair{"rc.", 1}));
  for (const char* none : {"a1b", "rc", "12", ""}) EXPECT_EQ(split_alpha_numeric(none), Split()) << none;
  EXPECT_EQ(split_alpha_numeric("rc" + k20Nines), Split());
}
