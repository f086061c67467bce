/*
 * Decides which user owns a TCP socket and answers with a `ListenerOwner` verdict. A question
 * about a connection goes first to a netlink channel kept per thread and falls back to the text of
 * the /proc/net tables; a question about a listener goes straight to the text. For connections
 * both readers apply the same filter on TCP state and inode before the socket's uid is compared
 * with the wanted one. The order of the two ends matters throughout: the socket looked up is the
 * one whose own end is passed first. Whether a failed lookup proves that the socket is gone
 * depends on a probe whose conclusive result the whole process shares.
 */
#include "loopback_http/listener_owner.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "util/private_file.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::loopback_http {

namespace {

// Compared as text with the table's state column, which is hexadecimal: 0A is 10, the same state
// as `kTcpListen`.
constexpr std::string_view kListenState = "0A";

// Runs of blanks count as one separator, so the padding in front of a row number gives no empty
// field. The views point into `line` and are valid only as long as the table's text.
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

// The whole text must be one hexadecimal number: an empty text, a trailing character or a value
// over 32 bits gives none. "0A" gives 10.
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

// Reads one address column, such as "0100007F:1F90", where the port 1F90 is 8080. Anything
// malformed gives none, and the caller then skips the row.
std::optional<TableAddress> parse_address(std::string_view text, bool v6) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view addr = text.substr(0, colon);
  const auto port = hex32(text.substr(colon + 1));
  // `hex32` lets 32 bits through, so a larger number is turned away before the cast could cut it
  // down to some other port.
  if (!port || *port > 0xFFFF) return std::nullopt;
  TableAddress out;
  out.v6 = v6;
  out.port = static_cast<std::uint16_t>(*port);
  if (!v6) {
    // `hex32` also accepts shorter texts, so the length is checked here: eight digits make exactly
    // one word.
    if (addr.size() != 8) return std::nullopt;
    const auto w = hex32(addr);
    if (!w) return std::nullopt;
    out.words[0] = *w;
    return out;
  }
  if (addr.size() != 32) return std::nullopt;
  // Each group of eight digits is one word, in address order: i = 2 reads digits 16 to 23.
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
  // The words are a memory image of the address, so a plain copy restores the bytes that the IN6
  // macros expect.
  std::memcpy(addr.s6_addr, a.words.data(), 16);
  // An IPv6 listener bound to :: can take IPv4 connections too, so it counts as 0.0.0.0. Without
  // this line another user's listener on :: would go unnoticed.
  if (IN6_IS_ADDR_UNSPECIFIED(&addr)) return htonl(INADDR_ANY);
  if (!IN6_IS_ADDR_V4MAPPED(&addr)) return std::nullopt;
  std::uint32_t v4 = 0;
  // In ::ffff:a.b.c.d the last four bytes are the IPv4 address; copied as they lie, they stay in
  // network order.
  std::memcpy(&v4, addr.s6_addr + 12, 4);
  return v4;
}

bool reaches_loopback_v4(const TableAddress& a) {
  const auto v4 = ipv4_of(a);
  return v4 && (*v4 == htonl(INADDR_LOOPBACK) || *v4 == htonl(INADDR_ANY));
}

// The tables print ports in host order, SocketEnd holds them as sockets do.
bool is_endpoint(const TableAddress& a, const SocketEnd& end) {
  if (a.port != ntohs(end.port)) return false;
  // An IPv6 end matches only IPv6 rows, word for word, while an IPv4 end is matched in either
  // table through `ipv4_of`. A row without an IPv4 address yields an empty optional there, which
  // equals no address.
  if (end.family == AF_INET6) return a.v6 && a.words == end.address;
  return ipv4_of(a) == std::optional<std::uint32_t>(end.address[0]);
}

// One row of a table: sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...
struct Row {
  TableAddress local;
  TableAddress remote;
  // Points into the table's text, so a row must not outlive it.
  std::string_view state;
  uid_t uid = static_cast<uid_t>(-1);  // an owner we cannot read is nobody we know
  unsigned long inode = 0;            // 0: no process holds the socket (any more)
};

// Calls `fn` for each row that can be parsed, in table order. The first line holds the column
// titles and is dropped; a short or malformed line is skipped without ending the walk, and an
// empty table calls nothing.
template <class Fn>
void for_each_row(std::string_view table, bool v6, Fn&& fn) {
  std::size_t pos = 0;
  bool header = true;
  while (pos < table.size()) {
    auto nl = table.find('\n', pos);
    // A last line without a newline is still read; `pos` then lands past the end and stops the
    // loop.
    if (nl == std::string_view::npos) nl = table.size();
    const std::string_view line = table.substr(pos, nl - pos);
    pos = nl + 1;
    if (header) {
      header = false;
      continue;
    }
    const auto f = fields_of(line);
    // The uid is field 7, so eight fields are the least a usable row has. The inode in field 9 may
    // be absent.
    if (f.size() < 8) continue;
    const auto local = parse_address(f[1], v6);
    const auto remote = parse_address(f[2], v6);
    if (!local || !remote) continue;
    Row row{*local, *remote, f[3]};
    uid_t uid = 0;
    auto [p, ec] = std::from_chars(f[7].data(), f[7].data() + f[7].size(), uid);
    // A uid that is not wholly a number leaves the default in place and the row is still reported,
    // so a socket with an unreadable owner counts against the verdict instead of vanishing from
    // it.
    if (ec == std::errc() && p == f[7].data() + f[7].size()) row.uid = uid;
    // A missing or unreadable inode stays 0, which makes an `OpenClient` lookup pass over the row.
    if (f.size() > 9) std::from_chars(f[9].data(), f[9].data() + f[9].size(), row.inode);
    fn(row);
  }
}

// One foreign owner outweighs any number of our own: owners 1000 and 0 judged for uid 1000 give
// Foreign. The empty case has to come first, since the loop would otherwise fall through to Own.
ListenerOwner judge(const std::vector<uid_t>& owners, uid_t uid) {
  if (owners.empty()) return ListenerOwner::NotFound;
  for (uid_t o : owners)
    if (o != uid) return ListenerOwner::Foreign;
  return ListenerOwner::Own;
}

// One table is enough, as a system without IPv6 has no tcp6. The two functions below turn the
// unreadable one into an empty text, which has no rows.
bool readable(const SocketTables& t) { return t.tcp.ok() || t.tcp6.ok(); }
std::string_view v4_text(const SocketTables& t) { return t.tcp.ok() ? std::string_view(*t.tcp) : std::string_view(); }
// The view borrows from `t`, so the tables must stay alive while it is in use.
std::string_view v6_text(const SocketTables& t) {
  return t.tcp6.ok() ? std::string_view(*t.tcp6) : std::string_view();
}

// The kernel's TCP states, as both readers give them.
constexpr int kTcpEstablished = 1;
constexpr int kTcpSynRecv = 3;
constexpr int kTcpListen = 10;

// Whether a socket in `state` held (or not, inode 0) by a process counts.
bool counts(PeerSocket kind, int state, unsigned long inode) {
  switch (kind) {
    case PeerSocket::ServerSide:
      // The inode is not asked for here: a connection still waiting to be accepted has none yet.
      return state == kTcpEstablished || state == kTcpSynRecv;
    case PeerSocket::OpenClient:
      // A half-closed client still counts as long as a process holds it; the state alone rules out
      // only listeners.
      return state != kTcpListen && inode != 0;
  }
  return false;
}

// Turns the state column into the number that the netlink reply carries, so that `counts` serves
// both readers: "01" gives 1.
std::optional<int> state_number(std::string_view hex) {
  const auto v = hex32(hex);
  if (!v || *v > 0xFF) return std::nullopt;
  return static_cast<int>(*v);
}

// ---- the exact lookup

// The reply's socket must be the one asked for: the kernel's lookup falls
// back to a listener when no connection matches.
bool same_socket(const inet_diag_msg& msg, const SocketEnd& local, const SocketEnd& remote) {
  // Both sides hold ports in network order, so they are compared without conversion.
  if (msg.id.idiag_sport != local.port || msg.id.idiag_dport != remote.port) return false;
  auto words_are = [](const __be32 words[4], const std::array<std::uint32_t, 4>& address) {
    return std::equal(address.begin(), address.end(), words);
  };
  if (local.family == AF_INET6) {
    return msg.idiag_family == AF_INET6 && words_are(msg.id.idiag_src, local.address) &&
           words_are(msg.id.idiag_dst, remote.address);
  }
  if (msg.idiag_family == AF_INET)
    return msg.id.idiag_src[0] == local.address[0] && msg.id.idiag_dst[0] == remote.address[0];
  // An IPv4 question can be answered by an IPv6 socket, so that family goes on to the mapped
  // comparison below.
  if (msg.idiag_family != AF_INET6) return false;
  // An IPv6 socket on an IPv4 connection shows its IPv4-mapped addresses.
  auto mapped = [](const __be32 words[4], std::uint32_t v4) {
    return words[0] == 0 && words[1] == 0 && words[2] == htonl(0xFFFF) && words[3] == v4;
  };
  return mapped(msg.id.idiag_src, local.address[0]) && mapped(msg.id.idiag_dst, remote.address[0]);
}

// What the kernel said to one exact lookup.
struct DiagReply {
  enum class Kind {
    Found,         // the socket asked for
    NoSuchSocket,  // an error answer "no such entry": no such socket, or no diagnostics for TCP
    NoAnswer,      // the channel failed, or the kernel answered something else
  };
  // The default makes an empty `DiagReply{}` mean "no answer", which the early returns of `ask`
  // rely on.
  Kind kind = Kind::NoAnswer;
  std::uint32_t uid = 0;
  std::uint32_t inode = 0;
  int state = 0;
};

// A socket diagnostics channel per thread, kept open: the lookup is then two
// system calls, little beside the accept it follows.
class DiagChannel {
 public:
  DiagChannel() = default;
  // A copy would share the descriptor, and the two destructors would close it twice.
  DiagChannel(const DiagChannel&) = delete;
  DiagChannel& operator=(const DiagChannel&) = delete;
  ~DiagChannel() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Sends one request and waits for the reply that carries its number. Where the channel's state
  // is uncertain the attempt ends in `drop()`, so the next question starts on a new socket; where
  // our own reply was received but is of no use, the channel is kept.
  DiagReply ask(const SocketEnd& local, const SocketEnd& remote) {
    if (!open()) return {};
    struct {
      nlmsghdr header;
      inet_diag_req_v2 request;
    } message{};
    // Each question gets a new number, so a late reply to question 6 is not mistaken for the
    // answer to question 7.
    const std::uint32_t seq = ++seq_;
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;  // one exact socket: no dump
    message.header.nlmsg_seq = seq;
    message.request.sdiag_family = static_cast<std::uint8_t>(local.family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    // All state bits are set, so the request excludes no state; `counts` does the filtering on the
    // reply.
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = local.port;
    message.request.id.idiag_dport = remote.port;
    // `SocketEnd` already keeps addresses as the kernel wants them. For IPv4 only word 0 is in use
    // and the others are zero.
    std::copy(local.address.begin(), local.address.end(), message.request.id.idiag_src);
    std::copy(remote.address.begin(), remote.address.end(), message.request.id.idiag_dst);
    // No cookie is known for a socket that has not been looked up before; this value tells the
    // kernel to go by the addresses and ports alone.
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    sockaddr_nl kernel{};
    // The port id stays 0, which is the kernel's own address on netlink.
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
      sent = ::sendto(fd_, &message, sizeof message, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof message)) return drop();
    // The kernel answers within the send; replies of an earlier question
    // that was given up are skipped by their sequence number.
    for (int reply = 0; reply < 4; ++reply) {
      // Aligned because the bytes are read in place as an `nlmsghdr` and the structures behind it.
      alignas(nlmsghdr) char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // An interrupted receive uses up one of the four turns, so the loop stays bounded.
      if (n < 0 && errno == EINTR) continue;
      // Also catches the receive timeout, where `n` is -1. The cast keeps the comparison signed:
      // against an unsigned size, -1 would become a huge number and pass.
      if (n < static_cast<ssize_t>(sizeof(nlmsghdr))) return drop();
      const auto* header = reinterpret_cast<const nlmsghdr*>(buffer);
      // The length in the header must fit into the bytes received before anything behind the
      // header is read.
      if (!NLMSG_OK(header, static_cast<unsigned>(n))) return drop();
      if (header->nlmsg_seq != seq) continue;
      if (header->nlmsg_type == NLMSG_ERROR && header->nlmsg_len >= NLMSG_LENGTH(sizeof(nlmsgerr))) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(header));
        // The kernel reports errors as negative errno values. Any error but -ENOENT says nothing
        // about the socket, so the caller goes on to the tables.
        return DiagReply{error->error == -ENOENT ? DiagReply::Kind::NoSuchSocket : DiagReply::Kind::NoAnswer};
      }
      // A message too short to hold an `inet_diag_msg` is refused before its fields are read.
      // Attributes after it are ignored.
      if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
        return {};
      const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
      // A listener in the connection's place: the connection is not there.
      if (!same_socket(*msg, local, remote)) return DiagReply{DiagReply::Kind::NoSuchSocket};
      return DiagReply{DiagReply::Kind::Found, msg->idiag_uid, msg->idiag_inode, msg->idiag_state};
    }
    // Four turns brought no reply of ours, so whatever is still queued is thrown away with the
    // channel.
    return drop();
  }

  // The error of the last failed attempt to open the channel (0: none).
  int open_error() const { return open_error_; }

 private:
  // Opens the channel on the first question and again after a `drop()`. A failure leaves `fd_` at
  // -1, so the next question tries once more.
  bool open() {
    if (fd_ >= 0) return true;
    fd_ = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd_ < 0) {
      // Saved at once, before another call can overwrite `errno`; the probe reads it to tell a
      // lasting failure from a passing one.
      open_error_ = errno;
      return false;
    }
    // The answer is queued before the send returns; this only bounds a
    // kernel that never answers.
    timeval limit{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return true;
  }

  // A channel in an unknown state is not used again.
  DiagReply drop() {
    ::close(fd_);
    // Marks the channel as closed, so `open()` makes a new one and the destructor does not close
    // the old number again.
    fd_ = -1;
    return {};
  }

  int fd_ = -1;
  // Keeps counting across a reopened channel.
  std::uint32_t seq_ = 0;
  // A later successful open does not clear it, so it is meaningful mainly on a fresh channel, as
  // in the probe.
  int open_error_ = 0;
};

DiagReply ask_kernel(const SocketEnd& local, const SocketEnd& remote) {
  // With one channel per thread, its descriptor and sequence number need no lock, and a thread
  // cannot receive another one's reply. It is closed when the thread ends.
  thread_local DiagChannel channel;
  return channel.ask(local, remote);
}

// Whether the kernel answers an exact lookup of a connection of our own:
// none when that cannot be told now (no descriptor to spare for the probe).
std::optional<bool> probe_tcp_diagnostics() {
  // Listens on loopback, connects to itself and asks for the client's socket. Both descriptors
  // stay open until the function returns, so the connection exists for as long as the question
  // takes.
  util::UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener) return std::nullopt;
  sockaddr_in server{};
  server.sin_family = AF_INET;
  // The port stays 0, so the kernel picks a free one; `getsockname` then writes it into `server`
  // for the connect and the lookup.
  server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof server;
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&server), len) != 0 || ::listen(listener.get(), 1) != 0 ||
      ::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&server), &len) != 0)
    return std::nullopt;
  // A loopback connect completes its handshake within the call; nobody
  // needs to accept it.
  util::UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!client) return std::nullopt;
  sockaddr_in own{};
  // `getsockname` overwrites the length, so it is set again for the second address.
  len = sizeof own;
  int connected;
  do {
    connected = ::connect(client.get(), reinterpret_cast<const sockaddr*>(&server), sizeof server);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0 || ::getsockname(client.get(), reinterpret_cast<sockaddr*>(&own), &len) != 0)
    return std::nullopt;
  // A channel of its own instead of the thread's: its `open_error()` starts at 0, so a value there
  // can only come from this attempt.
  DiagChannel channel;
  const DiagReply reply = channel.ask(SocketEnd::of(own), SocketEnd::of(server));
  switch (reply.kind) {
    case DiagReply::Kind::Found:
      return true;
    case DiagReply::Kind::NoSuchSocket:
      return false;
    case DiagReply::Kind::NoAnswer:
      break;
  }
  // A kernel without the channel at all says so for good; one that is only
  // short of memory or descriptors now does not.
  switch (channel.open_error()) {
    // 0 means that the channel opened but gave no usable answer, which settles nothing either.
    case 0:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
      return std::nullopt;
    default:
      // The caller keeps this false for the life of the process, so only errors that will not pass
      // may end up here.
      return false;
  }
}

ListenerOwner judge_one(uid_t owner, uid_t uid) { return owner == uid ? ListenerOwner::Own : ListenerOwner::Foreign; }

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
  const SocketTables tables = read_socket_tables();
  // Has to come before the search: two unreadable tables would look like two empty ones and give
  // NotFound. With one of them readable, the verdict rests on that one.
  if (!readable(tables)) return ListenerOwner::Unknown;
  return listener_owner_in_tables(v4_text(tables), v6_text(tables), port, ::geteuid());
}

ListenerOwner socket_owner_in_tables(std::string_view tcp, std::string_view tcp6, const SocketEnd& local,
                                     const SocketEnd& remote, PeerSocket kind, uid_t uid) {
  std::vector<uid_t> owners;
  auto collect = [&](const Row& row) {
    const auto state = state_number(row.state);
    if (!state || !counts(kind, *state, row.inode)) return;
    // Both ends must match, in this order. The reverse pair is the other side's socket, which on
    // loopback stands in the same tables and may have another owner.
    if (is_endpoint(row.local, local) && is_endpoint(row.remote, remote)) owners.push_back(row.uid);
  };
  for_each_row(tcp, false, collect);
  for_each_row(tcp6, true, collect);
  return judge(owners, uid);
}

ListenerOwner connection_peer_owner_in_tables(std::string_view tcp, std::string_view tcp6, std::uint16_t server_port,
                                              std::uint16_t client_port, uid_t uid) {
  // The server's end goes first because its socket is the one wanted: for server port 8080 and
  // client port 50000 that is the row with local port 1F90 and remote port C350.
  const auto server = SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(server_port));
  const auto client = SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(client_port));
  return socket_owner_in_tables(tcp, tcp6, server, client, PeerSocket::ServerSide, uid);
}

SocketTables read_socket_tables() {
  return SocketTables{util::read_file("/proc/net/tcp"), util::read_file("/proc/net/tcp6")};
}

bool kernel_has_tcp_diagnostics() {
  // -1 while not learnt, else 0 or 1.
  static std::atomic<int> known{-1};
  // The usual way out, without the lock, once an answer has been stored.
  if (const int k = known.load(std::memory_order_acquire); k >= 0) return k == 1;
  static std::mutex probing;
  std::lock_guard lock(probing);
  // Another thread may have finished the probe while this one waited for the lock, so the value is
  // read again before a second probe is started.
  if (const int k = known.load(std::memory_order_acquire); k >= 0) return k == 1;
  const auto has = probe_tcp_diagnostics();
  // Nothing is stored, so the question stays open. Until it is settled callers read the tables,
  // which costs more but still finds the socket.
  if (!has) return false;
  known.store(*has ? 1 : 0, std::memory_order_release);
  return *has;
}

std::optional<ListenerOwner> socket_owner_by_lookup(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind,
                                                    uid_t uid) {
  const DiagReply reply = ask_kernel(local, remote);
  if (reply.kind != DiagReply::Kind::Found) return std::nullopt;
  // The socket exists but is in a state that does not count. That is an answer, unlike the empty
  // result above.
  if (!counts(kind, reply.state, reply.inode)) return ListenerOwner::NotFound;
  return judge_one(reply.uid, uid);
}

namespace {

// The texts are views into `tables`, so the tables must live through the call, which a temporary
// passed as the argument does.
ListenerOwner owner_in(const SocketTables& tables, const SocketEnd& local, const SocketEnd& remote, PeerSocket kind,
                       uid_t uid) {
  if (!readable(tables)) return ListenerOwner::Unknown;
  return socket_owner_in_tables(v4_text(tables), v6_text(tables), local, remote, kind, uid);
}

}  // namespace

ListenerOwner socket_owner_by_tables(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind, uid_t uid) {
  return owner_in(read_socket_tables(), local, remote, kind, uid);
}

ListenerOwner socket_owner(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind,
                           const OwnerSources& sources) {
  const uid_t uid = ::geteuid();
  const DiagReply reply = ask_kernel(local, remote);
  switch (reply.kind) {
    case DiagReply::Kind::Found:
      // An answered lookup is final even when the socket does not count; the tables are not asked
      // for a second opinion.
      if (!counts(kind, reply.state, reply.inode)) return ListenerOwner::NotFound;
      return judge_one(reply.uid, uid);
    case DiagReply::Kind::NoSuchSocket:
      // A kernel that answers lookups of TCP sockets answered this one: the
      // socket is gone.
      if (sources.has_diagnostics()) return ListenerOwner::NotFound;
      break;
    case DiagReply::Kind::NoAnswer:
      break;
  }
  // `sources.tables()` is called only here, so the cost of reading whole tables falls only on
  // questions that the lookup left open.
  return owner_in(sources.tables(), local, remote, kind, uid);
}

ListenerOwner socket_owner(const SocketEnd& local, const SocketEnd& remote, PeerSocket kind) {
  static const OwnerSources live;
  return socket_owner(local, remote, kind, live);
}

ListenerOwner connection_peer_owner(const SocketEnd& server, const SocketEnd& client) {
  // Looks up to five times, 10 ms apart, so the calling thread can sleep about 40 ms before it
  // gets NotFound. The other verdicts return at once.
  for (int look = 0;; ++look) {
    const auto owner = socket_owner(server, client, PeerSocket::ServerSide);
    if (owner != ListenerOwner::NotFound || look == 4) return owner;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

ListenerOwner connection_peer_owner(std::uint16_t server_port, std::uint16_t client_port) {
  return connection_peer_owner(SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(server_port)),
                               SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(client_port)));
}

namespace {

// The family field tells which address type the storage really holds, and so which cast is valid.
// Other families, such as AF_UNIX, give none.
std::optional<SocketEnd> end_of(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return SocketEnd::of(reinterpret_cast<const sockaddr_in&>(addr));
  if (addr.ss_family == AF_INET6) return SocketEnd::of(reinterpret_cast<const sockaddr_in6&>(addr));
  return std::nullopt;
}

}  // namespace

ListenerOwner accepted_peer_owner(int fd) {
  // `sockaddr_storage` has room for either family, which is not known before the call.
  sockaddr_storage own{}, peer{};
  socklen_t own_len = sizeof own, peer_len = sizeof peer;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &own_len) != 0 ||
      ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0)
    return ListenerOwner::Unknown;
  const auto own_end = end_of(own), peer_end = end_of(peer);
  if (!own_end || !peer_end || own_end->family != peer_end->family) return ListenerOwner::Unknown;
  // The client's socket: its own end is our peer, and its peer is us.
  return socket_owner(*peer_end, *own_end, PeerSocket::OpenClient);
}

ListenerOwner connected_socket_peer_owner(int fd, std::uint16_t server_port) {
  sockaddr_in own{};
  socklen_t len = sizeof own;
  // An IPv6 address would be cut to fit `sockaddr_in`, but its family field still arrives whole,
  // so such a socket is recognised and refused.
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) != 0 || own.sin_family != AF_INET ||
      own.sin_addr.s_addr != htonl(INADDR_LOOPBACK))
    return ListenerOwner::Unknown;
  return connection_peer_owner(server_port, ntohs(own.sin_port));
}

// The unused words stay 0, which `==` depends on, since it compares all four.
SocketEnd SocketEnd::v4(std::uint32_t address, std::uint16_t port) {
  SocketEnd end;
  end.address[0] = address;
  end.port = port;
  return end;
}

SocketEnd SocketEnd::of(const sockaddr_in& addr) { return v4(addr.sin_addr.s_addr, addr.sin_port); }

SocketEnd SocketEnd::of(const sockaddr_in6& addr) {
  SocketEnd end;
  end.family = AF_INET6;
  std::memcpy(end.address.data(), addr.sin6_addr.s6_addr, sizeof end.address);
  end.port = addr.sin6_port;
  return end;
}

std::optional<SocketEnd> SocketEnd::parse(std::string_view ip, int port) {
  // `INET6_ADDRSTRLEN` counts the terminating zero, so 45 characters is the longest text accepted.
  // Port 0 is refused because no connection has it.
  if (port <= 0 || port > 0xFFFF || ip.empty() || ip.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  // A `string_view` need not end in a zero, which `inet_pton` requires, hence the copy.
  const std::string text(ip);
  in_addr v4{};
  if (::inet_pton(AF_INET, text.c_str(), &v4) == 1) return SocketEnd::v4(v4.s_addr, htons(static_cast<std::uint16_t>(port)));
  sockaddr_in6 v6{};
  if (::inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) != 1) return std::nullopt;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  return SocketEnd::of(v6);
}

bool SocketEnd::is_loopback() const {
  if (family == AF_INET) return (ntohl(address[0]) >> 24) == 127;
  in6_addr v6{};
  std::memcpy(v6.s6_addr, address.data(), sizeof v6.s6_addr);
  return family == AF_INET6 && IN6_IS_ADDR_LOOPBACK(&v6);
}

std::string SocketEnd::text() const {
  char buffer[INET6_ADDRSTRLEN] = {0};
  // `inet_ntop` fails for a family it does not know; the text then still names the port, as in
  // "?:8080".
  if (!::inet_ntop(family, address.data(), buffer, sizeof buffer)) return fmt::format("?:{}", ntohs(port));
  if (family == AF_INET6) return fmt::format("[{}]:{}", buffer, ntohs(port));
  return fmt::format("{}:{}", buffer, ntohs(port));
}

std::optional<LoopbackConnection> loopback_connection(const char* server_ip, int server_port, const char* client_ip,
                                                      int client_port) {
  // Checked before `parse`, because building a `string_view` from a null pointer is undefined.
  if (!server_ip || !client_ip) return std::nullopt;
  const auto server = SocketEnd::parse(server_ip, server_port);
  const auto client = SocketEnd::parse(client_ip, client_port);
  if (!server || !client || server->family != client->family || !server->is_loopback() || !client->is_loopback())
    return std::nullopt;
  return LoopbackConnection{*server, *client};
}

std::string listener_refusal_text(ListenerOwner owner, const SocketEnd& listener) {
  const std::string where = listener.text();
  switch (owner) {
    case ListenerOwner::Own:
      break;
    case ListenerOwner::NotFound:
      return fmt::format("nothing is listening on {}", where);
    case ListenerOwner::Foreign:
      return fmt::format("the listener on {} belongs to another user", where);
    case ListenerOwner::Unknown:
      return fmt::format("could not tell who listens on {}", where);
  }
  // Own leads here: an empty text means that there is nothing to refuse.
  return {};
}

std::string listener_refusal_text(ListenerOwner owner, std::uint16_t port) {
  return listener_refusal_text(owner, SocketEnd::v4(htonl(INADDR_LOOPBACK), htons(port)));
}

}  // namespace zelvo::loopback_http
