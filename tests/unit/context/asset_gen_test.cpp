/*
 * Tests the asset generator's two jobs: placing paths in perfect hash tables, and finding inline
 * scripts and hashing them for a content policy. Placed tables are verified through
 * context::candidate_slot, so the builder and the lookup must agree on hashing and slot
 * calculation. The script tests feed small HTML fragments to the scanner and compare the exact
 * text it returns.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <set>

#include "context/perfect_hash.hpp"
#include "html_scripts.hpp"
#include "phf_builder.hpp"

namespace zelvo::asset_gen {
namespace {

// Multiplying the index spreads the names while keeping them distinct and repeatable. Index 0
// gives chunk-00000000 and index 1 gives chunk-9e3779b1; eight digits is a minimum width, so
// larger products print longer.
std::vector<std::string> synthetic_paths(std::size_t n) {
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < n; ++i) paths.push_back(fmt::format("/assets/chunk-{:08x}.js", i * 2654435761u));
  return paths;
}

// Every key must come back from the lookup rule at exactly its own slot.
void expect_lookup_finds_every_key(std::uint64_t key, const PlacedKeys& placed, const std::vector<std::string>& keys) {
  // Equal sizes plus distinct slot entries rule out a key stored twice, and the loop then confirms
  // that each key's own slot holds its index.
  ASSERT_EQ(placed.key_at_slot.size(), keys.size());
  std::set<std::size_t> seen(placed.key_at_slot.begin(), placed.key_at_slot.end());
  EXPECT_EQ(seen.size(), keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto slot = context::candidate_slot(key, placed.displacements, keys.size(), keys[i]);
    ASSERT_TRUE(slot.has_value());
    EXPECT_EQ(placed.key_at_slot[*slot], i) << keys[i];
  }
}

TEST(PlaceTables, PlacesATableOfTheWebInterfacesSize) {
  const auto paths = synthetic_paths(980);
  const std::vector<std::string> pages{"/index.html"};
  auto placed = place_tables(paths, pages, 42);
  ASSERT_TRUE(placed.ok()) << placed.error();
  // Assets and pages get separate displacement tables but share one hash key, so a key has to suit
  // both sets.
  EXPECT_EQ(placed->assets.displacements.size(), 196u);  // one bucket per five keys
  EXPECT_EQ(placed->pages.displacements.size(), 1u);
  expect_lookup_finds_every_key(placed->key, placed->assets, paths);
  expect_lookup_finds_every_key(placed->key, placed->pages, pages);
}

TEST(PlaceTables, HandlesTinyAndEmptyKeySets) {
  for (const std::size_t n : {0u, 1u, 2u, 5u, 6u, 11u}) {
    SCOPED_TRACE(n);
    const auto paths = synthetic_paths(n);
    auto placed = place_tables(paths, {}, 7);
    ASSERT_TRUE(placed.ok());
    // Rounds up to whole buckets: 0 keys need 0, 5 need 1, 6 need 2 and 11 need 3.
    EXPECT_EQ(placed->assets.displacements.size(), (n + 4) / 5);
    EXPECT_TRUE(placed->pages.displacements.empty());
    expect_lookup_finds_every_key(placed->key, placed->assets, paths);
  }
}

// Equal paths hash alike under any key, so no retry could separate them. The error names the
// repeated path.
TEST(PlaceTables, RefusesDuplicatePaths) {
  const std::vector<std::string> paths{"/a.js", "/b.js", "/a.js"};
  auto placed = place_tables(paths, {}, 1);
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.error(), "Duplicate path in the asset table: /a.js");
}

// The seed alone has to determine the key and the layout, which keeps generated tables
// reproducible.
TEST(PlaceTables, TheSameSeedGivesTheSameTable) {
  const auto paths = synthetic_paths(50);
  auto a = place_tables(paths, {}, 99);
  auto b = place_tables(paths, {}, 99);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->key, b->key);
  EXPECT_EQ(a->assets.key_at_slot, b->assets.key_at_slot);
}

TEST(InlineScripts, FindsOnlyScriptsWithoutSource) {
  struct Case {
    const char* name;
    std::string_view html;
    std::vector<std::string_view> scripts;
  };
  // Tag and attribute names match without regard to case, and attribute names must match in full.
  // Quotes hide a '>' from the end-of-tag search. An empty script still yields one empty entry,
  // which differs from finding none.
  const Case cases[] = {
      {"plain inline script", "<p><script>a()</script></p>", {"a()"}},
      {"external script", R"(<script type="module" src="/x.js"></script>)", {}},
      {"src in capitals, unquoted", "<script SRC=/x.js></script>", {}},
      {"src-like attribute is not src", R"(<script data-src="/x.js">b()</script>)", {"b()"}},
      {"tag in capitals, close tag in mixed case", "<SCRIPT type=module>c()</ScRiPt>", {"c()"}},
      {"a '>' inside a quoted attribute", R"(<script data-x="a>b">d()</script>)", {"d()"}},
      {"script in a comment", "<!-- <script>e()</script> --><script>f()</script>", {"f()"}},
      {"not a script element", "<scripts>g()</scripts><scriptx>h()</scriptx>", {}},
      {"whitespace kept exactly", "<script>\n  i();\n</script>", {"\n  i();\n"}},
      {"empty inline script", "<script></script>", {""}},
      {"unterminated script runs to the end", "<script>j()", {"j()"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(inline_scripts(c.html), c.scripts);
  }
}

TEST(InlineScripts, HashSourceIsTheBase64DigestInQuotes) {
  // SHA-256 of "window.docsBooted = true;", computed with Python's hashlib.
  EXPECT_EQ(sha256_source("window.docsBooted = true;"), "'sha256-hgXXTto9zFoNjI/YGTnBXPYenIdYCVV7pFmpVucK8vM='");
  // A 32-byte digest takes 44 Base64 characters; with the 8 of "'sha256-" and the closing quote
  // that makes 53, even for empty input.
  EXPECT_EQ(sha256_source("").size(), 53u);
}

}  // namespace
}  // namespace zelvo::asset_gen
