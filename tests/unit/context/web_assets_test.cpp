// The web interface as built by its npm project: the page must load under
// the served policy, so the entry page may hold no inline script and every
// file it names must be in the table with a usable type.

#include <gtest/gtest.h>

#include <re2/re2.h>

#include <string>
#include <vector>

#include "context/assets.hpp"
#include "context/web_interface_assets.hpp"

namespace zelvo::context {
namespace {

TEST(WebInterfaceAssets, EntryPageLoadsEverythingItNamesFromTheTable) {
  const AssetTable table(&web_interface_assets());
  auto entry = serve_asset(table, std::string("default-src 'self'"), "/");
  ASSERT_TRUE(entry.ok()) << entry.error();
  EXPECT_EQ(entry->mime_type, "text/html");
  EXPECT_EQ(table.csp_hashes("/index.html").size(), table.script_hashes().size()) << "the entry page has an inline script";
  EXPECT_FALSE(table.script_hashes().empty());

  const std::string html(entry->body.begin(), entry->body.end());
  re2::StringPiece input(html);
  std::string attribute, path;
  int module_scripts = 0;
  while (RE2::FindAndConsume(&input, R"re(\b(src|href)="(/[^"]*)")re", &attribute, &path)) {
    SCOPED_TRACE(path);
    ASSERT_NE(table.find(path), nullptr);
    auto served = serve_asset(table, std::nullopt, path);
    ASSERT_TRUE(served.ok());
    if (path.ends_with(".js")) {
      EXPECT_EQ(served->mime_type, "text/javascript");
      ++module_scripts;
    }
  }
  EXPECT_GE(module_scripts, 1);
}

// The boot scripts must run before the first paint and before any module:
// plain scripts in the head, ahead of the entry module, each a file of the
// table (never inline).
TEST(WebInterfaceAssets, BootScriptsRunFromFilesBeforeTheEntryModule) {
  const AssetTable table(&web_interface_assets());
  auto entry = serve_asset(table, std::nullopt, "/");
  ASSERT_TRUE(entry.ok()) << entry.error();
  const std::string html(entry->body.begin(), entry->body.end());
  const std::vector<std::string> boot = {"/viewport-media.js", "/crypto-boot.js", "/theme-boot.js",
                                         "/reload-snapshot.js", "/chat-preload.js"};
  const auto module_at = html.find("<script type=\"module\"");
  const auto head_end = html.find("</head>");
  ASSERT_NE(module_at, std::string::npos);
  std::size_t previous = 0;
  for (const auto& path : boot) {
    SCOPED_TRACE(path);
    const std::string tag = "<script src=\"" + path + "\"></script>";
    const auto at = html.find(tag);
    ASSERT_NE(at, std::string::npos) << "not a plain script of the entry page";
    EXPECT_GT(at, previous) << "out of order";
    EXPECT_LT(at, module_at);
    EXPECT_LT(at, head_end);
    previous = at;
    auto served = serve_asset(table, std::nullopt, path);
    ASSERT_TRUE(served.ok());
    EXPECT_EQ(served->mime_type, "text/javascript");
  }
}

}  // namespace
}  // namespace zelvo::context
