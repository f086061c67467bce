#include "browser_proxy/routes.hpp"

#include <gtest/gtest.h>

#include <map>

#include "logging/log.hpp"

namespace {

namespace bp = zelvo::browser_proxy;
using zelvo::web_url::Url;

bp::Environment env_of(std::map<std::string, std::string> values) {
  return [values](const std::string& name) -> std::optional<std::string> {
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

Url url(const char* text) { return *Url::parse(text); }

// Routes by the environment alone, for a CONNECT (https key) and a plain
// request (http key).
std::pair<std::string, std::string> env_routes(std::map<std::string, std::string> values) {
  const auto proxies = bp::system_proxies(env_of(std::move(values)));
  return {bp::describe(bp::system_proxy(proxies.system, url("https://example.com:443/"))),
          bp::describe(bp::system_proxy(proxies.system, url("http://example.com/a")))};
}

TEST(SystemProxies, TheDesktopIsAskedOnlyWithoutProxyVariables) {
  EXPECT_TRUE(bp::system_proxies(env_of({})).desktop);
  EXPECT_TRUE(bp::system_proxies(env_of({{"ALL_PROXY", ""}, {"NO_PROXY", "x"}})).desktop) << "empty counts as unset";
  EXPECT_FALSE(bp::system_proxies(env_of({{"https_proxy", "http://p:1"}})).desktop);
  EXPECT_FALSE(bp::system_proxies(env_of({{"ALL_PROXY", "socks5://p:1"}})).desktop);
}

TEST(SystemProxies, EachSchemeUsesItsOwnProxyBeforeTheCatchAll) {
  using Pair = std::pair<std::string, std::string>;
  EXPECT_EQ(env_routes({{"HTTP_PROXY", "http://h:3128"}}), Pair("direct", "http h:3128"));
  EXPECT_EQ(env_routes({{"ALL_PROXY", "http://all:1"}, {"HTTP_PROXY", "http://h:3128"}}),
            Pair("http all:1", "http h:3128"));
  EXPECT_EQ(env_routes({{"HTTPS_PROXY", "socks5://s"}, {"http_proxy", "h"}}), Pair("socks5 s:1080", "http h:80"));
  EXPECT_EQ(env_routes({{"HTTP_PROXY", "http://upper:1"}, {"http_proxy", "http://lower:2"}}),
            Pair("direct", "http upper:1"));
  EXPECT_EQ(env_routes({{"HTTP_PROXY", ""}, {"http_proxy", "http://lower:2"}}), Pair("direct", "http lower:2"));
  EXPECT_EQ(env_routes({{"ALL_PROXY", "socks5h://u:p%40ss@[::1]:9050"}}),
            Pair("socks5 [::1]:9050 with u:p@ss", "socks5 [::1]:9050 with u:p@ss"));
  EXPECT_EQ(env_routes({{"ALL_PROXY", "http://p:1"}, {"NO_PROXY", ".example.com"}}), Pair("direct", "direct"));
}

TEST(SystemProxies, KindsThatCannotBeChainedAreLoggedAndGoDirect) {
  zelvo::log::Capture capture;
  EXPECT_EQ(env_routes({{"HTTPS_PROXY", "socks4://h:1080"}}).first, "direct");
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Info, "browser proxy can't chain to a socks4 proxy"));
  EXPECT_EQ(env_routes({{"ALL_PROXY", "https://h:443"}}).first, "direct");
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Info, "browser proxy can't chain to a https proxy"));
}

TEST(SystemProxies, CredentialsAreSentOnlyAsBase64OfTheDecodedPair) {
  const auto proxies = bp::system_proxies(env_of({{"HTTP_PROXY", "http://us%0D%0Aer:pa%3Ass@h:8080"}}));
  const auto route = bp::system_proxy(proxies.system, url("http://example.com/"));
  ASSERT_TRUE(route);
  // base64("us\r\ner:pa:ss")
  EXPECT_EQ(route->authorization, "Basic dXMNCmVyOnBhOnNz");
}

TEST(AuthorizationFilter, OnlyVisibleAsciiAndTabsReachTheWire) {
  EXPECT_TRUE(bp::authorization_is_sendable("Basic dXM6cA=="));
  EXPECT_TRUE(bp::authorization_is_sendable("Basic\tx ~"));
  EXPECT_FALSE(bp::authorization_is_sendable("Basic x\r\nX-Evil: 1"));
  EXPECT_FALSE(bp::authorization_is_sendable("Basic x\n"));
  EXPECT_FALSE(bp::authorization_is_sendable("Basic \x7F"));
  EXPECT_FALSE(bp::authorization_is_sendable("Basic \xC3\xA9"));
}

TEST(NoProxy, NamesCoverTheirSubdomainsAddressesAndRangesTheirMembers) {
  const auto list = bp::NoProxy::parse(" .corp.example , intra.example:8080, 10.0.0.0/8, 192.168.1.7, [fd00::]/8, ::1, *.Wild.Example.");
  struct Case {
    const char* host;
    bool covered;
  };
  const Case cases[] = {
      {"corp.example", true},      {"a.b.corp.example", true},  {"badcorp.example", false},
      {"intra.example", true},     {"x.intra.example", true},   {"wild.example", true},
      {"www.wild.example", true},  {"10.200.3.4", true},        {"11.0.0.1", false},
      {"192.168.1.7", true},       {"192.168.1.8", false},      {"[fd12::1]", true},
      {"[fe80::1]", false},        {"[::1]", true},             {"example.com", false},
  };
  for (const auto& c : cases) {
    const auto host = zelvo::web_url::parse_host(c.host);
    ASSERT_TRUE(host) << c.host;
    EXPECT_EQ(list.covers(*host), c.covered) << c.host;
  }
  EXPECT_TRUE(bp::NoProxy::parse("*").covers(*zelvo::web_url::parse_host("anything.example")));
  EXPECT_FALSE(bp::NoProxy::parse("").covers(*zelvo::web_url::parse_host("anything.example")));
}

TEST(RouteKey, ConnectIsLookedUpAsHttpsUnlessItCarriesPlainHttp) {
  auto connect = *bp::parse("CONNECT example.com:443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bp::route_key(connect), "https://example.com:443/");
  EXPECT_EQ(bp::desktop_lookup_text(bp::route_key(connect)), "https://example.com/");
  connect.port = 80;
  connect.plain_tunnel = true;
  EXPECT_EQ(bp::desktop_lookup_text(bp::route_key(connect)), "http://example.com/");
  const auto plain = *bp::parse("GET http://Example.com:8080/a?b HTTP/1.1\r\n\r\n");
  EXPECT_EQ(bp::route_key(plain), "http://example.com:8080/a?b");
}

TEST(DesktopEntries, BecomeRoutesInTheDesktopsOrder) {
  struct Case {
    std::vector<std::string> entries;
    std::vector<std::string> routes;
  };
  const Case cases[] = {
      {{"http://a:3128", "http://a:3128", "direct://"}, {"http a:3128", "direct"}},
      {{"https://a:443", "https://b:443"}, {"direct"}},
      {{"socks://u:p@h:1"}, {"socks5 h:1 with u:p"}},
      {{"socks4://h", "socks4a://[::1]:9"}, {"socks4 h:1080", "socks4 [::1]:9"}},
      {{"http://a:1", "direct://", "http://a:1"}, {"http a:1", "direct", "http a:1"}},
      {{"socks5h://h:1", "not a url", "http://u:p@a"}, {"http a:80 with Basic dTpw"}},
      {{}, {"direct"}},
  };
  const auto key = url("https://example.com/");
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& route : bp::pac::finish(bp::pac::from_entries(c.entries, key))) got.push_back(bp::describe(route));
    EXPECT_EQ(got, c.routes);
  }
}

TEST(DesktopRoutes, AnErrorIsLoggedAndGivesNoAnswer) {
  zelvo::log::Capture capture;
  const bp::DesktopResolver failing = [](const std::string&) -> zelvo::Result<std::vector<std::string>> {
    return zelvo::err("no session bus");
  };
  EXPECT_FALSE(bp::pac::routes(failing, "https://example.com/"));
  EXPECT_EQ(capture.records().at(0).target, bp::kDesktopLogTarget);
  EXPECT_TRUE(capture.contains(zelvo::log::Level::Info, "browser proxy couldn't ask the desktop: no session bus"));
}

}  // namespace
