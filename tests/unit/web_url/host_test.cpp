#include "web_url/host.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelvo::web_url::Host;
using zelvo::web_url::HostSyntax;
using zelvo::web_url::parse_host;

struct HostCase {
  const char* text;
  const char* serialized;  // nullptr: no valid host
  Host::Kind kind = Host::Kind::Domain;
};

TEST(ParseHost, SpecialHostsAsBrowsersReadThem) {
  const std::string label70(70, 'a');
  const HostCase cases[] = {
      // Every IPv4 number form a browser accepts ends up as one address.
      {"0x7f.1", "127.0.0.1", Host::Kind::Ipv4},
      {"2130706433", "127.0.0.1", Host::Kind::Ipv4},
      {"0177.0.0.1", "127.0.0.1", Host::Kind::Ipv4},
      {"%31%32%37.0.0.1", "127.0.0.1", Host::Kind::Ipv4},
      {"127.0.1", "127.0.0.1", Host::Kind::Ipv4},
      {"127\u30020\u30020\u30021", "127.0.0.1", Host::Kind::Ipv4},
      {"1.2.3.4.", "1.2.3.4", Host::Kind::Ipv4},
      {"0x", "0.0.0.0", Host::Kind::Ipv4},
      {"4294967295", "255.255.255.255", Host::Kind::Ipv4},
      {"4294967296", nullptr},
      {"999999999999999999999999", nullptr},
      {"1.2.3.256", nullptr},
      {"1.2.3.4.5", nullptr},
      {"09.1.1.1", nullptr},
      // A last label that is a number makes the whole name an address.
      {"example.123", nullptr},
      {"foo.0x", nullptr},
      {"foo.0x1g", "foo.0x1g"},
      {"1.2.3.4..", "1.2.3.4.."},  // its last label is empty, so it is a name
      // IPv6, written back in its shortest form.
      {"[::ffff:127.0.0.1]", "[::ffff:7f00:1]", Host::Kind::Ipv6},
      {"[0:0:0:0:0:0:0:1]", "[::1]", Host::Kind::Ipv6},
      {"[1:0:0:2:0:0:3:4]", "[1::2:0:0:3:4]", Host::Kind::Ipv6},
      {"[1:0:0:2:0:0:0:3]", "[1:0:0:2::3]", Host::Kind::Ipv6},
      {"[1:0:2:0:3:0:4:5]", "[1:0:2:0:3:0:4:5]", Host::Kind::Ipv6},
      {"[FE80::A]", "[fe80::a]", Host::Kind::Ipv6},
      {"[fe80::1%25eth0]", nullptr},
      {"[::1.2.3.04]", nullptr},
      {"[1:2:3:4:5:6:7:1.2.3.4]", nullptr},
      {"[1::2::3]", nullptr},
      {"[::1", nullptr},
      {"[]", nullptr},
      // Names: IDNA, with hyphen and length checks off.
      {"\uff2c\uff2f\uff23\uff21\uff2c\uff28\uff2f\uff33\uff34.", "localhost."},
      {"b\u00fccher.de", "xn--bcher-kva.de"},
      {"%C3%BC.de", "xn--tda.de"},
      {"fa\u00df.de", "xn--fa-hia.de"},
      {"a..b", "a..b"},
      {"-a-.ab--cd.com", "-a-.ab--cd.com"},
      {"a_b*c", "a_b*c"},
      {"a\u200db", nullptr},
      {"\u00ad", nullptr},
      {"xn--a", nullptr},
      {"xn--xn--a--gua", nullptr},
      // Forbidden domain code points, also when percent-encoded.
      {"a b", nullptr},
      {"a%2Fb", nullptr},
      {"a%25b", nullptr},
      {"%zz", nullptr},
      {"a%00b", nullptr},
      {"a^b", nullptr},
      {"%ff", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    const auto host = parse_host(c.text);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(host) << c.text << " gave " << host->serialize();
      continue;
    }
    ASSERT_TRUE(host) << c.text;
    EXPECT_EQ(host->serialize(), c.serialized) << c.text;
    EXPECT_EQ(host->kind(), c.kind) << c.text;
  }

  const auto long_label = parse_host(label70 + ".com");
  ASSERT_TRUE(long_label);
  EXPECT_EQ(long_label->name(), label70 + ".com");
}

TEST(ParseHost, OpaqueHostsKeepTheirTextPercentEncoded) {
  const HostCase cases[] = {
      {"HOST", "HOST", Host::Kind::Opaque},
      {"\u00fc", "%C3%BC", Host::Kind::Opaque},
      {"0x7f.1", "0x7f.1", Host::Kind::Opaque},
      {"a%zz", "a%zz", Host::Kind::Opaque},
      {"[::1]", "[::1]", Host::Kind::Ipv6},
      {"", "", Host::Kind::Empty},
      {"a b", nullptr},
      {"a<b", nullptr},
      {"a^b", nullptr},
  };
  for (const auto& c : cases) {
    const auto host = parse_host(c.text, HostSyntax::Opaque);
    if (c.serialized == nullptr) {
      EXPECT_FALSE(host) << c.text;
      continue;
    }
    ASSERT_TRUE(host) << c.text;
    EXPECT_EQ(host->serialize(), c.serialized) << c.text;
    EXPECT_EQ(host->kind(), c.kind) << c.text;
  }
}

TEST(ParseHost, EqualHostsAreTheSameKindAndValue) {
  EXPECT_EQ(*parse_host("0x7f.1"), *parse_host("127.0.0.1"));
  EXPECT_EQ(*parse_host("[::1]"), *parse_host("[0::0:1]"));
  EXPECT_EQ(*parse_host("LOCALHOST"), Host::domain("localhost"));
  // A name that reads like an address is still a different host.
  EXPECT_FALSE(Host::domain("127.0.0.1") == *parse_host("127.0.0.1"));
  EXPECT_FALSE(Host::opaque("a") == Host::domain("a"));
}

}  // namespace
