/*
 * Checks which hosts count as private or as loopback. Most inputs pass through host_of, which
 * yields either a parsed address or a raw name, and the lists pair values on both sides of a
 * range's edge. Two further tests go round that helper, handing in names as plain text and IPv6
 * addresses as bytes, because the rules differ for text that the URL parser has not normalised.
 */
#include "web_url/address_class.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using zelvo::web_url::Host;
using zelvo::web_url::host_is_loopback;
using zelvo::web_url::host_is_private;
using zelvo::web_url::Ipv6Address;
using zelvo::web_url::ipv6_is_private;
using zelvo::web_url::parse_host;

// Addresses as the URL parser reads them; names as they are handed in.
Host host_of(const std::string& text) {
  // A colon marks IPv6 text, which a URL host needs in brackets. The result is dereferenced
  // unchecked, so the lists must hold valid addresses.
  if (text.find(':') != std::string::npos) return *parse_host("[" + text + "]");
  const auto parsed = parse_host(text);
  // Names, and text that parse_host rejects, are wrapped unchanged, so their letter case and
  // trailing dots reach the check under test.
  return parsed && !parsed->is_domain() ? *parsed : Host::domain(text);
}

TEST(HostIsPrivate, PrivateAndReservedHosts) {
  const char* const hosts[] = {
      "", "...", "printer", "FOO.LAN", "a.home.arpa", "x.Corp.", "a.b.localhost", "LOCALHOST.", "nas.local..",
      "x.internal", "x.home", "x.intranet", "10.1.2.3", "192.168.1.1", "169.254.1.1", "100.64.0.1", "198.19.255.255",
      "0.1.2.3", "224.0.0.1", "255.255.255.255", "127.8.9.10", "172.31.0.1", "192.0.0.8", "192.0.2.1",
      "198.51.100.1", "203.0.113.1", "::", "::1", "fd00::1", "fe80::1", "ff02::1", "2001:db8::1", "2001:1ff::1",
      "2002::1", "3ff0::1", "3fff:ffff::1", "::ffff:10.0.0.1", "64:ff9b::a00:1", "::ffff:198.18.0.10",
      "::1.2.3.4",
  };
  for (const char* text : hosts) EXPECT_TRUE(host_is_private(host_of(text))) << '"' << text << '"';
}

TEST(HostIsPrivate, PublicHosts) {
  const char* const hosts[] = {
      "example.com", "xn--bcher-kva.de", "lan.example.com", "mylan.com", "corp.example", "11.0.0.1", "198.20.0.1",
      "223.255.255.255", "100.128.0.1", "172.32.0.1", "2001:200::1", "2400::1", "3fef::1", "64:ff9b::b00:1",
      "::ffff:8.8.8.8", "2001:4860::8888",
  };
  for (const char* text : hosts) EXPECT_FALSE(host_is_private(host_of(text))) << '"' << text << '"';
}

TEST(HostIsPrivate, NamesAreAddressesOnlyInTheirStrictForms) {
  // A name handed in as text, as the proxy may do: only four decimal parts
  // or IPv6 text count as an address literal.
  EXPECT_FALSE(host_is_private(Host::domain("1.2.3")));
  EXPECT_FALSE(host_is_private(Host::domain("0x7f.0.0.1")));
  EXPECT_TRUE(host_is_private(Host::domain("127.0.0.1")));
  EXPECT_TRUE(host_is_private(Host::domain("10.0.0.1.")));
  EXPECT_TRUE(host_is_private(Host::domain("::ffff:10.0.0.1")));
  EXPECT_FALSE(host_is_private(Host::domain("::ffff:8.8.8.8")));
  // Without a dot, IPv6 text is a single label and private as such.
  EXPECT_TRUE(host_is_private(Host::domain("2001:4860::1")));
  // An opaque or empty host is judged by its text.
  EXPECT_TRUE(host_is_private(Host::opaque("router")));
  EXPECT_TRUE(host_is_private(Host::empty()));
}

TEST(Ipv6IsPrivate, ResolvedAddressesByTheirBytes) {
  // Starts as all zeros; FF FF at bytes 10 and 11 then marks a mapped IPv4 address, and the last
  // four bytes spell 198.18.0.10.
  Ipv6Address mapped_fake_ip{};
  mapped_fake_ip[10] = 0xFF;
  mapped_fake_ip[11] = 0xFF;
  mapped_fake_ip[12] = 198;
  mapped_fake_ip[13] = 18;
  mapped_fake_ip[15] = 10;
  EXPECT_TRUE(ipv6_is_private(mapped_fake_ip));
  Ipv6Address google{0x20, 0x01, 0x48, 0x60};
  google[15] = 0x88;
  EXPECT_FALSE(ipv6_is_private(google));
}

TEST(HostIsLoopback, OnlyLocalhost127AndTheOneIpv6Address) {
  EXPECT_TRUE(host_is_loopback(*parse_host("localhost")));
  EXPECT_TRUE(host_is_loopback(*parse_host("LOCALHOST")));
  EXPECT_TRUE(host_is_loopback(*parse_host("127.8.9.10")));
  EXPECT_TRUE(host_is_loopback(*parse_host("0x7f.1")));
  EXPECT_TRUE(host_is_loopback(*parse_host("[::1]")));
  // Loopback is stricter than private: the trailing dot is refused here, although "LOCALHOST."
  // counts as private above.
  EXPECT_FALSE(host_is_loopback(*parse_host("localhost.")));
  EXPECT_FALSE(host_is_loopback(*parse_host("localhost.example")));
  EXPECT_FALSE(host_is_loopback(*parse_host("[::2]")));
  // The mapped form is not unwrapped for this check, unlike in the private one.
  EXPECT_FALSE(host_is_loopback(*parse_host("[::ffff:127.0.0.1]")));
  EXPECT_FALSE(host_is_loopback(*parse_host("128.0.0.1")));
  EXPECT_FALSE(host_is_loopback(Host::opaque("localhost")));
}

}  // namespace
