/*
 * Builds the byte strings that the upstream handshakes send and interprets small parts of the
 * replies, without touching a socket. Numbers go out in network byte order through two shared
 * helpers. A builder returns nothing when the target or the credentials do not fit the protocol,
 * so the caller can give up before sending a malformed message.
 */
#include "browser_proxy/upstream_wire.hpp"

namespace zelvo::browser_proxy {

namespace {

// High byte first: port 443 becomes 01 BB.
void append_port(std::string& out, std::uint16_t port) {
  out += static_cast<char>(port >> 8);
  out += static_cast<char>(port & 0xFF);
}

void append_ipv4(std::string& out, web_url::Ipv4Address address) {
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((address >> shift) & 0xFF);
}

}  // namespace

std::string target_text(const web_url::Host& host, std::uint16_t port) {
  return host.serialize() + ":" + std::to_string(port);
}

std::string http_connect_request(const std::string& target, const std::optional<std::string>& authorization) {
  std::string out = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (authorization) out += "Proxy-Authorization: " + *authorization + "\r\n";
  out += "\r\n";
  return out;
}

std::string status_word(std::string_view head) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; };
  std::size_t i = 0;
  for (int word = 0; word < 2; ++word) {
    while (i < head.size() && is_space(head[i])) ++i;
    // With a single word in the head, the second round starts at the end and yields an empty
    // string.
    const std::size_t start = i;
    while (i < head.size() && !is_space(head[i])) ++i;
    if (word == 1) return std::string(head.substr(start, i - start));
  }
  return {};
}

std::string socks5_greeting(bool with_credentials) {
  // The lengths are given because the messages contain zero bytes, at which a plain C string would
  // end.
  return with_credentials ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

std::optional<std::string> socks5_credentials(const Credentials& credentials) {
  // Each length travels in one byte, so 256 would wrap to 0 and the proxy would misread all that
  // follows.
  if (credentials.user.size() > 255 || credentials.password.size() > 255) return std::nullopt;
  std::string out(1, '\x01');
  out += static_cast<char>(credentials.user.size());
  out += credentials.user;
  out += static_cast<char>(credentials.password.size());
  out += credentials.password;
  return out;
}

std::optional<std::string> socks5_connect(const web_url::Host& host, std::uint16_t port) {
  std::string out("\x05\x01\x00", 3);
  if (host.is_ipv4()) {
    out += '\x01';
    append_ipv4(out, host.ipv4_address());
  } else if (host.is_ipv6()) {
    out += '\x04';
    for (const auto byte : host.ipv6_address()) out += static_cast<char>(byte);
  } else {
    const std::string& name = host.name();
    // The name's length is a single byte as well.
    if (name.size() > 255) return std::nullopt;
    out += '\x03';
    out += static_cast<char>(name.size());
    out += name;
  }
  append_port(out, port);
  return out;
}

// Address plus two port bytes: 4 + 2 for IPv4, 16 + 2 for IPv6, and for a name of 11 bytes 13.
std::optional<std::size_t> socks5_bound_address_length(std::uint8_t type, std::uint8_t name_length) {
  switch (type) {
    case 1:
      return 6;
    case 4:
      return 18;
    case 3:
      return std::size_t{name_length} + 2;
    default:
      return std::nullopt;
  }
}

std::optional<std::string> socks4_connect(const web_url::Host& host, std::uint16_t port) {
  if (host.is_ipv6()) return std::nullopt;
  std::string out("\x04\x01", 2);
  append_port(out, port);
  if (host.is_ipv4()) {
    append_ipv4(out, host.ipv4_address());
    out += '\0';
  } else {
    out += std::string("\x00\x00\x00\x01", 4);
    out += '\0';
    out += host.name();
    out += '\0';
  }
  return out;
}

}  // namespace zelvo::browser_proxy
