#include "browser_proxy/connection.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cerrno>

#include "browser_proxy/address_check.hpp"
#include "browser_proxy/awaitables.hpp"
#include "browser_proxy/untunnel.hpp"
#include "logging/log.hpp"
#include "web_url/address_class.hpp"

namespace zelvo::browser_proxy {

namespace {

constexpr std::size_t kRelayBuffer = 8192;
// An answer that has moved this much is a download, not a page's small
// exchange: the rest of it, up to the end its head announced, moves between
// the two sockets inside the kernel (splice through a pipe), without being
// copied through the proxy.
constexpr std::uint64_t kZeroCopyAfter = 128 * 1024;
constexpr std::size_t kPipeSize = 1024 * 1024;

enum class StreamEnd {
  Eof,
  Error,
  Limit,  // as many bytes as were asked for moved
};

asio::awaitable<std::error_code> write_all(tcp::socket& stream, std::string_view bytes) {
  if (bytes.empty()) co_return std::error_code{};
  auto [ec, written] = co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()), kNoThrow);
  (void)written;
  co_return ec;
}

// As write_all, but a socket with room takes the bytes at once, without a
// turn through the reactor; only what does not fit waits for room.
asio::awaitable<std::error_code> send_now(tcp::socket& stream, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(stream.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    const int error = errno;
    if (n < 0 && error == EINTR) continue;
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) break;
    co_return std::error_code(n < 0 ? error : EPIPE, std::system_category());
  }
  co_return co_await write_all(stream, bytes);
}

void close_both(tcp::socket& a, tcp::socket& b) {
  std::error_code ignored;
  a.close(ignored);
  b.close(ignored);
}

class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_, O_NONBLOCK | O_CLOEXEC) != 0) fds_[0] = fds_[1] = -1;
    // A bigger pipe moves more per call; a failure keeps the default size.
    if (ok()) (void)::fcntl(fds_[1], F_SETPIPE_SZ, static_cast<int>(kPipeSize));
  }
  ~Pipe() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  bool ok() const { return fds_[0] >= 0; }
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }

 private:
  int fds_[2];
};

// What one splice of a socket's queued bytes did.
struct Spliced {
  enum class Kind { Moved, NothingQueued, Eof, Error } kind;
  std::size_t bytes = 0;
};

// Moves what `from` has queued, at most `most` bytes, into the pipe and on
// to `to`, waiting for room on `to` if need be; the pipe is empty again
// when it returns, so that bytes never overtake each other. Never waits for
// `from`.
asio::awaitable<Spliced> splice_queued(tcp::socket& from, tcp::socket& to, const Pipe& pipe, std::size_t most) {
  ssize_t in;
  do {
    in = ::splice(from.native_handle(), nullptr, pipe.write_end(), nullptr, most, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  } while (in < 0 && errno == EINTR);
  if (in == 0) co_return Spliced{Spliced::Kind::Eof};
  if (in < 0) {
    const bool empty = errno == EAGAIN || errno == EWOULDBLOCK;
    co_return Spliced{empty ? Spliced::Kind::NothingQueued : Spliced::Kind::Error};
  }
  std::size_t in_pipe = static_cast<std::size_t>(in);
  while (in_pipe > 0) {
    const ssize_t n =
        ::splice(pipe.read_end(), nullptr, to.native_handle(), nullptr, in_pipe, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    const int error = errno;
    if (n > 0) {
      in_pipe -= static_cast<std::size_t>(n);
    } else if (n < 0 && error == EINTR) {
      continue;
    } else if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) {
      auto [wait_error] = co_await to.async_wait(tcp::socket::wait_write, kNoThrow);
      if (wait_error) co_return Spliced{Spliced::Kind::Error};
    } else {
      co_return Spliced{Spliced::Kind::Error};
    }
  }
  co_return Spliced{Spliced::Kind::Moved, static_cast<std::size_t>(in)};
}

// Both sockets in non-blocking mode, as splice() needs of them (it follows
// the descriptor's mode, not only its own flag).
bool ready_to_splice(tcp::socket& from, tcp::socket& to) {
  std::error_code ec;
  from.native_non_blocking(true, ec);
  if (!ec) to.native_non_blocking(true, ec);
  return !ec;
}

// Moves what `from` sends to `to` inside the kernel, until `from` ends or
// `limit` bytes have been moved. None when no pipe could be made (the
// caller goes on copying).
asio::awaitable<std::optional<StreamEnd>> splice_until_end(tcp::socket& from, tcp::socket& to,
                                                           std::uint64_t limit) {
  Pipe pipe;
  if (!pipe.ok() || !ready_to_splice(from, to)) co_return std::nullopt;
  while (limit > 0) {
    const auto most = static_cast<std::size_t>(std::min<std::uint64_t>(kPipeSize, limit));
    const Spliced done = co_await splice_queued(from, to, pipe, most);
    switch (done.kind) {
      case Spliced::Kind::Moved:
        limit -= done.bytes;
        break;
      case Spliced::Kind::NothingQueued: {
        auto [wait_error] = co_await from.async_wait(tcp::socket::wait_read, kNoThrow);
        if (wait_error) co_return StreamEnd::Error;
        break;
      }
      case Spliced::Kind::Eof:
        co_return StreamEnd::Eof;
      case Spliced::Kind::Error:
        co_return StreamEnd::Error;
    }
  }
  co_return StreamEnd::Limit;
}

// Copies what `from` sends to `to` until `from` ends.
//
// A tunnel carries both kinds of traffic, often one after the other: a
// download, then the small messages of a WebSocket or of HTTP/2 to the same
// host. So each read decides how the next one is made. A read that took
// less than the buffer holds got all that was queued: the next message
// comes the cheapest way, one read and one send through the buffer. A read
// that filled the buffer left more queued: the next read splices, moving
// all that is queued inside the kernel without copying it through the
// proxy, and splicing goes on while each splice moves at least a buffer's
// worth. A splice that finds nothing queued, or moves less, hands the next
// read back to the buffer.
//
// The buffer's reads go through the reactor's own read: it tries the
// socket at once (right after the last write, before waiting) and waits
// only when the socket is empty, without registering it anew, where a
// wait for readiness would.
asio::awaitable<StreamEnd> copy_until_end(tcp::socket& from, tcp::socket& to) {
  std::array<char, kRelayBuffer> buffer;
  std::unique_ptr<Pipe> pipe;  // made on the first bulk read, kept for the direction's life
  bool can_splice = true;
  bool splice_next = false;
  for (;;) {
    if (splice_next && !pipe && can_splice) {
      pipe = std::make_unique<Pipe>();
      can_splice = pipe->ok() && ready_to_splice(from, to);
      if (!can_splice) pipe.reset();
    }
    if (splice_next && can_splice) {
      const Spliced done = co_await splice_queued(from, to, *pipe, kPipeSize);
      if (done.kind == Spliced::Kind::Eof) co_return StreamEnd::Eof;
      if (done.kind == Spliced::Kind::Error) co_return StreamEnd::Error;
      splice_next = done.kind == Spliced::Kind::Moved && done.bytes >= kRelayBuffer;
      continue;
    }
    auto [read_error, n] = co_await from.async_read_some(asio::buffer(buffer), kNoThrow);
    if (read_error == asio::error::eof) co_return StreamEnd::Eof;
    if (read_error) co_return StreamEnd::Error;
    auto write_error = co_await send_now(to, {buffer.data(), n});
    if (write_error) co_return StreamEnd::Error;
    splice_next = n == buffer.size();
  }
}

// One direction of a tunnel: the end of stream travels on as a half close;
// an error ends both directions.
asio::awaitable<void> pass_on(tcp::socket& from, tcp::socket& to) {
  const StreamEnd end = co_await copy_until_end(from, to);
  if (end == StreamEnd::Eof) {
    std::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
  } else {
    close_both(from, to);
  }
}

// One plain exchange: the browser's request (its body, and nothing after
// it) goes to the next hop, the next hop's answer comes back, then the
// browser's connection ends.
//
// A further request on the same connection is never relayed: it could name
// another host, which would then reach the first host (or the upstream
// proxy) unchecked. A browser that sends one after the answer ended (the
// next hop ignored "Connection: close") has its connection closed at once
// and sends that request again on a new one; one that pipelines it before
// the answer ended first gets that answer whole.
struct Exchange {
  Exchange(tcp::socket& c, tcp::socket& h, std::string_view method) : client(c), hop(h), answer(method) {}

  tcp::socket& client;
  tcp::socket& hop;
  ResponseFramer answer;
  bool client_waiting = false;  // the browser sent bytes after its request
  bool answering = false;       // a write of the answer to the browser is under way
  bool finished = false;        // the answer is over: only the browser's connection is left to close

  // The browser sent its next request: once the answer is complete and
  // written, the exchange ends.
  void next_request_seen() {
    client_waiting = true;
    if (answer.complete() && !answering) finish();
  }

  // Ends the next hop's side and stops whatever still waits on the
  // browser's; the browser's connection is closed after lingering.
  void finish() {
    finished = true;
    std::error_code ignored;
    hop.close(ignored);
    client.cancel(ignored);
  }
  // An error on either side: both close at once.
  void fail() {
    if (finished) return;
    close_both(client, hop);
  }
};

// The request side: exactly this request's body reaches the next hop; then
// the browser's end of stream is passed on, or its next request noted.
asio::awaitable<void> send_request_body(Exchange& ex, BodyFramer framer, std::string leftover) {
  std::size_t body = framer.take(leftover);
  if (framer.failed()) {
    ex.fail();
    co_return;
  }
  if (body > 0) {
    auto error = co_await write_all(ex.hop, {leftover.data(), body});
    if (error) {
      ex.fail();
      co_return;
    }
  }
  // Bytes after the body came in the same read: a pipelined request.
  if (body < leftover.size()) {
    ex.next_request_seen();
    co_return;
  }
  std::array<char, kRelayBuffer> buffer;
  while (!framer.done()) {
    auto [read_error, n] = co_await ex.client.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ex.finished) co_return;
    if (read_error == asio::error::eof) {
      std::error_code ignored;
      ex.hop.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    if (read_error) {
      ex.fail();
      co_return;
    }
    body = framer.take({buffer.data(), n});
    if (framer.failed()) {
      ex.fail();
      co_return;
    }
    auto write_error = co_await write_all(ex.hop, {buffer.data(), body});
    if (write_error) {
      ex.fail();
      co_return;
    }
    if (body < n) {
      ex.next_request_seen();
      co_return;
    }
  }
  // The request is whole: from here on nothing is read from the browser,
  // only watched for, so that a next request stays unread.
  for (;;) {
    auto [wait_error] = co_await ex.client.async_wait(tcp::socket::wait_read, kNoThrow);
    if (ex.finished) co_return;
    if (wait_error) {
      ex.fail();
      co_return;
    }
    char byte;
    const ssize_t n = ::recv(ex.client.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) continue;
    if (n < 0) {
      ex.fail();
      co_return;
    }
    if (n == 0) {
      std::error_code ignored;
      ex.hop.shutdown(tcp::socket::shutdown_send, ignored);
      co_return;
    }
    ex.next_request_seen();
    co_return;
  }
}

// The answer side: the next hop's answer goes to the browser until the
// next hop closes (it was asked to close after one answer), or until the
// answer is complete while the browser waits with its next request.
asio::awaitable<void> send_response(Exchange& ex) {
  std::array<char, kRelayBuffer> buffer;
  std::uint64_t moved = 0;
  bool zero_copy = true;
  for (;;) {
    if (ex.answer.complete() && ex.client_waiting) {
      ex.finish();
      co_return;
    }
    const std::uint64_t unexamined = ex.answer.unexamined_left();
    if (zero_copy && moved >= kZeroCopyAfter && unexamined > 0) {
      auto end = co_await splice_until_end(ex.hop, ex.client, unexamined);
      if (ex.finished) co_return;
      if (!end) {
        zero_copy = false;
      } else if (*end == StreamEnd::Limit) {
        ex.answer.skip(unexamined);
        moved += unexamined;
        continue;
      } else if (*end == StreamEnd::Eof) {
        ex.finish();
        co_return;
      } else {
        ex.fail();
        co_return;
      }
    }
    auto [read_error, n] = co_await ex.hop.async_read_some(asio::buffer(buffer), kNoThrow);
    if (ex.finished) co_return;
    if (read_error == asio::error::eof) {
      ex.finish();
      co_return;
    }
    if (read_error) {
      ex.fail();
      co_return;
    }
    std::size_t part = ex.answer.take({buffer.data(), n});
    // Whatever follows a complete answer answers nothing the browser is
    // still waiting for once it sent its next request.
    if (!(ex.answer.complete() && ex.client_waiting)) part = n;
    ex.answering = true;
    auto write_error = co_await write_all(ex.client, {buffer.data(), part});
    ex.answering = false;
    if (ex.finished) co_return;
    if (write_error) {
      ex.fail();
      co_return;
    }
    moved += part;
  }
}

// Reads and drops what the browser still sends, until it closes: closing a
// socket with unread bytes resets the connection, which can destroy the
// end of the answer before the browser has read it.
asio::awaitable<void> drain(tcp::socket& client) {
  std::array<char, kRelayBuffer> buffer;
  for (;;) {
    auto [read_error, n] = co_await client.async_read_some(asio::buffer(buffer), kNoThrow);
    (void)n;
    if (read_error) co_return;
  }
}

asio::awaitable<void> exchange(Engine& engine, tcp::socket& client, tcp::socket& hop, const Forward& forward,
                               std::string leftover) {
  using namespace asio::experimental::awaitable_operators;
  Exchange ex(client, hop, forward.method);
  co_await (send_request_body(ex, BodyFramer(forward), std::move(leftover)) && send_response(ex));
  if (!ex.finished || !client.is_open()) co_return;
  std::error_code ignored;
  client.shutdown(tcp::socket::shutdown_send, ignored);
  co_await within(engine.settings().lingering_close, drain(client));
}

asio::awaitable<bool> fake_ip_resolver_in_use(Engine& engine) {
  const auto now = engine.services().now();
  const auto entry = engine.fake_ip().get();
  if (entry && now - entry->taken < engine.settings().fake_ip_verdict) co_return entry->fake_ip;
  const std::string name = engine.services().probe_name();
  auto answer = co_await within(engine.settings().fake_ip_probe, look_up(engine, name, 443));
  const bool fake_ip = answer && *answer && probe_shows_fake_ip(**answer);
  engine.fake_ip().store({engine.services().now(), fake_ip});
  co_return fake_ip;
}

asio::ip::address literal_address(const web_url::Host& host) {
  if (host.is_ipv4()) return asio::ip::address_v4(host.ipv4_address());
  return asio::ip::address_v6(host.ipv6_address());
}

std::vector<tcp::endpoint> endpoints_of(const std::vector<asio::ip::address>& addresses, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  out.reserve(addresses.size());
  for (const auto& address : addresses) out.emplace_back(address, port);
  return out;
}

asio::awaitable<Attempt> direct_attempt(Engine& engine, const Request& request) {
  const auto host = web_url::parse_host(request.host);
  if (!host) co_return Attempt::ended(Outcome::Failed);
  if (web_url::host_is_private(*host)) co_return Attempt::ended(Outcome::Refused);
  std::vector<asio::ip::address> addresses;
  if (host->is_domain()) {
    auto answer = co_await look_up(engine, host->name(), request.port);
    if (!answer || !answer->ok()) co_return Attempt::ended(Outcome::Failed);
    addresses = std::move(answer->value());
  } else {
    addresses.push_back(literal_address(*host));
  }
  // Exactly the addresses judged here are dialled: a second look-up could
  // answer differently (DNS rebinding).
  const bool refused = co_await answers_are_private(engine, addresses);
  if (refused) co_return Attempt::ended(Outcome::Refused);
  auto stream = co_await dial(engine, endpoints_of(addresses, request.port));
  if (!stream) co_return Attempt::ended(Outcome::Failed);
  co_return Attempt{Outcome::Connected, std::move(stream), {}};
}

struct TunnelEnd {
  bool plain = false;
  Request request;
  std::string leftover;
};

asio::awaitable<std::optional<TunnelEnd>> untunnel(tcp::socket& client, const Request& connect) {
  std::string buffer;
  std::array<char, kReadChunk> area;
  for (;;) {
    auto [read_error, n] = co_await client.async_read_some(asio::buffer(area), kNoThrow);
    if (read_error || n == 0) co_return std::nullopt;
    buffer.append(area.data(), n);
    std::string leftover;
    auto start = judge_tunnel_start(buffer, connect, leftover);
    if (start.kind == TunnelStart::Kind::GiveUp) co_return std::nullopt;
    if (start.kind == TunnelStart::Kind::Plain) co_return TunnelEnd{true, std::move(start.request), std::move(leftover)};
    if (start.kind == TunnelStart::Kind::NotPlain) co_return TunnelEnd{false, {}, std::move(buffer)};
  }
}

bool origin_matches(const web_url::Origin& origin, const Request& request) {
  const auto port = origin.port ? origin.port : web_url::default_port(origin.scheme);
  return port && *port == request.port && origin.host.serialize() == request.host;
}

asio::awaitable<void> serve_connected(Engine& engine, tcp::socket& client, tcp::socket& hop, const Request& request,
                                      const Route& connecting, bool answered, const std::string& early,
                                      std::string leftover) {
  if (request.is_connect()) {
    if (!answered) {
      auto error = co_await write_all(client, kTunnelEstablished);
      if (error) co_return;
    }
    auto error = co_await write_all(client, early);
    if (error) co_return;
    error = co_await write_all(hop, leftover);
    if (error) co_return;
    co_await relay(client, hop);
    co_return;
  }
  const Forward& forward = *request.forward;
  const bool via_http_proxy = connecting && connecting->kind == Upstream::Kind::Http;
  const std::string head =
      forwarded_head(forward, via_http_proxy ? TargetForm::Absolute : TargetForm::Origin,
                     via_http_proxy ? connecting->authorization : std::optional<std::string>());
  auto error = co_await write_all(hop, head);
  if (error) co_return;
  error = co_await write_all(client, early);
  if (error) co_return;
  if (forward.upgrade) {
    error = co_await write_all(hop, leftover);
    if (error) co_return;
    co_await relay(client, hop);
    co_return;
  }
  co_await exchange(engine, client, hop, forward, std::move(leftover));
}

}  // namespace

asio::awaitable<std::optional<Result<std::vector<asio::ip::address>>>> look_up(Engine& engine, std::string name, std::uint16_t port) {
  // g++ 12 destroys temporaries of a co_await expression twice: the job is
  // a named local.
  std::function<Result<std::vector<asio::ip::address>>()> job = [resolver = engine.services().resolve, name, port] {
    return resolver(name, port);
  };
  auto answer = co_await run_blocking(engine.name_pool(), std::move(job));
  co_return answer;
}

asio::awaitable<std::error_code> Connector::connect(tcp::socket& socket, tcp::endpoint target) {
  auto [error] = co_await socket.async_connect(target, kNoThrow);
  co_return error;
}

asio::awaitable<std::optional<std::pair<std::string, std::string>>> read_head(tcp::socket& stream) {
  HeadReader reader;
  std::array<char, kReadChunk> area;
  for (;;) {
    auto [read_error, n] = co_await stream.async_read_some(asio::buffer(area), kNoThrow);
    if (read_error || n == 0) co_return std::nullopt;
    const auto state = reader.add({area.data(), n});
    if (state == HeadReader::State::Failed) co_return std::nullopt;
    if (state == HeadReader::State::Done) co_return std::make_pair(reader.head(), std::move(reader.leftover()));
  }
}

asio::awaitable<std::error_code> reply(tcp::socket& stream, std::string_view status) {
  const std::string text = reply_text(status);
  co_return co_await write_all(stream, text);
}

asio::awaitable<bool> answers_are_private(Engine& engine, std::vector<asio::ip::address> addresses) {
  switch (classify_answers(addresses)) {
    case AnswerClass::Public:
      co_return false;
    case AnswerClass::Private:
      co_return true;
    case AnswerClass::FakeIpRange:
      break;
  }
  const bool fake_ip = co_await fake_ip_resolver_in_use(engine);
  co_return !fake_ip;
}

asio::awaitable<std::optional<tcp::socket>> dial(Engine& engine, std::vector<tcp::endpoint> endpoints) {
  const auto connector = engine.services().connector;
  for (const auto& endpoint : endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto error = co_await within(engine.settings().connect_per_address, connector->connect(socket, endpoint));
    if (error && !*error) {
      std::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      co_return std::optional<tcp::socket>(std::move(socket));
    }
  }
  co_return std::nullopt;
}

asio::awaitable<Routes> routes(Engine& engine, const Proxies& proxies, const Request& request) {
  const std::string key = route_key(request);
  const auto url = web_url::Url::parse(key);
  if (!url) co_return Routes{Route()};
  if (!proxies.desktop || !proxies.desktop->matcher.intercept(*url)) co_return Routes{system_proxy(proxies.system, *url)};
  const std::string text = desktop_lookup_text(key);
  std::function<std::optional<Routes>()> job = [resolver = engine.services().desktop, text] {
    return pac::routes(resolver, text);
  };
  auto lookup = run_blocking(engine.desktop_pool(), std::move(job));
  auto answer = co_await within(engine.settings().desktop_lookup, std::move(lookup));
  // A late answer is dropped: the request goes on without the desktop.
  if (answer && *answer && **answer) co_return std::move(***answer);
  co_return Routes{system_proxy(proxies.system, *url)};
}

asio::awaitable<Attempt> connect_within(Engine& engine, const Request& request) {
  auto attempt = co_await within(engine.settings().direct_attempt, direct_attempt(engine, request));
  if (!attempt) co_return Attempt::ended(Outcome::Failed);
  co_return std::move(*attempt);
}

asio::awaitable<void> relay(tcp::socket& client, tcp::socket& hop) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pass_on(client, hop) && pass_on(hop, client));
}

asio::awaitable<void> serve_with_local(Engine& engine, tcp::socket client, Proxies proxies,
                                       std::optional<web_url::Origin> origin, std::function<void()> head_read) {
  const auto& settings = engine.settings();
  std::error_code ignored;
  client.set_option(tcp::no_delay(true), ignored);

  auto head = co_await within(settings.client_head, read_head(client));
  if (!head || !*head) co_return;
  if (head_read) head_read();
  std::string leftover = std::move((*head)->second);
  auto parsed = parse((*head)->first);
  if (!parsed) {
    co_await reply(client, kBadRequest);
    co_return;
  }
  Request request = std::move(*parsed);

  // A CONNECT to port 80 is answered at once, to see whether plain HTTP
  // travels inside; such a request is then checked and routed on its own.
  bool answered = false;
  if (request.is_connect() && request.port == 80 && leftover.empty() &&
      public_host(request.host).kind == HostCheck::Kind::Public) {
    auto error = co_await write_all(client, kTunnelEstablished);
    if (error) co_return;
    answered = true;
    auto end = co_await within(settings.untunnel, untunnel(client, request));
    if (!end || !*end) co_return;
    TunnelEnd& start = **end;
    if (start.plain) {
      request = std::move(start.request);
    } else {
      request.plain_tunnel = start.leftover.empty() || static_cast<unsigned char>(start.leftover[0]) != 0x16;
    }
    leftover = std::move(start.leftover);
  }

  Attempt attempt;
  Route connecting;
  bool local = false;
  if (origin && origin_matches(*origin, request)) {
    if (const auto host = web_url::parse_host(request.host)) {
      // The granted origin itself: the user typed it, so no private check.
      local = true;
      std::vector<tcp::endpoint> endpoints;
      if (host->is_domain()) {
        endpoints = {{asio::ip::address_v4::loopback(), request.port}, {asio::ip::address_v6::loopback(), request.port}};
      } else {
        endpoints = {{literal_address(*host), request.port}};
      }
      auto stream = co_await dial(engine, std::move(endpoints));
      if (!stream) {
        co_await reply(client, kBadGateway);
        co_return;
      }
      attempt = Attempt{Outcome::Connected, std::move(stream), {}};
    }
  }
  if (!local) {
    const Routes list = co_await routes(engine, proxies, request);
    for (const auto& route : list) {
      if (route) {
        attempt = co_await connect_via(engine, *route, request);
      } else {
        attempt = co_await connect_within(engine, request);
      }
      if (attempt.outcome == Outcome::TryNext) continue;
      if (attempt.outcome == Outcome::Connected) connecting = route;
      break;
    }
    if (attempt.outcome == Outcome::Refused) {
      engine.refused_private_host(request.host);
      co_await reply(client, kForbidden);
      co_return;
    }
    if (attempt.outcome != Outcome::Connected) {
      co_await reply(client, kBadGateway);
      co_return;
    }
  }
  tcp::socket hop = std::move(*attempt.stream);
  co_await serve_connected(engine, client, hop, request, connecting, answered, attempt.early, std::move(leftover));
}

}  // namespace zelvo::browser_proxy
