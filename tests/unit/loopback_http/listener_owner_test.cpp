/*
 * Checks how the owner of a loopback socket is found, so that a port or connection held by another
 * user is recognised. The first tests feed hand-written text in the layout of Linux's
 * /proc/net/tcp and tcp6 to the table readers, which makes each combination of address, state and
 * user repeatable. Later ones open real sockets and compare the exact kernel lookup with the
 * tables. The last replaces the sources to show which one is asked. Results are Own, Foreign or
 * NotFound, and parts that need a second user run only as root.
 */
#include "loopback_http/listener_owner.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "foreign_listener.hpp"
#include "scripted_server.hpp"
#include "test_env.hpp"

using namespace zelvo::loopback_http;

namespace {

// The column header the kernel prints first. Each table passed to a reader starts with it, even
// when no rows follow.
constexpr const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
constexpr const char* kTcp6Header =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr tm->when "
    "retrnsmt   uid  timeout inode\n";

// Builds one IPv4 row. Addresses are hexadecimal words in the host's byte order and ports are
// plain hexadecimal; the state is a hexadecimal code, where 0A is listening and 01 is established.
// The default remote end of zeros is what a listener shows.
std::string v4(const char* local, const char* state, int uid, const char* remote = "00000000:0000") {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 12345 1 0000000000000000 100 0 0 10 0\n";
}
// The IPv6 form prints the address as four 32-bit words, each in host byte order, so ::1 ends in
// 01000000 on a little-endian machine.
std::string v6(const char* local, const char* state, int uid,
               const char* remote = "00000000000000000000000000000000:0000") {
  return std::string("   0: ") + local + " " + remote + " " + state +
         " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + "        0 23456 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace

TEST(ListenerOwner, ReadsTheKernelTables) {
  // Port 8888 is 22B8; 127.0.0.1 prints as 0100007F on little-endian hosts.
  const std::string loop_own = v4("0100007F:22B8", "0A", 1000);
  const std::string any_foreign = v4("00000000:22B8", "0A", 65534);
  const std::string other_addr = v4("0200007F:22B8", "0A", 65534);  // 127.0.0.2 is not 127.0.0.1
  const std::string other_port = v4("0100007F:22B9", "0A", 65534);
  const std::string connected = v4("0100007F:22B8", "01", 65534);  // an established socket, not a listener
  const std::string v6_any_foreign = v6("00000000000000000000000000000000:22B8", "0A", 65534);
  const std::string v6_mapped_own = v6("0000000000000000FFFF00000100007F:22B8", "0A", 1000);
  const std::string v6_loopback_foreign = v6("00000000000000000000000001000000:22B8", "0A", 65534);  // ::1

  struct Case {
    const char* name;
    std::string tcp, tcp6;
    ListenerOwner expected;
  };
  // One foreign row that could take the connection outweighs an own row: with both present the
  // answer is Foreign. Rows that cannot take it leave the answer unchanged.
  const Case cases[] = {
      {"own listener on 127.0.0.1", loop_own, "", ListenerOwner::Own},
      {"nothing listening", "", "", ListenerOwner::NotFound},
      {"another user's wildcard listener", any_foreign, "", ListenerOwner::Foreign},
      {"ours plus another user's wildcard", loop_own + any_foreign, "", ListenerOwner::Foreign},
      {"other address, other port, not listening", other_addr + other_port + connected, "", ListenerOwner::NotFound},
      {"IPv6 wildcard of another user", "", v6_any_foreign, ListenerOwner::Foreign},
      {"IPv4-mapped loopback of ours", "", v6_mapped_own, ListenerOwner::Own},
      {"::1 cannot take 127.0.0.1", loop_own, v6_loopback_foreign, ListenerOwner::Own},
  };
  for (const auto& c : cases) {
    // 8888 is the port asked about and 1000 the user treated as this one, so a matching row with
    // 65534 is foreign.
    EXPECT_EQ(listener_owner_in_tables(kTcpHeader + c.tcp, kTcp6Header + c.tcp6, 8888, 1000), c.expected) << c.name;
  }
}

TEST(ListenerOwner, TheServerSideOfOneConnection) {
  // 127.0.0.1:8888 (22B8) reached from 127.0.0.1:40000 (9C40).
  const std::string server_own = v4("0100007F:22B8", "01", 1000, "0100007F:9C40");
  // State 03 is a connection still in its handshake. It already carries the listener's user, so it
  // can be judged before accept.
  const std::string half_open_foreign = v4("0100007F:22B8", "03", 65534, "0100007F:9C40");
  const std::string mapped_foreign = v6("0000000000000000FFFF00000100007F:22B8", "01", 65534,
                                        "0000000000000000FFFF00000100007F:9C40");
  const std::string client_side = v4("0100007F:9C40", "01", 1000, "0100007F:22B8");  // our own end
  const std::string listener_foreign = v4("0100007F:22B8", "0A", 65534);
  // State 06 is TIME_WAIT, a leftover of an earlier connection between the same ports, and says
  // nothing about the present one.
  const std::string time_wait = v4("0100007F:22B8", "06", 0, "0100007F:9C40");
  // 9C41 is port 40001, one past the client asked about.
  const std::string other_client = v4("0100007F:22B8", "01", 65534, "0100007F:9C41");

  struct Case {
    const char* name;
    std::string tcp, tcp6;
    ListenerOwner expected;
  };
  // Listener rows are ignored here in both directions: a foreign listener does not spoil an own
  // connection, and alone it gives NotFound.
  const Case cases[] = {
      {"accepted or queued by our listener", client_side + server_own + listener_foreign, "", ListenerOwner::Own},
      {"still in its handshake with another user's listener", client_side + half_open_foreign, "",
       ListenerOwner::Foreign},
      {"another user's IPv6 socket in its IPv4-mapped form", client_side, mapped_foreign, ListenerOwner::Foreign},
      {"only our own end and listeners", client_side + listener_foreign, "", ListenerOwner::NotFound},
      {"an old connection and another client's", time_wait + other_client, "", ListenerOwner::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(connection_peer_owner_in_tables(kTcpHeader + c.tcp, kTcp6Header + c.tcp6, 8888, 40000, 1000), c.expected)
        << c.name;
  }
}

// The client side of a connection one of our listeners accepted: 127.0.0.1
// (or another loopback address) at 40000 (9C40) talking to 127.0.0.1:8888.
TEST(ListenerOwner, TheClientSideOfAnAcceptedConnection) {
  // Both parts are given in network byte order, as they stand in a sockaddr_in.
  const auto client = SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(40000));
  const auto server = SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(8888));
  auto row = [](const char* state, int uid, const char* inode, const char* local = "0100007F:9C40") {
    return std::string("   0: ") + local + " 0100007F:22B8 " + state + " 00000000:00000000 00:00000000 00000000 " +
           std::to_string(uid) + "        0 " + inode + " 1 0000000000000000 100 0 0 10 0\n";
  };
  const std::string mapped_foreign = std::string("   0: 0000000000000000FFFF00000100007F:9C40 ") +
                                     "0000000000000000FFFF00000100007F:22B8 01 00000000:00000000 00:00000000 00000000 "
                                     "65534        0 777 1 0000000000000000 100 0 0 10 0\n";
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    ListenerOwner expected;
  };
  const Case cases[] = {
      {"ours, open", row("01", 1000, "4242"), "", ListenerOwner::Own},
      {"ours, its sending side shut", row("05", 1000, "4242"), "", ListenerOwner::Own},
      {"another user's", row("01", 65534, "4242"), "", ListenerOwner::Foreign},
      {"another user's IPv6 socket in its IPv4-mapped form", "", mapped_foreign, ListenerOwner::Foreign},
      {"closed already: no process holds it, shown as root's", row("05", 1000, "0"), "", ListenerOwner::NotFound},
      {"an old connection", row("06", 0, "0"), "", ListenerOwner::NotFound},
      {"another loopback address at the same port", row("01", 1000, "4242", "0200007F:9C40"), "",
       ListenerOwner::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_owner_in_tables(kTcpHeader + c.tcp, kTcp6Header + c.tcp6, client, server, PeerSocket::OpenClient,
                                     1000),
              c.expected)
        << c.name;
  }
}

// A connection over ::1, in the IPv6 table only: 8888 (22B8) reached from
// 40000 (9C40).
TEST(ListenerOwner, TheServerSideOfAConnectionOverIPv6Loopback) {
  const auto server = *SocketEnd::parse("::1", 8888);
  const auto client = *SocketEnd::parse("::1", 40000);
  const char* loopback6 = "00000000000000000000000001000000";
  // The strings built here are temporaries, but they live until v6 has returned its own string, so
  // the c_str() pointers stay valid long enough.
  auto row = [&](const char* state, int uid) {
    return v6((std::string(loopback6) + ":22B8").c_str(), state, uid, (std::string(loopback6) + ":9C40").c_str());
  };
  // The same ports between IPv4 loopback addresses are another connection.
  const std::string v4_twin = v4("0100007F:22B8", "01", 65534, "0100007F:9C40");
  struct Case {
    const char* name;
    std::string tcp, tcp6;
    ListenerOwner expected;
  };
  // In the first case the IPv4 twin belongs to another user, yet the answer is Own: an IPv6
  // connection must not be matched against the IPv4 table by its ports.
  const Case cases[] = {
      {"ours", v4_twin, row("01", 1000), ListenerOwner::Own},
      {"another user's, still in its handshake", "", row("03", 65534), ListenerOwner::Foreign},
      {"only its IPv4 twin", v4_twin, "", ListenerOwner::NotFound},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(socket_owner_in_tables(kTcpHeader + c.tcp, kTcp6Header + c.tcp6, server, client, PeerSocket::ServerSide,
                                     1000),
              c.expected)
        << c.name;
  }
}

// The ends libcurl names for a connection it made: only loopback addresses
// of one family are looked up, and the refusal names the listener's own
// address.
TEST(ListenerOwner, LoopbackConnectionsAsLibcurlNamesThem) {
  struct Case {
    const char* server;
    const char* client;
    int port;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 8888, true},  {"127.45.6.7", "127.0.0.1", 8888, true},
      {"::1", "::1", 8888, true},              {"::1", "127.0.0.1", 8888, false},
      {"::ffff:127.0.0.1", "::1", 8888, false}, {"10.0.0.1", "10.0.0.2", 8888, false},
      {"127.0.0.1", "127.0.0.1", 0, false},     {"localhost", "127.0.0.1", 8888, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(loopback_connection(c.server, c.port, c.client, 40000).has_value(), c.loopback) << c.server << " " << c.client;
  // A missing address is an ordinary input here and yields an empty result.
  EXPECT_FALSE(loopback_connection(nullptr, 8888, "127.0.0.1", 40000).has_value());
  // An IPv6 address is put in brackets so that its colons stay apart from the port's. The overload
  // that takes only a port names 127.0.0.1.
  EXPECT_EQ(listener_refusal_text(ListenerOwner::Foreign, *SocketEnd::parse("::1", 8888)),
            "the listener on [::1]:8888 belongs to another user");
  EXPECT_EQ(listener_refusal_text(ListenerOwner::Foreign, 8888), "the listener on 127.0.0.1:8888 belongs to another user");
}

namespace {
// A connected socket to 127.0.0.1:`port`; -1 on failure.
int connect_to(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // A blocking connect returns once the handshake is done, which needs no accept on the other
  // side. The tests can therefore connect first and accept afterwards on one thread.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

TEST(ListenerOwner, LiveListenersAndConnectionsOfThisAndAnotherUser) {
  zt::SilentPort own;
  // Asks about the listener by port alone; the check below asks about one particular connection
  // through its client socket.
  EXPECT_EQ(loopback_listener_owner(own.port()), ListenerOwner::Own);
  // Never accepted: the queued connection already carries the owner.
  const int to_own = connect_to(own.port());
  ASSERT_GE(to_own, 0);
  EXPECT_EQ(connected_socket_peer_owner(to_own, own.port()), ListenerOwner::Own);
  ::close(to_own);

  if (::geteuid() != 0) GTEST_SKIP() << "a listener of another user needs root to start";
  zt::ForeignListener foreign;
  ASSERT_NE(foreign.port(), 0);
  EXPECT_EQ(loopback_listener_owner(foreign.port()), ListenerOwner::Foreign);
  EXPECT_FALSE(listener_belongs_to_current_user(foreign.port()));
  const int to_foreign = connect_to(foreign.port());
  ASSERT_GE(to_foreign, 0);
  // Found from our end of the connection, so what counts is who holds the other end, not who
  // opened it.
  EXPECT_EQ(connected_socket_peer_owner(to_foreign, foreign.port()), ListenerOwner::Foreign);
  ::close(to_foreign);
  EXPECT_TRUE(foreign.finish().has_value());
}

namespace {
// The accepted end of the next connection to `listener`.
int accept_one(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
  Listening() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 16) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
  }
  ~Listening() { ::close(fd); }
};

// Both readers of one accepted connection's client side, which must agree.
void expect_client_owner(int accepted, ListenerOwner expected, const char* what) {
  // Starts from the accepted descriptor alone, the way a server would ask. The two lookups below
  // get the same pair of ends spelled out.
  EXPECT_EQ(accepted_peer_owner(accepted), expected) << what;
  sockaddr_in own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
  ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);
  // The socket in question is the client's, so the accepted socket's peer address comes first and
  // its own address second. Swapping them would ask about the server's end.
  const auto by_lookup =
      socket_owner_by_lookup(SocketEnd::of(peer), SocketEnd::of(own), PeerSocket::OpenClient, ::geteuid());
  ASSERT_TRUE(by_lookup.has_value()) << what << ": the kernel answers an exact lookup of a live socket";
  EXPECT_EQ(*by_lookup, expected) << what;
  EXPECT_EQ(socket_owner_by_tables(SocketEnd::of(peer), SocketEnd::of(own), PeerSocket::OpenClient, ::geteuid()),
            expected)
      << what;
}
}  // namespace

TEST(ListenerOwner, WhoHoldsTheClientSideOfAnAcceptedConnection) {
  Listening listener;
  ASSERT_NE(listener.port, 0);

  const int own_client = connect_to(listener.port);
  ASSERT_GE(own_client, 0);
  const int from_own = accept_one(listener.fd);
  expect_client_owner(from_own, ListenerOwner::Own, "this user's client");

  // Closed before it was looked at: nobody is left to vouch for it.
  ::close(own_client);
  // The accepted end is still open, so the kernel may keep the client's closed socket for a while,
  // though no process holds it. The check is repeated until the close has taken effect.
  EXPECT_TRUE(zt::eventually([&] { return accepted_peer_owner(from_own) == ListenerOwner::NotFound; }));
  ::close(from_own);

  if (::geteuid() != 0) GTEST_SKIP() << "a client of another user needs root to start";
  zt::ForeignClient other(listener.port, "");
  ASSERT_NE(other.local().sin_port, 0);
  // The earlier client was already accepted, so the next connection in the queue is the other
  // user's.
  const int from_other = accept_one(listener.fd);
  expect_client_owner(from_other, ListenerOwner::Foreign, "another user's client");
  ::close(from_other);
  EXPECT_TRUE(other.finish().has_value());
}

namespace {
// A table row (IPv4) for the socket whose own end is `local` and whose peer
// is `remote`, held by `uid`.
std::string row_of(const sockaddr_in& local, const sockaddr_in& remote, int uid) {
  // Eight address digits, a colon, four port digits and the terminator need 14 bytes.
  char text[64];
  std::snprintf(text, sizeof text, "%08X:%04X", local.sin_addr.s_addr, ntohs(local.sin_port));
  // Copied because the buffer is reused for the remote end.
  const std::string local_text = text;
  std::snprintf(text, sizeof text, "%08X:%04X", remote.sin_addr.s_addr, ntohs(remote.sin_port));
  return v4(local_text.c_str(), "01", uid, text);
}
}  // namespace

// A client that connects and resets at once leaves nothing to look up.
// Where the kernel has socket diagnostics, its lookup answers not found
// from the kernel alone: the whole socket tables (which another user can
// make large) are never read for it. Without them, the tables still decide.
TEST(ListenerOwner, AConnectionAlreadyGoneIsNotFoundWithoutReadingTheTables) {
  // Without this support the code would fall back to the tables, and the checks that they stay
  // unread could not hold.
  ASSERT_TRUE(kernel_has_tcp_diagnostics()) << "this kernel answers exact lookups of TCP sockets";
  Listening listener;
  ASSERT_NE(listener.port, 0);
  const int client = connect_to(listener.port);
  ASSERT_GE(client, 0);
  const int accepted = accept_one(listener.fd);
  ASSERT_GE(accepted, 0);
  sockaddr_in own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  // Both ends are read while the connection is alive; after the reset the peer's address could no
  // longer be asked for.
  ASSERT_EQ(::getsockname(accepted, reinterpret_cast<sockaddr*>(&own), &own_len), 0);
  ASSERT_EQ(::getpeername(accepted, reinterpret_cast<sockaddr*>(&peer), &peer_len), 0);

  int table_reads = 0;
  OwnerSources no_tables;
  // Replaces the table source with one that fails the test when called. It returns errors for both
  // tables, so even a stray read could supply no owner.
  no_tables.tables = [&] {
    ++table_reads;
    ADD_FAILURE() << "the socket tables were read";
    return SocketTables{zelvo::err("not to be read"), zelvo::err("not to be read")};
  };
  // The starting point: with the client still open, the kernel lookup alone finds it and names
  // this user.
  EXPECT_EQ(socket_owner(SocketEnd::of(peer), SocketEnd::of(own), PeerSocket::OpenClient, no_tables),
            ListenerOwner::Own);

  // A reset: the client's socket is gone at once.
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(client);
  // Not found is a final answer here, not a reason to try the tables.
  EXPECT_EQ(socket_owner(SocketEnd::of(peer), SocketEnd::of(own), PeerSocket::OpenClient, no_tables),
            ListenerOwner::NotFound);
  EXPECT_EQ(table_reads, 0);

  OwnerSources without_diagnostics;
  without_diagnostics.has_diagnostics = [] { return false; };
  without_diagnostics.tables = [&] {
    ++table_reads;
    // The made-up row gives the vanished client to user 65534. The real client was this user's and
    // is gone, so Foreign can only have come from this text.
    return SocketTables{kTcpHeader + row_of(peer, own, 65534), std::string(kTcp6Header)};
  };
  EXPECT_EQ(socket_owner(SocketEnd::of(peer), SocketEnd::of(own), PeerSocket::OpenClient, without_diagnostics),
            ListenerOwner::Foreign);
  // The counter is shared by both sources: it was 0 after the kernel lookups, so the single read
  // belongs to the fallback.
  EXPECT_EQ(table_reads, 1);
  ::close(accepted);
}
