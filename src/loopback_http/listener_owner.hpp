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
// socket's owner); where that cannot answer, from the kernel's socket tables
// /proc/net/tcp and /proc/net/tcp6. Listeners are read from the tables.

#include <netinet/in.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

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

// One end of an IPv4 connection, as getsockname() and getpeername() give it
// (address and port in network order).
struct SocketEnd {
  std::uint32_t address = 0;
  std::uint16_t port = 0;
  static SocketEnd of(const sockaddr_in& addr) { return {addr.sin_addr.s_addr, addr.sin_port}; }
  friend bool operator==(const SocketEnd&, const SocketEnd&) = default;
};

// The owner of the socket whose own end is `local` and whose peer is
// `remote`, from the texts of the two tables (the IPv6 one in its
// IPv4-mapped form too).
ListenerOwner socket_owner_in_tables(std::string_view tcp, std::string_view tcp6, SocketEnd local, SocketEnd remote,
                                     PeerSocket kind, uid_t uid);

// The same from the kernel for this process's effective user: the exact
// lookup, else the live tables; Unknown when neither can be read.
ListenerOwner socket_owner(SocketEnd local, SocketEnd remote, PeerSocket kind);

// The two readers on their own, for checking one against the other. The
// exact lookup gives none when the kernel could not answer it (no such
// socket included: the kernel answers that as it answers a missing
// diagnostics module).
std::optional<ListenerOwner> socket_owner_by_lookup(SocketEnd local, SocketEnd remote, PeerSocket kind, uid_t uid);
ListenerOwner socket_owner_by_tables(SocketEnd local, SocketEnd remote, PeerSocket kind, uid_t uid);

// Who holds the client side of the connection `fd` that one of the shell's
// IPv4 listeners accepted: Own only for this process's effective user.
// Unknown when `fd` is no connected IPv4 socket.
ListenerOwner accepted_peer_owner(int fd);

// Whose listener may take a request that the shell sends.
enum class ListenerCheck {
  None,     // anyone's: the request carries nothing private
  Report,   // anyone's, and the answer tells whether it was this user's
  Require,  // this user's only: otherwise the request ends before its first byte
};

// "the listener on 127.0.0.1:{port} belongs to another user" and the texts
// for a peer that cannot be found or told.
std::string listener_refusal_text(ListenerOwner owner, std::uint16_t port);

}  // namespace zelvo::loopback_http
