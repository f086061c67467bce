#pragma once
// The bytes of the upstream handshakes: HTTP CONNECT, SOCKS5 (with user and
// password) and SOCKS4/4a. Pure; the socket side is in upstream.cpp.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "browser_proxy/routes.hpp"
#include "web_url/host.hpp"

namespace zelvo::browser_proxy {

// "host:port", an IPv6 host in brackets.
std::string target_text(const web_url::Host& host, std::uint16_t port);

// "CONNECT t HTTP/1.1\r\nHost: t\r\n" [+ Proxy-Authorization] + "\r\n"
std::string http_connect_request(const std::string& target, const std::optional<std::string>& authorization);

// The second word of an answer head, split at ASCII white space; "" when
// there is none.
std::string status_word(std::string_view head);

// 05 01 00, or 05 02 00 02 when credentials will be offered.
std::string socks5_greeting(bool with_credentials);
// 01 ulen user plen password; none when either is longer than 255 bytes.
std::optional<std::string> socks5_credentials(const Credentials& credentials);
// 05 01 00, the address (01 IPv4, 04 IPv6, 03 name) and the port; none for
// a name longer than 255 bytes.
std::optional<std::string> socks5_connect(const web_url::Host& host, std::uint16_t port);
// How many bytes of bound address and port follow a SOCKS5 reply of the
// given address type; for a name (3) the length byte is read first. None
// for an unknown type.
std::optional<std::size_t> socks5_bound_address_length(std::uint8_t type, std::uint8_t name_length);
// 04 01 PP PP then the IPv4 address and 00, or for a name (SOCKS4a)
// 00 00 00 01, 00, the name and 00; none for an IPv6 target.
std::optional<std::string> socks4_connect(const web_url::Host& host, std::uint16_t port);

}  // namespace zelvo::browser_proxy
