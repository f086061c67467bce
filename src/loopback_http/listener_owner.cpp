#include "loopback_http/listener_owner.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <optional>
#include <vector>

#include "util/private_file.hpp"

namespace zelvo::loopback_http {

namespace {

constexpr std::string_view kListenState = "0A";

std::vector<std::string_view> fields_of(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

std::optional<std::uint32_t> hex32(std::string_view text) {
  std::uint32_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 16);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// The kernel prints each 32-bit word of the address as it lies in memory
// (network order) with %08X, and the port in host order with %04X.
struct LocalAddress {
  bool v6 = false;
  std::array<std::uint32_t, 4> words{};  // raw memory words; v4 uses words[0]
  std::uint16_t port = 0;
};

std::optional<LocalAddress> parse_local(std::string_view text, bool v6) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const auto port = hex32(text.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  LocalAddress out;
  out.v6 = v6;
  out.port = static_cast<std::uint16_t>(*port);
  if (!v6) {
    if (addr.size() != 8) return std::nullopt;
    const auto w = hex32(addr);
    if (!w) return std::nullopt;
    out.words[0] = *w;
    return out;
  }
  if (addr.size() != 32) return std::nullopt;
  for (int i = 0; i < 4; ++i) {
    const auto w = hex32(addr.substr(static_cast<std::size_t>(i) * 8, 8));
    if (!w) return std::nullopt;
    out.words[static_cast<std::size_t>(i)] = *w;
  }
  return out;
}

bool reaches_loopback_v4(const LocalAddress& a) {
  if (!a.v6) {
    in_addr addr{};
    std::memcpy(&addr.s_addr, &a.words[0], 4);
    return addr.s_addr == htonl(INADDR_LOOPBACK) || addr.s_addr == htonl(INADDR_ANY);
  }
  in6_addr addr{};
  std::memcpy(addr.s6_addr, a.words.data(), 16);
  if (IN6_IS_ADDR_UNSPECIFIED(&addr)) return true;
  if (!IN6_IS_ADDR_V4MAPPED(&addr)) return false;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, addr.s6_addr + 12, 4);
  return v4 == htonl(INADDR_LOOPBACK) || v4 == htonl(INADDR_ANY);
}

// Adds the owners of matching listeners in `table`.
void scan(std::string_view table, bool v6, std::uint16_t port, std::vector<uid_t>& owners) {
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    auto nl = table.find('\n', pos);
    if (nl == std::string_view::npos) nl = table.size();
    const std::string_view line = table.substr(pos, nl - pos);
    pos = nl + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields_of(line);
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    if (f.size() < 8 || f[3] != kListenState) continue;
    const auto local = parse_local(f[1], v6);
    if (!local || local->port != port || !reaches_loopback_v4(*local)) continue;
    uid_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec != std::errc() || p != f[7].data() + f[7].size()) {
      // An owner we cannot read is not ours.
      owners.push_back(static_cast<uid_t>(-1));
      continue;
    }
    owners.push_back(uid);
  }
}

}  // namespace

ListenerOwner listener_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t port, uid_t uid) {
  std::vector<uid_t> owners;
  scan(tcp, false, port, owners);
  scan(tcp6, true, port, owners);
  if (owners.empty()) return ListenerOwner::NotFound;
  for (uid_t o : owners)
    if (o != uid) return ListenerOwner::Foreign;
  return ListenerOwner::Own;
}

ListenerOwner loopback_listener_owner(std::uint16_t port) {
  const auto tcp = util::read_file("/proc/net/tcp");
  const auto tcp6 = util::read_file("/proc/net/tcp6");
  if (!tcp.ok() && !tcp6.ok()) return ListenerOwner::Unknown;
  return listener_owner_in_tables(tcp.ok() ? std::string_view(*tcp) : std::string_view(),
                                  tcp6.ok() ? std::string_view(*tcp6) : std::string_view(), port, ::geteuid());
}

}  // namespace zelvo::loopback_http
