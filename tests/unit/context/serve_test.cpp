/*
 * Follows a request path through serve_asset: the path is reduced to a table key, a file is looked
 * up with the entry page as fallback, and the result carries a body, a MIME type and, for HTML, a
 * content security policy completed with script hashes. The first tests compare whole answers with
 * the fixture files on disk, and a damaged or empty table must give an error instead of a page.
 * The later ones check the helpers for keys, policies and content types on their own, with tables
 * of inputs and exact outputs.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "context/assets.hpp"
#include "fixture_assets.hpp"
#include "test_env.hpp"
#include "util/text.hpp"

namespace zelvo::context {
namespace {

// There is no script-src here, so the script hashes have to create one, while style-src is present
// and must come through unchanged.
const std::optional<std::string> kPolicy =
    "default-src 'self'; connect-src 'self' http://127.0.0.1:*; style-src 'self' 'unsafe-inline'; font-src 'self' data:";

std::string fixture_file(std::string_view relative) {
  return zt::read_file(std::string(ZELVO_FIXTURE_BUNDLE) + "/" + std::string(relative));
}

std::string body_text(const std::vector<std::uint8_t>& bytes) { return {bytes.begin(), bytes.end()}; }

// A failed request is recorded as a test failure and answered with an empty ServedAsset, so the
// caller's comparisons can go on without reading a value that is not there.
ServedAsset serve(std::string_view path) {
  auto served = serve_asset(AssetTable(&testing::fixture_web_assets()), kPolicy, path);
  EXPECT_TRUE(served.ok()) << path;
  return served.ok() ? std::move(served).value() : ServedAsset{};
}

// The directive of a policy whose name is `name`, split into words.
std::vector<std::string> directive(const std::string& policy, std::string_view name) {
  // Traced on "default-src 'self'; connect-src 'self'": the first ";" is at 18, so the next part
  // starts at 19 and its leading space is trimmed off. The name is compared with case, the first
  // match wins, and an absent directive gives an empty vector, which callers check before using
  // back().
  std::size_t start = 0;
  while (start < policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string::npos) end = policy.size();
    std::string part(util::trim_ascii_ws(std::string_view(policy).substr(start, end - start)));
    std::vector<std::string> words;
    std::size_t i = 0;
    while (i < part.size()) {
      // find() gives npos for the last word; min() turns that into the end of the part.
      const std::size_t j = std::min(part.find(' ', i), part.size());
      // Two spaces in a row give j == i, an empty word, which is skipped.
      if (j > i) words.push_back(part.substr(i, j - i));
      i = j + 1;
    }
    if (!words.empty() && words.front() == name) return words;
    // After the last part end equals the policy's size, so start moves past it and the loop stops.
    start = end + 1;
  }
  return {};
}

TEST(ServeAsset, RoutesAndEntryPathsGetTheEntryPage) {
  // Unknown paths count as routes of the page's own router, so even "/assets/b.js", which has no
  // file, gets the entry page as text/html and not an error.
  const std::string entry = fixture_file("index.html");
  for (const std::string_view path :
       {"/index.html", "/", "", "/index.html?x#y", "/chat", "/chat/thread?id=4", "/?x", "#top", "/assets/b.js"}) {
    SCOPED_TRACE(path);
    const ServedAsset served = serve(path);
    EXPECT_EQ(served.mime_type, "text/html");
    EXPECT_EQ(body_text(served.body), entry);
    EXPECT_TRUE(served.csp.has_value());
  }
}

TEST(ServeAsset, FilesAreFoundThroughTheKeyRules) {
  struct Case {
    std::string_view request;
    std::string_view file;
    std::string_view mime;
  };
  // The request is what the browser sends, file the path below the fixture folder whose bytes must
  // come back. Besides the exact key, a key is also tried as a folder with an index page and with
  // ".html" added, so "/docs" and "/index" reach pages and do not fall back to the entry page.
  const Case cases[] = {
      {"/assets/index-CTuziSbT.css", "assets/index-CTuziSbT.css", "text/css"},
      {"/assets/index-CTuziSbT.css/", "assets/index-CTuziSbT.css", "text/css"},      // one trailing "/"
      {"/assets%2Findex-CTuziSbT.css", "assets/index-CTuziSbT.css", "text/css"},     // encoded separator
      {"/assets%2findex-CTuziSbT.css?v=2", "assets/index-CTuziSbT.css", "text/css"},
      {"/assets/app-a1b2c3d4.js", "assets/app-a1b2c3d4.js", "text/javascript"},
      {"/assets/pdf.worker-9f8e7d6c.mjs", "assets/pdf.worker-9f8e7d6c.mjs", "text/javascript"},
      {"/data/release%20notes.txt", "data/release notes.txt", "text/plain"},
      {"/data/empty.txt", "data/empty.txt", "text/plain"},
      {"/favicon.png", "favicon.png", "image/png"},
      {"/fonts/inter.woff2", "fonts/inter.woff2", "font/woff2"},
      {"/manifest.webmanifest", "manifest.webmanifest", "application/manifest+json"},
      {"/docs", "docs/index.html", "text/html"},  // folder -> its index page
      {"/docs/", "docs/index.html", "text/html"},
      {"/index", "index.html", "text/html"},  // key + ".html"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const ServedAsset served = serve(c.request);
    // For data/empty.txt this expects an empty body: a file of no bytes is still a found file and
    // must not lead to the fallback.
    EXPECT_EQ(body_text(served.body), fixture_file(c.file));
    EXPECT_EQ(served.mime_type, c.mime);
    // Only HTML answers carry a policy, though one is configured for each of these requests.
    EXPECT_EQ(served.csp.has_value(), c.mime == "text/html");
  }
}

TEST(ServeAsset, HtmlPolicyListsSelfOnceThenEveryScriptHash) {
  const AssetTable table(&testing::fixture_web_assets());
  const ServedAsset served = serve("/");
  ASSERT_TRUE(served.csp.has_value());

  const auto script_src = directive(*served.csp, "script-src");
  ASSERT_FALSE(script_src.empty());
  std::vector<std::string> expected{"script-src", "'self'"};
  // Hashes are taken over as listed, duplicates included, so two script files with the same bytes
  // put the same source in twice.
  for (const CspHashSource& s : table.script_hashes()) expected.emplace_back(s.source);
  EXPECT_EQ(script_src, expected);
  // 'self' is added when script-src is created and must not be repeated for each hash.
  EXPECT_EQ(std::count(script_src.begin(), script_src.end(), "'self'"), 1);

  // Everything configured stays as it was, style-src included.
  EXPECT_EQ(served.csp->rfind(*kPolicy + "; script-src 'self' ", 0), 0u) << *served.csp;
  // The entry page brings no style hashes, so style-src gains no sources.
  EXPECT_EQ(directive(*served.csp, "style-src"), (std::vector<std::string>{"style-src", "'self'", "'unsafe-inline'"}));
}

TEST(ServeAsset, APagesInlineScriptHashFollowsTheScriptList) {
  // The request names the folder, yet the hashes must be those of the page that is really served,
  // docs/index.html.
  const ServedAsset served = serve("/docs");
  ASSERT_TRUE(served.csp.has_value());
  const auto script_src = directive(*served.csp, "script-src");
  ASSERT_FALSE(script_src.empty());
  EXPECT_EQ(script_src.back(), "'sha256-hgXXTto9zFoNjI/YGTnBXPYenIdYCVV7pFmpVucK8vM='");
  // Two words for the name and 'self', the shared list, and one inline hash: with the fixture's
  // four script files, 2 + 4 + 1 = 7.
  EXPECT_EQ(script_src.size(), 2 + testing::fixture_web_assets().script_hashes.size() + 1);
}

// The page has script hashes, but without a configured policy none may be made up from them.
TEST(ServeAsset, WithoutAPolicyNothingIsAdded) {
  auto served = serve_asset(AssetTable(&testing::fixture_web_assets()), std::nullopt, "/");
  ASSERT_TRUE(served.ok());
  EXPECT_FALSE(served->csp.has_value());
}

TEST(ServeAsset, ADamagedEntryPageIsAServerErrorNotAPartialPage) {
  const AssetTableData& base = testing::fixture_web_assets();
  std::vector<AssetRecord> records(base.records.begin(), base.records.end());
  // Halving the recorded size cuts the stored stream short, which the table must refuse to decode.
  for (AssetRecord& r : records)
    if (r.path == "/index.html") r.size /= 2;
  AssetTableData damaged = base;
  damaged.records = records;
  const AssetTable table(&damaged);

  // "/chat" has no file, so the damaged entry page is what the fallback reaches. The error has to
  // name the path that was asked for, not the page that failed.
  auto served = serve_asset(table, kPolicy, "/chat");
  ASSERT_FALSE(served.ok());
  EXPECT_NE(served.error().find("/chat"), std::string::npos);
  // Other files are still served.
  EXPECT_TRUE(serve_asset(table, kPolicy, "/favicon.png").ok());

  // With no records there is no entry page to fall back on, so even "/" is an error.
  const AssetTableData empty{};
  EXPECT_FALSE(serve_asset(AssetTable(&empty), kPolicy, "/").ok());
}

TEST(RequestKey, ReducesARequestPathToATableKey) {
  struct Case {
    std::string_view request;
    std::string_view key;
  };
  // The rows fix the order of the steps. The path is cut at the first "?" or "#", then loses one
  // trailing "/", and only then are escapes decoded: "/%2F" has no trailing slash when that is
  // checked, so it becomes "//". An empty path or "/" turns into "/index.html", and a missing
  // leading "/" is added.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/?q=1", "/index.html"},
      {"/chat", "/chat"},
      {"/chat/", "/chat"},
      {"/chat//", "/chat/"},  // only one trailing "/" goes
      {"/a%2Fb", "/a/b"},
      {"/a%20b", "/a b"},
      {"/a%zzb%2", "/a%zzb%2"},       // no escape: kept as written
      {"/%FF", "/\xEF\xBF\xBD"},      // invalid UTF-8 replaced
      {"/a#frag?not-query", "/a"},
      {"/a?x#y", "/a"},
      {"no-slash", "/no-slash"},
      {"/%2F", "//"},  // a decoded "/" is not a trailing one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(request_key(c.request), c.key);
  }
}

TEST(PagePolicy, CompletesExistingDirectivesInPlace) {
  // The script hash appears twice on purpose: the expected policies repeat it, so page_policy must
  // not remove duplicates.
  const std::vector<CspHashSource> sources{{CspDirective::ScriptSrc, "'sha256-A'"},
                                           {CspDirective::ScriptSrc, "'sha256-A'"},
                                           {CspDirective::StyleSrc, "'sha256-S'"}};
  struct Case {
    const char* name;
    std::string_view policy;
    std::string_view expected;
  };
  // New sources go to the end of a directive that exists, with 'self' before the hashes if it was
  // missing; a directive that does not exist is appended after the others, script-src before
  // style-src.
  const Case cases[] = {
      {"directive created at the end", "default-src 'self'",
       "default-src 'self'; script-src 'self' 'sha256-A' 'sha256-A'; style-src 'self' 'sha256-S'"},
      {"existing directive keeps its sources, 'self' not repeated",
       "script-src 'self' https://cdn.example; style-src 'unsafe-inline'",
       "script-src 'self' https://cdn.example 'sha256-A' 'sha256-A'; style-src 'unsafe-inline' 'self' 'sha256-S'"},
      {"directive names compare without case, spacing is tidied",
       "  SCRIPT-SRC   https://x ;;  img-src data:  ",
       "SCRIPT-SRC https://x 'self' 'sha256-A' 'sha256-A'; img-src data:; style-src 'self' 'sha256-S'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(page_policy(c.policy, sources), c.expected);
  }
  // Nothing to add: the policy is served exactly as configured.
  EXPECT_EQ(page_policy("  default-src 'self' ;", {}), "  default-src 'self' ;");
}

TEST(ContentType, ExtensionFirstThenTheBytes) {
  const auto bytes = [](std::string_view s) {
    return std::vector<std::uint8_t>(s.begin(), s.end());
  };
  struct Case {
    std::string_view path;
    std::string_view body;
    std::string_view mime;
  };
  // A known extension decides even for an empty body and in upper case. Without one, or with an
  // unknown one, the leading bytes decide, and the dot in "/v1.2/noext" belongs to a folder. The
  // binary row gives its length because a literal that starts with a zero byte would otherwise
  // make an empty view.
  const Case cases[] = {
      {"/a.js", "", "text/javascript"},
      {"/a.mjs", "", "text/javascript"},
      {"/A.JS", "", "text/javascript"},
      {"/index.html", "", "text/html"},
      {"/x.svg", "<svg/>", "image/svg+xml"},
      {"/x.ico", "", "image/vnd.microsoft.icon"},
      {"/noext", "\x89PNG\r\n\x1a\nrest", "image/png"},
      {"/noext", "plain words", "text/plain"},
      {"/v1.2/noext", std::string_view("\0\1\2", 3), "application/octet-stream"},
      {"/weird.unknownext", "%PDF-1.7", "application/pdf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(content_type_for(c.path, bytes(c.body)), c.mime);
  }
}

}  // namespace
}  // namespace zelvo::context
