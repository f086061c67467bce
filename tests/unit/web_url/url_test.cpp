#include "web_url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelvo::web_url::Url;

struct HrefCase {
  const char* input;
  const char* href;  // nullptr: not a URL
  const char* base = nullptr;
};

void expect_hrefs(const std::vector<HrefCase>& cases) {
  for (const auto& c : cases) {
    std::optional<Url> base;
    if (c.base != nullptr) {
      base = Url::parse(c.base);
      ASSERT_TRUE(base) << c.base;
    }
    const auto url = Url::parse(c.input, base ? &*base : nullptr);
    if (c.href == nullptr) {
      EXPECT_FALSE(url) << c.input << " gave " << url->href();
    } else {
      ASSERT_TRUE(url) << c.input;
      EXPECT_EQ(url->href(), c.href) << c.input;
      // What is written out reads back as the same URL.
      const auto again = Url::parse(url->href());
      ASSERT_TRUE(again) << url->href();
      EXPECT_EQ(*again, *url) << url->href();
    }
  }
}

TEST(UrlParse, HostsOfTheAddressPolicyChecks) {
  expect_hrefs({
      {"http://0x7f.1/", "http://127.0.0.1/"},
      {"http://2130706433/", "http://127.0.0.1/"},
      {"http://0177.0.0.1/", "http://127.0.0.1/"},
      {"http://%31%32%37.0.0.1/", "http://127.0.0.1/"},
      {"http://127.0.1/", "http://127.0.0.1/"},
      {"http://127\u30020\u30020\u30021/", "http://127.0.0.1/"},
      {"http://[::ffff:127.0.0.1]/", "http://[::ffff:7f00:1]/"},
      {"http://\uff2c\uff2f\uff23\uff21\uff2c\uff28\uff2f\uff33\uff34./", "http://localhost./"},
      {"http://b\u00fccher.de/", "http://xn--bcher-kva.de/"},
      {"http://a..b/", "http://a..b/"},
      {"http://1.2.3.4.5/", nullptr},
      {"http://example.123/", nullptr},
      {"http://[fe80::1%25eth0]/", nullptr},
  });
}

TEST(UrlParse, TextAroundAndInsideTheAddressIsCleanedAsBrowsersDo) {
  expect_hrefs({
      // Leading and trailing controls and spaces go, tabs and newlines
      // anywhere go, even inside the scheme and the host.
      {" \t\u0001http://a/ \n", "http://a/"},
      {"h\nt\tt\rp://ex\nample.com/p\ta\nth?q\t#f\n", "http://example.com/path?q#f"},
      {"http://a/b c ", "http://a/b%20c"},
      // Backslashes are slashes in special URLs only.
      {"http:\\\\a\\b\\c", "http://a/b/c"},
      {"https:/\\a/", "https://a/"},
      {"http:a/b", "http://a/b"},
      {"http:////a/b", "http://a/b"},
      {"foo://a/b\\c", "foo://a/b\\c"},
      // Invalid UTF-8 is read as U+FFFD, never passed on raw.
      {"http://a/\xff", "http://a/%EF%BF%BD"},
      {"http://a\xff.com/", nullptr},
  });
}

TEST(UrlParse, AuthorityPartsPortsAndUserInformation) {
  expect_hrefs({
      {"HTTP://User:Pa%73s@Host:8080/", "http://User:Pa%73s@host:8080/"},
      {"http://a:80/", "http://a/"},
      {"https://a:443/", "https://a/"},
      {"https://a:80/", "https://a:80/"},
      {"ws://a:0080/", "ws://a/"},
      {"foo://a:80/", "foo://a:80/"},
      {"http://a:/", "http://a/"},
      {"http://a:65535/", "http://a:65535/"},
      {"http://a:65536/", nullptr},
      {"http://a:99999999999999999999/", nullptr},
      {"http://a:8080x/", nullptr},
      {"http://:80/", nullptr},
      // The last "@" ends the user information; earlier ones belong to it.
      {"http://a@b@c/", "http://a%40b@c/"},
      {"http://a:b:c@host/", "http://a:b%3Ac@host/"},
      {"http://us er:p@ss@host/", "http://us%20er:p%40ss@host/"},
      {"http://:@host/", "http://host/"},
      {"http://user@/", nullptr},
      {"http://a/b@c", "http://a/b@c"},
      {"http://", nullptr},
      {"http://[::1]:8080/", "http://[::1]:8080/"},
  });
}

TEST(UrlParse, PathsQueriesAndFragments) {
  expect_hrefs({
      {"http://a/b/c/../d", "http://a/b/d"},
      {"http://a/b/./c/.", "http://a/b/c/"},
      {"http://a/b/%2E%2e/c", "http://a/c"},
      {"http://a/../../x", "http://a/x"},
      {"http://a", "http://a/"},
      {"http://a/\u00fc\"<>`{}^", "http://a/%C3%BC%22%3C%3E%60%7B%7D%5E"},
      {"http://a/?a b'\"<>", "http://a/?a%20b%27%22%3C%3E"},
      {"foo://a/?'", "foo://a/?'"},
      {"http://a/#a b`\u00fc#", "http://a/#a%20b%60%C3%BC#"},
      {"http://a/%zz?%zz#%zz", "http://a/%zz?%zz#%zz"},
      {"foo://a/./b/../../c", "foo://a/c"},
      // A path that starts with an empty segment keeps "/." so that it
      // does not read back as a host.
      {"web+demo:/.//not-a-host/", "web+demo:/.//not-a-host/"},
  });
}

TEST(UrlParse, OpaquePathsAndSchemesWithoutHost) {
  expect_hrefs({
      {"mailto:A@B.com", "mailto:A@B.com"},
      {"data:,x y", "data:,x y"},
      {"about:blank", "about:blank"},
      {"javascript:alert(1)", "javascript:alert(1)"},
      {"sc:a ?q", "sc:a%20?q"},
      {"sc:\u00e9\u0001x", "sc:%C3%A9%01x"},
      {"localhost:3000", "localhost:3000"},
      {"foo", nullptr},
      {"/path", nullptr},
      {"//a/b", nullptr},
      {"1http://a/", nullptr},
      {"", nullptr},
  });
  const auto url = Url::parse("localhost:3000");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme(), "localhost");
  EXPECT_TRUE(url->has_opaque_path());
  EXPECT_EQ(url->opaque_path(), "3000");
  EXPECT_FALSE(url->host());
}

TEST(UrlParse, FileUrls) {
  expect_hrefs({
      {"file:///etc/passwd", "file:///etc/passwd"},
      {"file://LOCALHOST/x", "file:///x"},
      {"file://host/x", "file://host/x"},
      {"file:x", "file:///x"},
      {"file:///C|/x/../..", "file:///C:/"},
      {"file://C:/x", "file:///C:/x"},
      {"file:\\\\host\\share", "file://host/share"},
      {"file://h:80/x", nullptr},
      {"file://u@h/x", nullptr},
  });
}

TEST(UrlParse, RelativeReferences) {
  expect_hrefs({
      {"../c", "http://a/b/c", "http://a/b/d/e"},
      {"//x/y", "https://x/y", "https://a/"},
      {"?q", "http://a/b?q", "http://a/b?c#d"},
      {"", "http://a/b?c", "http://a/b?c#d"},
      {"\\\\x\\y", "http://x/y", "http://a/"},
      {"http:x", "http://a/b/x", "http://a/b/c"},
      {"https:x", "https://x/", "http://a/"},
      {"#f", "sc:opaque#f", "sc:opaque"},
      {"x", nullptr, "sc:opaque"},
      {"/x", "file:///C:/x", "file:///C:/a/b"},
  });
}

TEST(UrlParts, AsABrowsersUrlObjectShowsThem) {
  const auto url = Url::parse("HTTPS://us%20er:pw@[::1]:8443/a/b?q=1#frag");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_EQ(url->host_text(), "[::1]:8443");
  EXPECT_EQ(url->hostname(), "[::1]");
  EXPECT_EQ(url->port_text(), "8443");
  EXPECT_EQ(url->port_or_default(), 8443);
  EXPECT_EQ(url->pathname(), "/a/b");
  EXPECT_EQ(url->search(), "?q=1");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin_text(), "https://[::1]:8443");

  const auto bare = Url::parse("http://a/?#");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->search(), "");
  EXPECT_EQ(bare->hash(), "");
  EXPECT_EQ(bare->href(), "http://a/?#");
  EXPECT_EQ(bare->port_text(), "");
  EXPECT_EQ(bare->port_or_default(), 80);
}

TEST(UrlOrigin, TupleForWebSchemesOpaqueForTheRest) {
  struct Case {
    const char* input;
    const char* origin;
  };
  const Case cases[] = {
      {"http://a:80/x", "http://a"},
      {"https://A:8443/", "https://a:8443"},
      {"ws://a/", "ws://a"},
      {"ftp://a:21/", "ftp://a"},
      {"blob:https://a.com/uuid", "https://a.com"},
      {"blob:file:///x", "null"},
      {"blob:null/x", "null"},
      {"file:///x", "null"},
      {"data:,x", "null"},
      {"foo://a/", "null"},
  };
  for (const auto& c : cases) {
    const auto url = Url::parse(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->origin_text(), c.origin) << c.input;
  }
  EXPECT_EQ(Url::parse("http://a/x")->origin(), Url::parse("http://A:80/y?z")->origin());
  EXPECT_NE(Url::parse("http://a/")->origin(), Url::parse("https://a/")->origin());
  EXPECT_NE(Url::parse("http://a/")->origin(), Url::parse("http://a:81/")->origin());
}

TEST(UrlSetProtocol, SwitchesOnlyWithinSpecialOrNonSpecialSchemes) {
  auto ws = *Url::parse("ws://h:80/chat?x");
  EXPECT_TRUE(ws.set_protocol("http"));
  EXPECT_EQ(ws.href(), "http://h/chat?x");

  auto wss = *Url::parse("wss://h:80/");
  EXPECT_TRUE(wss.set_protocol("HTTPS:ignored"));
  EXPECT_EQ(wss.href(), "https://h:80/");

  auto http = *Url::parse("http://h/");
  EXPECT_FALSE(http.set_protocol("foo"));
  EXPECT_FALSE(http.set_protocol("1http"));
  EXPECT_FALSE(http.set_protocol(""));
  EXPECT_EQ(http.href(), "http://h/");

  auto with_port = *Url::parse("http://h:81/");
  EXPECT_FALSE(with_port.set_protocol("file"));
  auto file = *Url::parse("file:///x");
  EXPECT_FALSE(file.set_protocol("http"));
  auto foo = *Url::parse("foo://h/");
  EXPECT_TRUE(foo.set_protocol("bar"));
  EXPECT_EQ(foo.href(), "bar://h/");
}

}  // namespace
