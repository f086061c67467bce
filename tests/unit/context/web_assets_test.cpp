// The web interface as built by its npm project: the page must load under
// the served policy, so the entry page may hold no inline script and every
// file it names must be in the table with a usable type.

#include <gtest/gtest.h>

#include <re2/re2.h>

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

}  // namespace
}  // namespace zelvo::context
