#pragma once
// Who owns the socket listening on a loopback port, and who is at the far
// end of one open connection to it. Before the shell trusts a liveness
// answer as its own backend's it checks that the listener belongs to its own
// user, and it sends the desktop secret or a credential only over a
// connection whose server side is its own user's: a port can change hands
// between a look at the listener and the next connection (our backend
// crashed or stopped, and another local user was waiting in bind()). The
// other way round, the shell's own loopback listeners (the browser views'
// egress proxy) serve only connections whose client socket is its user's.
//
// One connection's sockets are looked up by their exact address pair with
// one request to the kernel's socket diagnostics (NETLINK_SOCK_DIAG, an
// exact lookup rather than a dump: no privilege needed, and it answers the
// socket's owner). Where the kernel has them for TCP (learnt once per
// process), a lookup without an answer means the socket is gone: the
// whole socket tables are never read for it, so another user who connects
// and resets at once, with as many sockets as it likes, costs each
// connection one small request. Without them, and where the request itself
// fails, the socket is read from the tables /proc/net/tcp and
// /proc/net/tcp6. Listeners are read from the tables.

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace zelvo::loopback_http {

enum class ListenerOwner {
  Own,       // every listener that can take a connection to 127.0.0.1:port is ours
  Foreign,   // at least one of them belongs to another user
  NotFound,  // nothing listens there (any more)
  Unknown,   // the socket tables could not be read
};

// Listeners that can accept a connection to 127.0.0.1:`port`: those bound to
// 127.0.0.1 or 0.0.0.0, and IPv6 ones bound to ::, ::ffff:127.0.0.1 or
// ::ffff:0.0.0.0. `tcp` and `tcp6` are the texts of the two tables (either
// may be empty).
ListenerOwner listener_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t port, uid_t uid);

// For this process's effective user, from the live tables.
ListenerOwner loopback_listener_owner(std::uint16_t port);

inline bool listener_belongs_to_current_user(std::uint16_t port) {
  return loopback_listener_owner(port) == ListenerOwner::Own;
}

// The server side of the connection from 127.0.0.1:`client_port` to
// 127.0.0.1:`server_port`, as the tables show it (in either table, the IPv6
// one in its IPv4-mapped form). The kernel gives that socket its listener's
// owner as soon as the handshake completes, before anyone accept()s it, and
// a half-open one (SYN_RECV) shows the listener's owner too. No such row is
// NotFound: nothing proves the peer is ours.
ListenerOwner connection_peer_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t server_port,
                                              std::uint16_t client_port, uid_t uid);

// For this process's effective user, from the kernel.
ListenerOwner connection_peer_owner(std::uint16_t server_port, std::uint16_t client_port);

// The same for a connected socket to 127.0.0.1:`server_port` (its own end
// read with getsockname); Unknown when that end is not 127.0.0.1.
ListenerOwner connected_socket_peer_owner(int fd, std::uint16_t server_port);

// Which sockets of a connection count when its owner is looked up.
enum class PeerSocket {
  // The server side of a connection we made: established or still in its
  // handshake, accepted or still queued (the kernel gives it the listener's
  // owner before anyone accept()s it).
  ServerSide,
  // The client side of a connection we accepted: a socket its process still
  // holds. One that was already closed has no owner left to tell (the
  // kernel shows it as root's), so it is not found.
  OpenClient,
};

// One end of a TCP connection over IPv4 or IPv6, as getsockname() and
// getpeername() give it: the address as it lies in the socket address, the
// port in network order.
struct SocketEnd {
  sa_family_t family = AF_INET;
  std::array<std::uint32_t, 4> address{};  // an IPv4 address in [0]
  std::uint16_t port = 0;

  // `address` and `port` in network order.
  static SocketEnd v4(std::uint32_t address, std::uint16_t port);
  static SocketEnd of(const sockaddr_in& addr);
  static SocketEnd of(const sockaddr_in6& addr);
  // A numeric address as libcurl names one ("127.0.0.1", "::1") and a port
  // in host order; none for anything else.
  static std::optional<SocketEnd> parse(std::string_view ip, int port);
  // 127.0.0.0/8 or ::1.
  bool is_loopback() const;
  // "127.0.0.1:8888", "[::1]:8888".
  std::string text() const;
  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// The two ends of a connection the shell made to a loopback listener, as
// libcurl's pre-request callback names them; none unless both addresses are
// loopback addresses (127/8 or ::1) of one family and the ports are real.
struct LoopbackConnection {
  SocketEnd server;
  SocketEnd client;
};
std::optional<LoopbackConnection> loopback_connection(const char* server_ip, int server_port, const char* client_ip,
                                                      int client_port);

// The owner of the server side of a connection we made (to any loopback
// address), from the kernel. A listener answering with SYN cookies (its
// queue was full) has no socket for the connection until our last
// handshake packet has been processed, so a socket not found is looked up
// again a few times before it is called not found.
ListenerOwner connection_peer_owner(const SocketEnd& server, const SocketEnd& client);

// The owner of the socket whose own end is `local` and whose peer is
// `remote`, from the texts of the two tables (IPv4 ends in the IPv6 table
// in their IPv4-mapped form too).
ListenerOwner socket_owner_in_tables(std::string_view tcp, std::string_view tcp6, const SocketEnd& local,
                                     const SocketEnd& remote, PeerSocket kind, uid_t uid);

// The texts of the kernel's socket tables at one moment; either may fail.
struct SocketTables {
  Result<std::string> tcp;
  Result<std::string> tcp6;
};
// /proc/net/tcp and /proc/net/tcp6.
SocketTables read_socket_tables();

// Whether this kernel answers exact socket diagnostics lookups of TCP
// sockets: learnt once per process, from a lookup of a connection of its
// own, which is known to exist (the kernel answers "no such socket" and
// "no diagnostics for TCP" alike). False while it could not be learnt yet
// (no descriptor to spare): the next call tries again.
bool kernel_has_tcp_diagnostics();

// Where the owner lookup reads what the exact lookup does not answer; tests
// replace both.
struct OwnerSources {
  std::function<SocketTables()> tables = read_socket_tables;
  std::function<bool()> has_diagnostics = kernel_has_tcp_diagnostics;
};

// The same from the kernel for this process's effective user: the exact
// lookup; where the kernel has no socket diagnostics for TCP, or the
// lookup itself failed, the tables; Unknown when neither can be read.
ListenerOwner socket_owner(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind);
ListenerOwner socket_owner(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind,
                           const OwnerSources& sources);

// The two readers on their own, for checking one against the other. The
// exact lookup gives none when the kernel did not answer with the socket
// (no such socket included).
std::optional<ListenerOwner> socket_owner_by_lookup(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind,
                                                    uid_t uid);
ListenerOwner socket_owner_by_tables(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind, uid_t uid);

// Who holds the client side of the connection `fd` that one of the shell's
// listeners accepted: Own only for this process's effective user. Unknown
// when `fd` is no connected IPv4 or IPv6 socket.
ListenerOwner accepted_peer_owner(int fd);

// Whose listener may take a request that the shell sends.
enum class ListenerCheck {
  None,     // anyone's: the request carries nothing private
  Report,   // anyone's, and the answer tells whether it was this user's
  Require,  // this user's only: otherwise the request ends before its first byte
};

// "the listener on 127.0.0.1:{port} belongs to another user" and the texts
// for a peer that cannot be found or told; the second form names the
// listener's own address ("[::1]:{port}" for one on ::1).
std::string listener_refusal_text(ListenerOwner owner, std::uint16_t port);
std::string listener_refusal_text(ListenerOwner owner, const SocketEnd& listener);

}  // namespace zelvo::loopback_http
