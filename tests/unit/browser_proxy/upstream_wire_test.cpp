/*
 * Pins the exact bytes built for an upstream proxy over HTTP CONNECT, SOCKS5, SOCKS4 and SOCKS4a.
 * Binary messages are compared with hand-written byte lists, so a wrong length, order or
 * terminator shows up at once. Input that a protocol cannot carry must give an empty result.
 */
#include "browser_proxy/upstream_wire.hpp"

#include <gtest/gtest.h>

namespace {

namespace bp = zelvo::browser_proxy;
using zelvo::web_url::parse_host;

// Takes integers because these messages contain zero bytes, where a string built from a plain
// literal would end.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

TEST(UpstreamWire, HttpConnectCarriesOnlyOurOwnAuthorization) {
  EXPECT_EQ(bp::http_connect_request("[::1]:443", std::string("Basic dTpw")),
            "CONNECT [::1]:443 HTTP/1.1\r\nHost: [::1]:443\r\nProxy-Authorization: Basic dTpw\r\n\r\n");
  EXPECT_EQ(bp::http_connect_request("h:443", std::nullopt), "CONNECT h:443 HTTP/1.1\r\nHost: h:443\r\n\r\n");
  EXPECT_EQ(bp::status_word("HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"), "407");
  EXPECT_EQ(bp::status_word("HTTP/1.1\r\n\r\n"), "");
}

TEST(UpstreamWire, Socks5Messages) {
  EXPECT_EQ(bp::socks5_greeting(false), bytes({5, 1, 0}));
  EXPECT_EQ(bp::socks5_greeting(true), bytes({5, 2, 0, 2}));
  EXPECT_EQ(bp::socks5_credentials({"u", "pw"}), bytes({1, 1, 'u', 2, 'p', 'w'}));
  // The length travels in one byte, so 255 is the largest and 256 must be refused.
  EXPECT_FALSE(bp::socks5_credentials({std::string(256, 'u'), "p"}));
  // Ports go high byte first: 443 is 0x01BB, hence 1, 0xBB.
  EXPECT_EQ(bp::socks5_connect(*parse_host("1.2.3.4"), 443), bytes({5, 1, 0, 1, 1, 2, 3, 4, 1, 0xBB}));
  EXPECT_EQ(bp::socks5_connect(*parse_host("[::1]"), 80),
            bytes({5, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 80}));
  EXPECT_EQ(bp::socks5_connect(*parse_host("ab.cd"), 443), bytes({5, 1, 0, 3, 5, 'a', 'b', '.', 'c', 'd', 1, 0xBB}));
  EXPECT_FALSE(bp::socks5_connect(zelvo::web_url::Host::domain(std::string(256, 'a')), 443));
  EXPECT_EQ(bp::socks5_bound_address_length(1, 0), 6u);
  EXPECT_EQ(bp::socks5_bound_address_length(4, 0), 18u);
  // Nine name bytes plus two port bytes; likewise 4 + 2 and 16 + 2 above.
  EXPECT_EQ(bp::socks5_bound_address_length(3, 9), 11u);
  EXPECT_FALSE(bp::socks5_bound_address_length(2, 0));
}

TEST(UpstreamWire, Socks4AndSocks4a) {
  EXPECT_EQ(bp::socks4_connect(*parse_host("1.2.3.4"), 8080), bytes({4, 1, 0x1F, 0x90, 1, 2, 3, 4, 0}));
  EXPECT_EQ(bp::socks4_connect(*parse_host("ab.cd"), 443),
            bytes({4, 1, 1, 0xBB, 0, 0, 0, 1, 0, 'a', 'b', '.', 'c', 'd', 0}));
  EXPECT_FALSE(bp::socks4_connect(*parse_host("[::1]"), 443));
}

}  // namespace
