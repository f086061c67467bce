/*
 * Fixes which addresses a browser tab may load, which may open as a new tab, and which local
 * origin a user can grant. parse_page_url is run against a BrowserViews whose grants are filled in
 * the way the grant command does it; the other functions are tested as plain tables over parsed
 * URLs. Loopback pages need a grant for that tab and exact origin, and loading a public page takes
 * the grant away again. The shell's own ports are refused throughout these address checks, with or
 * without a grant.
 */
#include "browser_webview/page_address_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>

namespace {

namespace bw = zelvo::browser_webview;
using zelvo::web_url::Url;

// Chosen outside the fixed reserved ports 8888 to 8908 and 32768 upwards, so it is refused only
// because it is passed in as an own port.
constexpr std::uint16_t kBackendPort = 4321;
constexpr std::array<std::uint16_t, 1> kOwnPorts = {kBackendPort};

// A bad table entry is reported as a failure, and about:invalid stands in so that the remaining
// rows still run.
Url url(const std::string& text) {
  auto parsed = Url::parse(text);
  if (!parsed) ADD_FAILURE() << text << " is no URL";
  return parsed.value_or(*Url::parse("about:invalid"));
}

// What `browser_view_grant` records: the origin `local_origin` gives.
void grant(bw::BrowserViews& views, const std::string& tab, const std::string& address) {
  const auto origin = bw::local_origin(url(address), kOwnPorts);
  ASSERT_TRUE(origin.ok()) << address;
  // Two layers to check before the double dereference: the result may be an error, and a
  // successful one may hold no origin.
  ASSERT_TRUE(origin->has_value()) << address;
  views.lock()->granted[tab] = **origin;
}

// Folds both outcomes into one string, so a table row can expect either a normalized address or an
// exact error. The call may also change the tab's grant, so the order of calls within a test
// matters.
std::string outcome(bw::BrowserViews& views, const std::string& tab, const std::string& text) {
  const auto result = bw::parse_page_url(views, tab, text, kOwnPorts);
  return result.ok() ? "ok " + result->href() : result.error();
}

TEST(ParsePageUrl, WithoutGrantOnlyPublicWebAddressesPass) {
  bw::BrowserViews views;
  const std::string only_public(bw::kOnlyPublicAddresses);
  const std::string zelvos_own(bw::kZelvosOwnAddress);
  const std::string local_only(bw::kLocalOnlyWhenTyped);
  struct Case {
    const char* text;
    std::string expected;
  };
  const Case cases[] = {
      {"https://example.com/a?b#c", "ok https://example.com/a?b#c"},
      {" \u3000https://EXAMPLE.com\n", "ok https://example.com/"},
      {"http://93.184.216.34:8080/", "ok http://93.184.216.34:8080/"},
      {"about:blank", only_public},
      {"data:,x", only_public},
      {"blob:https://example.com/1", only_public},
      {"file:///etc/passwd", only_public},
      {"javascript:alert(1)", only_public},
      {"ftp://example.com/", only_public},
      {"http://192.168.0.1/", only_public},
      {"http://printer/", only_public},
      {"http://nas.LAN/", only_public},
      {"http://[fd00::1]/", only_public},
      {"http://[::ffff:127.0.0.1]/", only_public},
      {"http://localhost./", only_public},
      {"localhost:3000", only_public},
      {"foo", std::string(bw::kNotAUrl)},
      {"/path", std::string(bw::kNotAUrl)},
      {"", std::string(bw::kNotAUrl)},
      {"http://localhost:8888/", zelvos_own},
      {"http://127.0.0.1:8908/", zelvos_own},
      {"http://localhost:32768/", zelvos_own},
      {"https://[::1]:65535/", zelvos_own},
      {"http://localhost:4321/", zelvos_own},
      {"http://localhost:8887/", local_only},
      {"http://localhost:8909/", local_only},
      {"http://localhost:32767/", local_only},
      {"http://localhost/", local_only},
      {"http://0x7f.1:3000/", local_only},
  };
  // The rows can share one BrowserViews because nothing is granted, so a public address has no
  // grant to remove.
  for (const auto& c : cases) EXPECT_EQ(outcome(views, "t1", c.text), c.expected) << c.text;
}

TEST(ParsePageUrl, AGrantAdmitsExactlyItsOriginUntilThePageGoesPublic) {
  bw::BrowserViews views;
  grant(views, "t1", "http://localhost:3000/");
  grant(views, "t2", "http://[::1]:5173/");
  const std::string local_only(bw::kLocalOnlyWhenTyped);

  // Path and query are not part of an origin, so they may differ from the granted address.
  EXPECT_EQ(outcome(views, "t1", "http://localhost:3000/other?x"), "ok http://localhost:3000/other?x");
  EXPECT_EQ(outcome(views, "t1", "http://LOCALHOST:3000"), "ok http://localhost:3000/");
  // This row and the next two change port, host and scheme in turn; a single difference is enough
  // to fall outside the grant.
  EXPECT_EQ(outcome(views, "t1", "http://localhost:3001/"), local_only);
  EXPECT_EQ(outcome(views, "t1", "http://127.0.0.1:3000/"), local_only);
  EXPECT_EQ(outcome(views, "t1", "https://localhost:3000/"), local_only);
  EXPECT_EQ(outcome(views, "t1", "http://[::1]:5173/"), local_only);  // another tab's grant
  // The parser shortens 0::1 to ::1 before the comparison, so both spellings match.
  EXPECT_EQ(outcome(views, "t2", "http://[0::1]:5173/x"), "ok http://[::1]:5173/x");
  // The shell's own ports stay refused whatever was granted.
  EXPECT_EQ(outcome(views, "t1", "http://localhost:8888/"), std::string(bw::kZelvosOwnAddress));

  // A refused address leaves the grant; a public one ends it for that tab only.
  EXPECT_EQ(outcome(views, "t1", "http://192.168.0.1/"), std::string(bw::kOnlyPublicAddresses));
  EXPECT_EQ(outcome(views, "t1", "http://localhost:3000/"), "ok http://localhost:3000/");
  EXPECT_EQ(outcome(views, "t1", "https://example.com/"), "ok https://example.com/");
  EXPECT_EQ(outcome(views, "t1", "http://localhost:3000/"), local_only);
  // The entry is gone from the map, so returning to the local page takes a new grant.
  EXPECT_EQ(views.lock()->granted.count("t1"), 0u);
  EXPECT_EQ(outcome(views, "t2", "http://[::1]:5173/"), "ok http://[::1]:5173/");
}

TEST(ParsePageUrl, APoisonedViewsLockIsStillRead) {
  bw::BrowserViews views;
  grant(views, "t1", "http://localhost:3000/");
  // From here on the lock counts as poisoned. Looking up a grant and removing one must both go on
  // working.
  views.poison_for_tests();
  EXPECT_EQ(outcome(views, "t1", "http://localhost:3000/"), "ok http://localhost:3000/");
  EXPECT_EQ(outcome(views, "t1", "https://example.com/"), "ok https://example.com/");
  EXPECT_TRUE(views.lock()->granted.empty());
}

TEST(LoopbackOrigin, OnlyHttpAndHttpsOnLoopbackHosts) {
  struct Case {
    const char* address;
    const char* origin;  // nullptr: none
  };
  const Case cases[] = {
      {"http://localhost/", "http://localhost"},
      {"https://localhost:3000/x", "https://localhost:3000"},
      {"http://127.0.0.1:3000/", "http://127.0.0.1:3000"},
      {"http://127.8.9.10/", "http://127.8.9.10"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://[::2]/", nullptr},
      {"http://localhost.example/", nullptr},
      {"http://localhost./", nullptr},
      {"http://[::ffff:127.0.0.1]/", nullptr},
      {"ws://localhost/", nullptr},
      {"ftp://127.0.0.1/", nullptr},
      {"localhost:3000", nullptr},
      {"file:///x", nullptr},
  };
  for (const auto& c : cases) {
    const auto origin = bw::loopback_origin(url(c.address));
    if (c.origin == nullptr) {
      EXPECT_FALSE(origin) << c.address;
    } else {
      // ASSERT and not EXPECT, since the next line dereferences the origin.
      ASSERT_TRUE(origin) << c.address;
      EXPECT_EQ(origin->serialize(), c.origin) << c.address;
    }
  }
}

TEST(LocalOrigin, RefusesTheShellsOwnPortsAndGivesTheRest) {
  struct Case {
    const char* address;
    const char* result;  // "error", "none" or the origin
  };
  // Reserved ports matter on loopback hosts only: example.com:8888 gives no origin but also no
  // error. The difference counts, because an error means refused while none means not a local
  // page.
  const Case cases[] = {
      {"http://localhost/", "http://localhost"},
      {"https://localhost/", "https://localhost"},
      {"http://localhost:8887/", "http://localhost:8887"},
      {"http://localhost:8909/", "http://localhost:8909"},
      {"http://localhost:32767/", "http://localhost:32767"},
      {"http://localhost:8888/", "error"},
      {"http://localhost:8908/", "error"},
      {"http://localhost:32768/", "error"},
      {"http://localhost:65535/", "error"},
      {"http://localhost:4321/", "error"},
      {"localhost:3000", "none"},
      {"https://example.com:8888/", "none"},
  };
  for (const auto& c : cases) {
    const auto result = bw::local_origin(url(c.address), kOwnPorts);
    // Converted to std::string because comparing two char pointers would compare addresses, not
    // text.
    if (std::string(c.result) == "error") {
      ASSERT_FALSE(result.ok()) << c.address;
      EXPECT_EQ(result.error(), bw::kZelvosOwnAddress) << c.address;
    } else if (std::string(c.result) == "none") {
      ASSERT_TRUE(result.ok()) << c.address;
      EXPECT_FALSE(result->has_value()) << c.address;
    } else {
      ASSERT_TRUE(result.ok()) << c.address;
      ASSERT_TRUE(result->has_value()) << c.address;
      EXPECT_EQ((*result)->serialize(), c.result) << c.address;
    }
  }
  // Without an own port, the backend's usual port is still reserved.
  EXPECT_FALSE(bw::local_origin(url("http://localhost:8900/"), {}).ok());
  // The same port that was refused in the table passes once it is no longer listed as an own port.
  EXPECT_TRUE(bw::local_origin(url("http://localhost:4321/"), {}).ok());
}

TEST(NavigationAllowedAndOpensInTab, Tables) {
  struct Case {
    const char* address;
    bool navigation;
    bool tab_from_public;
    bool tab_from_local_page;
  };
  // The two questions differ in both directions. Pages like about:blank and data: may load within
  // a view but never become a tab, while loopback addresses are refused as navigations yet may
  // open as a tab for a local page. Port 8888 is accepted in that last column because opens_in_tab
  // is given no ports to check.
  const Case cases[] = {
      {"https://example.com/", true, true, true},
      {"http://example.com:8080/x", true, true, true},
      {"about:blank", true, false, false},
      {"data:text/html,<p>x", true, false, false},
      {"blob:https://example.com/1", true, false, false},
      {"file:///etc/passwd", false, false, false},
      {"javascript:alert(1)", false, false, false},
      {"mailto:a@example.com", false, false, false},
      {"ftp://example.com/", false, false, false},
      {"zelvo://open", false, false, false},
      {"http://192.168.0.1/", false, false, false},
      {"http://printer/", false, false, false},
      {"https://x.corp/", false, false, false},
      // A loopback page opens as a tab only when a local page asks.
      {"http://localhost:3000/", false, false, true},
      {"https://127.0.0.1/", false, false, true},
      {"http://[::1]:5173/", false, false, true},
      {"http://localhost:8888/", false, false, true},
  };
  for (const auto& c : cases) {
    const auto u = url(c.address);
    EXPECT_EQ(bw::navigation_allowed(u), c.navigation) << c.address;
    EXPECT_EQ(bw::opens_in_tab(u, bw::RequestingTab::Public), c.tab_from_public) << c.address;
    EXPECT_EQ(bw::opens_in_tab(u, bw::RequestingTab::LocalPage), c.tab_from_local_page) << c.address;
  }
}

}  // namespace
