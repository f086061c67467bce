#include "loopback_http/listener_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "util/private_file.hpp"

namespace zelvo::loopback_http {

namespace {

constexpr std::string_view kListenState = "0A";
// The server side of a connection: accepted or waiting in the accept queue
// (ESTABLISHED), or still completing its handshake (SYN_RECV).
constexpr std::string_view kEstablishedState = "01";
constexpr std::string_view kSynRecvState = "03";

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
struct TableAddress {
  bool v6 = false;
  std::array<std::uint32_t, 4> words{};  // raw memory words; v4 uses words[0]
  std::uint16_t port = 0;
};

std::optional<TableAddress> parse_address(std::string_view text, bool v6) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const auto port = hex32(text.substr(colon + 1));
  if (!port || *port > 0xFFFF) return std::nullopt;
  TableAddress out;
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

// The IPv4 address of a row: the address itself, or the IPv4 one an IPv6
// socket holds in its mapped form; none for any other IPv6 address.
std::optional<std::uint32_t> ipv4_of(const TableAddress& a) {
  if (!a.v6) return a.words[0];
  in6_addr addr{};
  std::memcpy(addr.s6_addr, a.words.data(), 16);
  if (IN6_IS_ADDR_UNSPECIFIED(&addr)) return htonl(INADDR_ANY);
  if (!IN6_IS_ADDR_V4MAPPED(&addr)) return std::nullopt;
  std::uint32_t v4 = 0;
  std::memcpy(&v4, addr.s6_addr + 12, 4);
  return v4;
}

bool reaches_loopback_v4(const TableAddress& a) {
  const auto v4 = ipv4_of(a);
  return v4 && (*v4 == htonl(INADDR_LOOPBACK) || *v4 == htonl(INADDR_ANY));
}

bool is_loopback_endpoint(const TableAddress& a, std::uint16_t port) {
  return a.port == port && ipv4_of(a) == std::optional<std::uint32_t>(htonl(INADDR_LOOPBACK));
}

// One row of a table: sl local rem st tx:rx tr:when retrnsmt uid ...
struct Row {
  TableAddress local;
  TableAddress remote;
  std::string_view state;
  uid_t uid = static_cast<uid_t>(-1);  // an owner we cannot read is nobody we know
};

template <class Fn>
void for_each_row(std::string_view table, bool v6, Fn&& fn) {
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
    if (f.size() < 8) continue;
    const auto local = parse_address(f[1], v6);
    const auto remote = parse_address(f[2], v6);
    if (!local || !remote) continue;
    Row row{*local, *remote, f[3]};
    uid_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    if (ec == std::errc() && p == f[7].data() + f[7].size()) row.uid = uid;
    fn(row);
  }
}

ListenerOwner judge(const std::vector<uid_t>& owners, uid_t uid) {
  if (owners.empty()) return ListenerOwner::NotFound;
  for (uid_t o : owners)
    if (o != uid) return ListenerOwner::Foreign;
  return ListenerOwner::Own;
}

struct Tables {
  Result<std::string> tcp;
  Result<std::string> tcp6;
  bool readable() const { return tcp.ok() || tcp6.ok(); }
  std::string_view v4() const { return tcp.ok() ? std::string_view(*tcp) : std::string_view(); }
  std::string_view v6() const { return tcp6.ok() ? std::string_view(*tcp6) : std::string_view(); }
};

Tables live_tables() { return Tables{util::read_file("/proc/net/tcp"), util::read_file("/proc/net/tcp6")}; }

}  // namespace

ListenerOwner listener_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t port, uid_t uid) {
  std::vector<uid_t> owners;
  auto collect = [&](const Row& row) {
    if (row.state == kListenState && row.local.port == port && reaches_loopback_v4(row.local)) owners.push_back(row.uid);
  };
  for_each_row(tcp, false, collect);
  for_each_row(tcp6, true, collect);
  return judge(owners, uid);
}

ListenerOwner loopback_listener_owner(std::uint16_t port) {
  const Tables tables = live_tables();
  if (!tables.readable()) return ListenerOwner::Unknown;
  return listener_owner_in_tables(tables.v4(), tables.v6(), port, ::geteuid());
}

ListenerOwner connection_peer_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t server_port,
                                              std::uint16_t client_port, uid_t uid) {
  std::vector<uid_t> owners;
  auto collect = [&](const Row& row) {
    if (row.state != kEstablishedState && row.state != kSynRecvState) return;
    if (is_loopback_endpoint(row.local, server_port) && is_loopback_endpoint(row.remote, client_port))
      owners.push_back(row.uid);
  };
  for_each_row(tcp, false, collect);
  for_each_row(tcp6, true, collect);
  return judge(owners, uid);
}

ListenerOwner connection_peer_owner(std::uint16_t server_port, std::uint16_t client_port) {
  // A listener answering with SYN cookies (its queue was full) has no row
  // for the connection until our last handshake packet has been processed:
  // look again a few times before calling it not found.
  for (int look = 0;; ++look) {
    const Tables tables = live_tables();
    if (!tables.readable()) return ListenerOwner::Unknown;
    const auto owner = connection_peer_owner_in_tables(tables.v4(), tables.v6(), server_port, client_port, ::geteuid());
    if (owner != ListenerOwner::NotFound || look == 4) return owner;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ListenerOwner connected_socket_peer_owner(int fd, std::uint16_t server_port) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET ||
      own.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return ListenerOwner::Unknown;
  return connection_peer_owner(server_port, ntohs(own.sin_port));
}

std::string listener_refusal_text(ListenerOwner owner, std::uint16_t port) {
  switch (owner) {
    case ListenerOwner::Own:
      break;
    case ListenerOwner::NotFound:
      return fmt::format("nothing is listening on 127.0.0.1:{}", port);
    case ListenerOwner::Foreign:
      return fmt::format("the listener on 127.0.0.1:{} belongs to another user", port);
    case ListenerOwner::Unknown:
      return fmt::format("could not tell who listens on 127.0.0.1:{}", port);
  }
  return {};
}

}  // namespace zelvo::loopback_http
