// Upstream route attempts: the private checks, reaching the proxy, and its
// handshake (HTTP CONNECT, SOCKS5, SOCKS4/4a).

#include <array>
#include <asio/read.hpp>
#include <asio/write.hpp>

#include "browser_proxy/awaitables.hpp"
#include "browser_proxy/connection.hpp"
#include "browser_proxy/upstream_wire.hpp"
#include "logging/log.hpp"
#include "web_url/address_class.hpp"

namespace zelvo::browser_proxy {

namespace {

using Clock = std::chrono::steady_clock;

// asio::buffer only points at the string, so `bytes` has to live until the awaited write ends. A
// temporary made inside the caller's own co_await expression does.
asio::awaitable<std::error_code> send(tcp::socket& stream, const std::string& bytes) {
  // async_write ends only when all bytes are out or an error came, so the error alone tells the
  // result and the count is dropped.
  auto [error, written] = co_await asio::async_write(stream, asio::buffer(bytes), kNoThrow);
  (void)written;
  co_return error;
}

// Reads exactly `n` bytes; none on an error or an early end.
asio::awaitable<std::optional<std::string>> receive(tcp::socket& stream, std::size_t n) {
  std::string bytes(n, '\0');
  auto [error, read] = co_await asio::async_read(stream, asio::buffer(bytes), kNoThrow);
  // Taking no more than `n` bytes matters to the SOCKS handshakes: whatever the target sends after
  // the proxy's reply stays unread in the socket for the tunnel.
  if (error || read != n) co_return std::nullopt;
  co_return bytes;
}

// The proxy's address text as host and port; the host without brackets.
std::optional<std::pair<std::string, std::uint16_t>> split_address(const std::string& address) {
  // "[::1]:1080" gives "::1" and 1080, "proxy.local:8080" gives "proxy.local" and 8080. The host
  // is not checked here, so ":8080" yields an empty one.
  std::string host;
  std::string port;
  if (!address.empty() && address.front() == '[') {
    const auto close = address.find("]:");
    if (close == std::string::npos) return std::nullopt;
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address written without brackets still loses only its
    // final group as the port.
    const auto colon = address.rfind(':');
    if (colon == std::string::npos) return std::nullopt;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
  }
  // These checks come before std::stoul so that it cannot throw: it sees one to five digits, at
  // most 99999, and the next check cuts that to 65535.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long number = std::stoul(port);
  if (number > 65535) return std::nullopt;
  return std::make_pair(host, static_cast<std::uint16_t>(number));
}

// How the stage before the handshake ended. connect_via turns Refused and TryNext into the
// outcomes of the same name and goes on to the handshake only for Reached.
enum class Reach { Refused, TryNext, Reached };

// `stream` holds a socket only when `reach` is Reached.
struct Reached {
  Reach reach = Reach::TryNext;
  std::optional<tcp::socket> stream;
};

// Steps before the handshake: the target name's own answers, then the
// proxy's addresses, each dialled in turn.
asio::awaitable<Reached> reach_proxy(Engine& engine, const Upstream& upstream, const Request& request,
                                     const web_url::Host& host) {
  // An address literal skips this step because connect_via has already judged it. A name has to be
  // resolved first to learn whether it leads to a private address.
  if (host.is_domain()) {
    // The look-up has its own time limit, yet its time also counts against the attempt's deadline,
    // since connect_via runs this whole coroutine under it.
    auto answer = co_await within(engine.settings().target_name_lookup, look_up(engine, host.name(), request.port));
    // A failed or slow look-up proves nothing: the proxy resolves the name.
    if (answer && *answer && (*answer)->ok()) {
      // A refusal comes before the proxy is dialled, so the proxy never hears of the target.
      const bool refused = co_await answers_are_private(engine, (*answer)->value());
      if (refused) co_return Reached{Reach::Refused, std::nullopt};
    }
  }
  const auto split = split_address(upstream.address);
  if (!split) co_return Reached{Reach::TryNext, std::nullopt};
  std::vector<tcp::endpoint> endpoints;
  std::error_code literal_error;
  // The overload with an error code does not throw on a host name; the error simply sends the code
  // to the look-up below.
  const auto literal = asio::ip::make_address(split->first, literal_error);
  if (!literal_error) {
    endpoints.emplace_back(literal, split->second);
  } else {
    // The user's own proxy may well live on their network or this machine.
    auto answer = co_await look_up(engine, split->first, split->second);
    if (!answer || !answer->ok()) co_return Reached{Reach::TryNext, std::nullopt};
    for (const auto& address : answer->value()) endpoints.emplace_back(address, split->second);
  }
  // `endpoints` has one entry for a literal, or one per resolved address, each with the proxy's
  // port.
  auto stream = co_await dial(engine, std::move(endpoints));
  if (!stream) co_return Reached{Reach::TryNext, std::nullopt};
  co_return Reached{Reach::Reached, std::move(stream)};
}

// Takes the socket by value, as the other handshakes do: a co_return that does not pass it on
// destroys it and so closes the connection to the proxy.
asio::awaitable<Attempt> http_handshake(tcp::socket stream, const Upstream& upstream, const Request& request,
                                        const web_url::Host& host) {
  // A plain request needs none: its absolute-form head goes to the proxy.
  if (!request.is_connect()) co_return Attempt{Outcome::Connected, std::move(stream), {}};
  const std::string target = target_text(host, request.port);
  auto error = co_await send(stream, http_connect_request(target, upstream.authorization));
  if (error) co_return Attempt::ended(Outcome::Failed);
  auto answer = co_await read_head(stream);
  if (!answer) co_return Attempt::ended(Outcome::Failed);
  const std::string status = status_word(answer->first);
  // Only the first digit counts, so "HTTP/1.1 200 OK" passes and a 407 fails. The empty test has
  // to come first because front() needs a character.
  if (status.empty() || status.front() != '2') {
    log::info(kLogTarget, "system proxy answered {} for {}", status, target);
    co_return Attempt::ended(Outcome::Failed);
  }
  co_return Attempt{Outcome::Connected, std::move(stream), std::move(answer->second)};
}

// Runs the SOCKS5 exchange in its fixed order: greeting, chosen method, credentials if asked for,
// connect request, reply. Each step waits for the proxy's answer to the one before, and any
// failure ends the attempt as Failed.
asio::awaitable<Attempt> socks5_handshake(tcp::socket stream, const Upstream& upstream, const Request& request,
                                          const web_url::Host& host) {
  auto error = co_await send(stream, socks5_greeting(upstream.credentials.has_value()));
  if (error) co_return Attempt::ended(Outcome::Failed);
  auto choice = co_await receive(stream, 2);
  if (!choice || (*choice)[0] != 5) co_return Attempt::ended(Outcome::Failed);
  // Method 2 is user name and password. The greeting offers it only when there are credentials, so
  // a proxy that picks it without them has broken the protocol.
  if ((*choice)[1] == 2) {
    if (!upstream.credentials) co_return Attempt::ended(Outcome::Failed);
    const auto message = socks5_credentials(*upstream.credentials);
    if (!message) co_return Attempt::ended(Outcome::Failed);
    error = co_await send(stream, *message);
    if (error) co_return Attempt::ended(Outcome::Failed);
    auto verdict = co_await receive(stream, 2);
    // The second byte is the status of the login; anything but 0 is a rejection.
    if (!verdict || (*verdict)[1] != 0) co_return Attempt::ended(Outcome::Failed);
  } else if ((*choice)[1] != 0) {
    co_return Attempt::ended(Outcome::Failed);
  }
  const auto connect = socks5_connect(host, request.port);
  if (!connect) co_return Attempt::ended(Outcome::Failed);
  error = co_await send(stream, *connect);
  if (error) co_return Attempt::ended(Outcome::Failed);
  // The fixed part of the reply: version, reply code, a reserved byte and the address type. How
  // much follows depends on that type, so the rest is read separately.
  auto answer = co_await receive(stream, 4);
  if (!answer) co_return Attempt::ended(Outcome::Failed);
  // Plain char may be signed, so a code such as 200 would turn negative without the cast.
  const auto reply_code = static_cast<std::uint8_t>((*answer)[1]);
  if ((*answer)[0] != 5 || reply_code != 0) {
    log::info(kLogTarget, "SOCKS proxy answered {} for {}:{}", reply_code, host.serialize(), request.port);
    co_return Attempt::ended(Outcome::Failed);
  }
  const auto type = static_cast<std::uint8_t>((*answer)[3]);
  std::uint8_t name_length = 0;
  if (type == 3) {
    auto length = co_await receive(stream, 1);
    if (!length) co_return Attempt::ended(Outcome::Failed);
    name_length = static_cast<std::uint8_t>((*length)[0]);
  }
  const auto bound = socks5_bound_address_length(type, name_length);
  if (!bound) co_return Attempt::ended(Outcome::Failed);
  // The bound address is of no use here but has to be read away, or its bytes would be taken for
  // the first data from the target. For IPv4 that is 6 bytes after the 4 above.
  auto skipped = co_await receive(stream, *bound);
  if (!skipped) co_return Attempt::ended(Outcome::Failed);
  co_return Attempt{Outcome::Connected, std::move(stream), {}};
}

// Takes no Upstream, because the request carries an empty user id and no credentials.
asio::awaitable<Attempt> socks4_handshake(tcp::socket stream, const Request& request, const web_url::Host& host) {
  const auto connect = socks4_connect(host, request.port);
  if (!connect) co_return Attempt::ended(Outcome::Failed);
  auto error = co_await send(stream, *connect);
  if (error) co_return Attempt::ended(Outcome::Failed);
  // A SOCKS4 reply is 8 bytes long whatever the target, so nothing of it is left in the stream.
  auto answer = co_await receive(stream, 8);
  if (!answer) co_return Attempt::ended(Outcome::Failed);
  const auto reply_code = static_cast<std::uint8_t>((*answer)[1]);
  // 90 is the protocol's code for a granted request; SOCKS4 does not use 0 for success as SOCKS5
  // does.
  if (reply_code != 90) {
    log::info(kLogTarget, "SOCKS4 proxy answered {} for {}:{}", reply_code, host.serialize(), request.port);
    co_return Attempt::ended(Outcome::Failed);
  }
  co_return Attempt{Outcome::Connected, std::move(stream), {}};
}

asio::awaitable<Attempt> handshake(tcp::socket stream, const Upstream& upstream, const Request& request,
                                   const web_url::Host& host) {
  switch (upstream.kind) {
    case Upstream::Kind::Http:
      co_return co_await http_handshake(std::move(stream), upstream, request, host);
    case Upstream::Kind::Socks5:
      co_return co_await socks5_handshake(std::move(stream), upstream, request, host);
    case Upstream::Kind::Socks4:
      co_return co_await socks4_handshake(std::move(stream), request, host);
  }
  co_return Attempt::ended(Outcome::Failed);
}

}  // namespace

// Tries one upstream for one request in two stages under a single deadline. The stage decides what
// a timeout means: TryNext while the proxy is being reached, Failed once the handshake has begun.
// A private literal is refused before any network use.
asio::awaitable<Attempt> connect_via(Engine& engine, const Upstream& upstream, const Request& request) {
  const auto host = web_url::parse_host(request.host);
  if (!host) co_return Attempt::ended(Outcome::Failed);
  if (web_url::host_is_private(*host)) co_return Attempt::ended(Outcome::Refused);
  const auto deadline = Clock::now() + engine.settings().upstream_attempt;

  // Each stage gets only what is left: with a limit of 10 seconds, reaching the proxy in 4 leaves
  // 6 for the handshake.
  auto reached = co_await within(deadline - Clock::now(), reach_proxy(engine, upstream, request, *host));
  if (!reached) co_return Attempt::ended(Outcome::TryNext);
  if (reached->reach == Reach::Refused) co_return Attempt::ended(Outcome::Refused);
  if (reached->reach == Reach::TryNext) co_return Attempt::ended(Outcome::TryNext);

  // Only Reached gets this far, so `stream` holds a socket.
  auto attempt = co_await within(deadline - Clock::now(), handshake(std::move(*reached->stream), upstream, request, *host));
  if (!attempt) co_return Attempt::ended(Outcome::Failed);
  co_return std::move(*attempt);
}

}  // namespace zelvo::browser_proxy
