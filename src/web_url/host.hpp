#pragma once
// Hosts as web browsers read them: the host part of a URL, parsed and
// written back the way the WHATWG URL Standard does it, so that the browser
// tabs, the egress proxy and the save-from-URL check all agree on which
// machine an address names.
//
// A host of a special URL (http, https, ws, wss, ftp, file) is a domain
// (lower-case ASCII after IDNA, "xn--" labels for international names), an
// IPv4 address (every number form a browser accepts: 0x7f.1, 2130706433,
// 0177.0.0.1, 127.1) or a bracketed IPv6 address. Other schemes keep their
// host as opaque, percent-encoded text.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::web_url {

// An IPv4 address as one number: 127.0.0.1 is 0x7F000001.
using Ipv4Address = std::uint32_t;
// An IPv6 address in network byte order, as sockets hand it over.
using Ipv6Address = std::array<std::uint8_t, 16>;

class Host {
 public:
  enum class Kind {
    Domain,  // an ASCII domain name after IDNA ("example.com", "xn--bcher-kva.de")
    Ipv4,
    Ipv6,
    Opaque,  // the host of a non-special URL, percent-encoded text
    Empty,   // "file:///x", or a non-special URL with "//" and nothing after it
  };

  // The empty host.
  Host() = default;

  static Host domain(std::string name);
  static Host ipv4(Ipv4Address address);
  static Host ipv6(const Ipv6Address& address);
  static Host opaque(std::string text);
  static Host empty();

  Kind kind() const { return kind_; }
  bool is_domain() const { return kind_ == Kind::Domain; }
  bool is_ipv4() const { return kind_ == Kind::Ipv4; }
  bool is_ipv6() const { return kind_ == Kind::Ipv6; }

  // The text of a domain or an opaque host; empty for the other kinds.
  const std::string& name() const { return name_; }
  // Meaningful only for the matching kind.
  Ipv4Address ipv4_address() const { return ipv4_; }
  const Ipv6Address& ipv6_address() const { return ipv6_; }

  // The host as a URL writes it: a name unchanged, IPv4 in dotted decimal,
  // IPv6 in its shortest form inside square brackets, "" for an empty host.
  std::string serialize() const;

  friend bool operator==(const Host& a, const Host& b);

 private:
  Kind kind_ = Kind::Empty;
  std::string name_;
  Ipv4Address ipv4_ = 0;
  Ipv6Address ipv6_{};
};

// How the host text is read: as the host of a special URL (IDNA, IPv4 number
// forms) or as the opaque host of any other URL.
enum class HostSyntax { Special, Opaque };

// Parses host text as the URL parser does after it has cut the host out of
// an address (percent-decoding, IDNA, IPv4 numbers, bracketed IPv6).
// None when the text is no valid host; empty text is no special host.
std::optional<Host> parse_host(std::string_view text, HostSyntax syntax = HostSyntax::Special);

// "127.0.0.1"
std::string serialize_ipv4(Ipv4Address address);
// "::ffff:7f00:1" (no brackets): the shortest form, lower-case, the first
// longest run of two or more zero pieces compressed.
std::string serialize_ipv6(const Ipv6Address& address);

}  // namespace zelvo::web_url
