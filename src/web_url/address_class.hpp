#pragma once
// Which hosts and addresses are private or reserved: the one rule set by
// which the browser tabs refuse addresses and the egress proxy refuses
// targets and the addresses their names resolve to, so both refuse the same
// hosts.

#include "web_url/host.hpp"

namespace zelvo::web_url {

// 0/8, 10/8, 100.64/10, 127/8, 169.254/16, 172.16/12, 192.0.0/24,
// 192.0.2/24, 192.168/16, 198.18/15, 198.51.100/24, 203.0.113/24 and
// everything from 224.0.0.0 up.
bool ipv4_is_private(Ipv4Address address);

// IPv4-mapped (::ffff:0:0/96) and NAT64 (64:ff9b::/96) addresses count as
// the IPv4 address they carry. Everything outside 2000::/3 is private
// (unspecified, loopback, unique-local, link-local, multicast), and inside
// it 6to4 (2002::/16), 2001::/23, 2001:db8::/32 and 3ff0::/12.
bool ipv6_is_private(const Ipv6Address& address);

// Addresses by the two rules above. A name is private when nothing but dots
// is left of it, when it has a single label, when its last labels are one of
// localhost, local, internal, lan, home, home.arpa, corp or intranet (in any
// letter case, trailing dots ignored), or when it is itself an address
// literal (four decimal parts, or IPv6 text) that is private. An opaque or
// empty host is judged by its text as a name.
bool host_is_private(const Host& host);

// The loopback hosts a browser tab may be granted: the name "localhost"
// exactly, any IPv4 address in 127/8, and ::1 exactly (no mapped forms).
bool host_is_loopback(const Host& host);

}  // namespace zelvo::web_url
