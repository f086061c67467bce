/*
 * Decides from a host's own value, without resolving names, whether it is private or loopback.
 * host_is_private sends numeric hosts to the IPv4 table or the IPv6 prefix tests and the other
 * kinds to the name rules. The paths meet again: a name that is an address literal goes on to the
 * numeric tests, and an IPv6 address that carries an IPv4 one is judged by the IPv4 table. The
 * functions share only constant tables, so calls do not affect each other.
 */
#include "web_url/address_class.hpp"

#include <arpa/inet.h>

#include <array>
#include <string>
#include <string_view>

#include "util/text.hpp"

namespace zelvo::web_url {

namespace {

// An address matches when its top `prefix` bits equal `first`. The bits of `first` below the
// prefix must be zero or the range never matches, and `prefix` must be 1 to 32, because 0 would
// shift a 32-bit value by 32.
struct Ipv4Range {
  Ipv4Address first;
  int prefix;
};

constexpr Ipv4Address v4(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

constexpr std::array<Ipv4Range, 12> kPrivateIpv4 = {{
    {v4(0, 0, 0, 0), 8},        // "this network"
    {v4(10, 0, 0, 0), 8},       // private network
    {v4(100, 64, 0, 0), 10},    // shared address space (carrier NAT)
    {v4(127, 0, 0, 0), 8},      // loopback
    {v4(169, 254, 0, 0), 16},   // link-local
    {v4(172, 16, 0, 0), 12},    // private network
    {v4(192, 0, 0, 0), 24},     // protocol assignments
    {v4(192, 0, 2, 0), 24},     // documentation
    {v4(192, 168, 0, 0), 16},   // private network
    {v4(198, 18, 0, 0), 15},    // benchmarking
    {v4(198, 51, 100, 0), 24},  // documentation
    {v4(203, 0, 113, 0), 24},   // documentation
}};

// Entries are compared with a lowered name, so they must be lower case, and they carry no leading
// dot because the caller checks for it.
constexpr std::array<std::string_view, 8> kPrivateSuffixes = {
    "localhost", "local", "internal", "lan", "home", "home.arpa", "corp", "intranet",
};

Ipv4Address embedded_ipv4(const Ipv6Address& a) {
  return (Ipv4Address{a[12]} << 24) | (Ipv4Address{a[13]} << 16) | (Ipv4Address{a[14]} << 8) | a[15];
}

bool name_is_private(std::string_view name) {
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return true;
  const std::string lowered = util::to_lower_ascii(name);
  if (lowered.find('.') == std::string::npos) return true;
  for (const auto suffix : kPrivateSuffixes) {
    if (lowered == suffix) return true;
    // The suffix must start at a label: "printer.lan" matches "lan", but "my.homelan" does not, as
    // an "e" stands before it. The size test keeps the index below from wrapping.
    if (lowered.size() > suffix.size() && util::ends_with(lowered, suffix) &&
        lowered[lowered.size() - suffix.size() - 1] == '.') {
      return true;
    }
  }
  // A name that is itself an address literal is judged as that address.
  // Only the strict forms count here: "1.2.3" is a name.
  unsigned char bytes[16];
  if (inet_pton(AF_INET, lowered.c_str(), bytes) == 1) {
    return ipv4_is_private((Ipv4Address{bytes[0]} << 24) | (Ipv4Address{bytes[1]} << 16) |
                           (Ipv4Address{bytes[2]} << 8) | bytes[3]);
  }
  if (inet_pton(AF_INET6, lowered.c_str(), bytes) == 1) {
    Ipv6Address address{};
    for (std::size_t i = 0; i < address.size(); ++i) address[i] = bytes[i];
    return ipv6_is_private(address);
  }
  return false;
}

}  // namespace

bool ipv4_is_private(Ipv4Address address) {
  for (const auto& range : kPrivateIpv4) {
    const Ipv4Address mask = ~Ipv4Address{0} << (32 - range.prefix);
    if ((address & mask) == range.first) return true;
  }
  // Multicast, reserved and broadcast.
  return address >= v4(224, 0, 0, 0);
}

bool ipv6_is_private(const Ipv6Address& a) {
  std::array<unsigned, 8> s{};
  for (std::size_t i = 0; i < 8; ++i) s[i] = (unsigned{a[2 * i]} << 8) | a[2 * i + 1];

  const bool mapped = s[0] == 0 && s[1] == 0 && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0xFFFF;
  // This has to come before the 2000::/3 test, which would call every mapped or NAT64 address
  // private whatever IPv4 address it carries.
  if (mapped) return ipv4_is_private(embedded_ipv4(a));
  const bool nat64 = s[0] == 0x0064 && s[1] == 0xFF9B && s[2] == 0 && s[3] == 0 && s[4] == 0 && s[5] == 0;
  if (nat64) return ipv4_is_private(embedded_ipv4(a));

  // The mask keeps the top three bits, so first groups 0x2000 to 0x3FFF go on to the tests below.
  if ((s[0] & 0xE000) != 0x2000) return true;  // outside global unicast 2000::/3
  if (s[0] == 0x2002) return true;             // 6to4: the whole block, whatever IPv4 it names
  // A /23 fixes the first group and the top seven bits of the second, which leaves 0x0000 to
  // 0x01FF.
  if (s[0] == 0x2001 && s[1] < 0x0200) return true;   // 2001::/23 (Teredo, benchmarking, ORCHID, ...)
  if (s[0] == 0x2001 && s[1] == 0x0DB8) return true;  // documentation
  if (s[0] >= 0x3FF0 && s[0] <= 0x3FFF) return true;  // 3ff0::/12, documentation 3fff::/20 inside it
  return false;
}

bool host_is_private(const Host& host) {
  switch (host.kind()) {
    case Host::Kind::Ipv4:
      return ipv4_is_private(host.ipv4_address());
    case Host::Kind::Ipv6:
      return ipv6_is_private(host.ipv6_address());
    case Host::Kind::Domain:
    case Host::Kind::Opaque:
    case Host::Kind::Empty:
      return name_is_private(host.name());
  }
  // A kind the switch does not know counts as private here and as not loopback in
  // host_is_loopback, so both refuse it.
  return true;
}

bool host_is_loopback(const Host& host) {
  switch (host.kind()) {
    case Host::Kind::Domain:
      // The match is exact: "localhost." with a trailing dot is private by the name rules but not
      // loopback.
      return host.name() == "localhost";
    case Host::Kind::Ipv4:
      return (host.ipv4_address() >> 24) == 127;
    case Host::Kind::Ipv6: {
      Ipv6Address loopback{};
      loopback[15] = 1;
      return host.ipv6_address() == loopback;
    }
    case Host::Kind::Opaque:
    case Host::Kind::Empty:
      return false;
  }
  return false;
}

}  // namespace zelvo::web_url
